/*
 * Keeps no allocation state beyond the table of bound slabs: each request is passed on, either to
 * the general allocator or to one slab. Allocations pick their target through select, which does
 * no check, so setSlot must have bound a non-zero slot before it is first allocated from. Lookups
 * and ranges by slot go through getSlot, which throws for an unbound slot. commit and detach also
 * reach the bound slabs, whereas close and the address-only calls reach the general allocator
 * alone.
 */
#include "SlotAllocator.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    // The raw pointer is read from the member, as the parameter is empty once moved from. This
    // relies on m_allocator being declared before m_allocator_ptr.
    SlotAllocator::SlotAllocator(std::shared_ptr<Allocator> allocator)
        : m_allocator(std::move(allocator)), m_allocator_ptr(m_allocator.get())
    {
    }

    void SlotAllocator::setSlot(std::uint32_t slot_num, std::shared_ptr<SlabAllocator> slab)
    {
        // The other methods take 0 to mean the general allocator and would not look at a slab
        // stored there.
        if (slot_num == 0) {
            THROWF(InternalException) << "slot 0 is reserved for the general allocator";
        }
        // Numbers skipped by the growth hold null: binding slot 2 in an empty table makes three
        // entries, with 0 and 1 null. Binding a slot again replaces its slab, and a null slab
        // unbinds it.
        if (m_slots.size() <= slot_num) {
            m_slots.resize(slot_num + 1);
        }
        m_slots[slot_num] = std::move(slab);
    }

    SlabAllocator &SlotAllocator::getSlot(std::uint32_t slot_num) const
    {
        // The bounds test has to come before the element is read. A gap left by setSlot counts as
        // not found.
        if (slot_num == 0 || slot_num >= m_slots.size() || !m_slots[slot_num]) {
            THROWF(InternalException) << "slot " << slot_num << " not found";
        }
        return *m_slots[slot_num];
    }

    std::optional<Address> SlotAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                   std::uint8_t realm_id, std::uint8_t locality)
    {
        // The slot number is used up in choosing the target, so the target is given 0.
        return select(slot_num).tryAlloc(size, 0, aligned, realm_id, locality);
    }

    std::optional<UniqueAddress> SlotAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num,
                                                               bool aligned, std::uint8_t realm_id,
                                                               std::uint8_t locality)
    {
        return select(slot_num).tryAllocUnique(size, 0, aligned, realm_id, locality);
    }

    void SlotAllocator::free(Address address) { m_allocator_ptr->free(address); }

    void SlotAllocator::trackOwned(Address address) { m_allocator_ptr->trackOwned(address); }

    void SlotAllocator::freeOwned(Address address) { m_allocator_ptr->freeOwned(address); }

    std::uint64_t SlotAllocator::getAllocSize(Address address) const { return m_allocator_ptr->getAllocSize(address); }

    std::uint64_t SlotAllocator::getAllocSize(Address address, std::uint8_t realm_id) const
    {
        return m_allocator_ptr->getAllocSize(address, realm_id);
    }

    bool SlotAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        return m_allocator_ptr->isAllocated(address, size_of_result);
    }

    bool SlotAllocator::isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        return m_allocator_ptr->isAllocated(address, realm_id, size_of_result);
    }

    std::pair<Address, std::uint64_t> SlotAllocator::findAllocation(Address address) const
    {
        return m_allocator_ptr->findAllocation(address);
    }

    std::pair<Address, std::uint64_t> SlotAllocator::findAllocation(Address address, std::uint8_t realm_id) const
    {
        return m_allocator_ptr->findAllocation(address, realm_id);
    }

    std::pair<Address, std::uint64_t> SlotAllocator::findAllocation(Address address, std::uint32_t slot_num) const
    {
        // An unbound slot throws here; the search does not fall back to the general allocator.
        return slot_num == 0 ? m_allocator_ptr->findAllocation(address) : getSlot(slot_num).findAllocation(address);
    }

    std::pair<Address, std::uint64_t> SlotAllocator::findAllocation(Address address, std::uint32_t slot_num,
                                                                    std::uint8_t realm_id) const
    {
        return slot_num == 0 ? m_allocator_ptr->findAllocation(address, realm_id)
                             : getSlot(slot_num).findAllocation(address, realm_id);
    }

    void SlotAllocator::commit() const
    {
        m_allocator_ptr->commit();
        for (const auto &slab : m_slots) {
            // Entry 0 and the unbound gaps are null.
            if (slab) {
                slab->commit();
            }
        }
    }

    void SlotAllocator::detach() const
    {
        m_allocator_ptr->detach();
        for (const auto &slab : m_slots) {
            if (slab) {
                slab->detach();
            }
        }
    }

    // The slot table is left as it is, so bound slabs stay referenced until they are rebound or
    // this object is destroyed.
    void SlotAllocator::close() { m_allocator_ptr->close(); }

    bool SlotAllocator::inRange(Address address) const { return m_allocator_ptr->inRange(address); }

    std::pair<Address, std::optional<Address>> SlotAllocator::getRange(std::uint32_t slot_num) const
    {
        return slot_num == 0 ? m_allocator_ptr->getRange(0) : getSlot(slot_num).getRange(0);
    }

}
