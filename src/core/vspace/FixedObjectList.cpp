/*
 * Stores shared objects in a fixed ring of slots, with one cursor that both insertion and eviction
 * move forward.
 */
#include <core/vspace/FixedObjectList.hpp>

#include <algorithm>

namespace hvk
{

    // A quarter more slots than the capacity: 100 gives 125.
    FixedObjectList::FixedObjectList(std::uint32_t capacity)
        : m_capacity(capacity), m_slots(static_cast<std::size_t>(capacity) + capacity / 4)
    {
    }

    void FixedObjectList::stepCursor()
    {
        if (++m_cursor == m_slots.size()) {
            m_cursor = 0;
        }
    }

    std::uint32_t FixedObjectList::append(const std::shared_ptr<void> &object)
    {
        // Requires a free slot, since the search ends only at one.
        while (m_slots[m_cursor]) {
            stepCursor();
        }
        const std::uint32_t slot = m_cursor;
        stepCursor();
        m_slots[slot] = object;
        ++m_size;
        return slot;
    }

    void FixedObjectList::eraseItems(std::uint32_t n)
    {
        // Without this limit the loop would circle an emptied list forever.
        n = std::min(n, m_size);
        while (n > 0) {
            std::shared_ptr<void> &slot = m_slots[m_cursor];
            stepCursor();
            if (slot) {
                --m_size;
                --n;
                // Reset comes last because it may run the object's destructor.
                slot.reset();
            }
        }
    }

    void FixedObjectList::eraseAt(std::uint32_t slot)
    {
        if (m_slots[slot]) {
            --m_size;
            m_slots[slot].reset();
        }
    }

    void FixedObjectList::clear()
    {
        m_size = 0;
        for (std::shared_ptr<void> &slot : m_slots) {
            slot.reset();
        }
        m_cursor = 0;
    }

}
