// SlotAllocator: the allocator of a fixture's memspace. Slot 0 is the general allocator (the
// prefix's meta allocator); any other slot can be bound to one slab so that a class of records
// lives in a slab of its own (the fixture binds its type slab to slot 2). Allocations go to the
// slot they name, which sees slot 0; everything about existing addresses goes to the general
// allocator, which finds the slab of any address by itself.
// Not thread-safe: the fixture's locks serialise every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/Allocator.hpp>
#include <core/memory/SlabAllocator.hpp>

namespace hvk
{

    class SlotAllocator : public Allocator
    {
    public:
        explicit SlotAllocator(std::shared_ptr<Allocator> allocator);

        // InternalException "slot 0 is reserved for the general allocator" for slot 0.
        void setSlot(std::uint32_t slot_num, std::shared_ptr<SlabAllocator> slab);
        // InternalException "slot " + n + " not found" for slot 0 and unbound slots.
        SlabAllocator &getSlot(std::uint32_t slot_num) const;
        // Requires: slot 0 or a bound slot.
        Allocator &select(std::uint32_t slot_num) const
        {
            return slot_num == 0 ? *m_allocator_ptr : *m_slots[slot_num];
        }

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num = 0,
                                                    bool aligned = false, std::uint8_t realm_id = 0,
                                                    std::uint8_t locality = 0) override;
        void free(Address address) override;
        // Both go to the general allocator.
        void trackOwned(Address address) override;
        void freeOwned(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result = nullptr) const override;
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint8_t realm_id) const override;
        // The general allocator first, then every bound slab in slot order.
        void commit() const override;
        void detach() const override;
        // Closes the general allocator (the bound slabs are its own).
        void close() override;
        bool inRange(Address address) const override;
        std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const override;

        // Slot 0: the general allocator's; else the slot's slab's.
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint32_t slot_num) const;
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint32_t slot_num,
                                                         std::uint8_t realm_id) const;

    private:
        std::shared_ptr<Allocator> m_allocator;
        Allocator *const m_allocator_ptr;
        std::vector<std::shared_ptr<SlabAllocator>> m_slots;
    };

}
