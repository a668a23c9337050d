// OneShotAllocator: places exactly one record of a known size at a known address, so that a
// fixed header (the slab header, the prefix's meta header) is created through the ordinary
// steps for a new persistent record. Lives only as long as the formatting step that uses it.
// Not thread-safe. States: free (on construction) and allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <core/memory/Allocator.hpp>

namespace hvk
{

    class OneShotAllocator : public Allocator
    {
    public:
        OneShotAllocator(Address address, std::uint64_t size);

        // The address, once, for exactly the configured size; otherwise empty.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        // Free, size query and lookup of anything but the allocated block: BadAddressException
        // "OneShotAllocator invalid address: " + address ("Invalid address: " for the lookup).
        void free(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        void commit() const override;
        void detach() const override;

    private:
        bool holds(Address address) const { return m_allocated && address == m_address; }

        const Address m_address;
        const std::uint64_t m_size;
        bool m_allocated = false;
    };

}
