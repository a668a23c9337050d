// FixedObjectList: the workspace-wide ring of strong references that keeps recently used
// cached objects alive. The workspace owns one; the object caches of all its fixtures share it
// and hold their objects only weakly, so an object lives while its slot here, or a user, holds it.
// A ring of capacity N has N + N / 4 slots; append fills the next empty slot from the cursor
// and eraseItems releases occupied slots walking on from the cursor, so the oldest go first.
// Not synchronised: every caller holds the module's API mutex.
// Invariants: size() counts the occupied (non-null) slots; the cursor is always a slot index.
// The caches evict before appending to a full ring, so size() <= capacity() and at least
// N / 4 slots are empty when an append starts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace hvk
{

    class FixedObjectList
    {
    public:
        // Requires: capacity > 0.
        explicit FixedObjectList(std::uint32_t capacity);
        FixedObjectList(const FixedObjectList &) = delete;
        FixedObjectList &operator=(const FixedObjectList &) = delete;

        // Stores a reference in the first empty slot from the cursor on (wrapping) and returns
        // that slot; the cursor moves past it. Does not test full().
        // Requires: size() < slotCount().
        std::uint32_t append(const std::shared_ptr<void> &object);
        // Releases n occupied slots walking from the cursor with wrap-around (at most size()),
        // leaving the cursor just past the last slot visited. Nothing for n = 0.
        void eraseItems(std::uint32_t n);
        // Releases the slot if it is occupied; the cursor stays.
        void eraseAt(std::uint32_t slot);
        // The object the slot holds, null when it is empty.
        const void *at(std::uint32_t slot) const { return m_slots[slot].get(); }
        // The slot's reference, empty when the slot is.
        const std::shared_ptr<void> &reference(std::uint32_t slot) const { return m_slots[slot]; }

        bool full() const { return m_size == m_capacity; }
        std::uint32_t size() const { return m_size; }
        std::uint32_t capacity() const { return m_capacity; }
        std::uint32_t slotCount() const { return static_cast<std::uint32_t>(m_slots.size()); }
        // Releases every slot; the cursor goes back to the first one.
        void clear();

    private:
        const std::uint32_t m_capacity;
        std::uint32_t m_size = 0;
        std::vector<std::shared_ptr<void>> m_slots;
        std::uint32_t m_cursor = 0;

        void stepCursor();
    };

}
