#include <core/memory/FastPageTable.hpp>

#include <core/memory/DP_Lock.hpp>

namespace hvk
{

    FastPageTable::~FastPageTable()
    {
        if (m_slots) {
            for (std::uint64_t i = 0, n = std::uint64_t(1) << m_bits; i < n; ++i) {
                vacate(m_slots[i]);
            }
        }
    }

    void FastPageTable::vacate(Slot &slot)
    {
        if (slot.m_lock) {
            slot.m_lock->setFastTable(nullptr);
            slot = Slot();
        }
    }

    void FastPageTable::enter(std::uint64_t page_num, std::uint32_t state_num, DP_Lock &lock, bool own_state)
    {
        if (lock.getFastTable() && lock.getFastTable() != this) {
            return;
        }
        if (!m_slots) {
            m_slots = std::make_unique<Slot[]>(std::uint64_t(1) << m_bits);
        }
        if (state_num != m_state_num) {
            clear();
            m_state_num = state_num;
        }
        Slot &slot = m_slots[indexOf(page_num)];
        if (slot.m_lock && slot.m_lock != &lock) {
            if (slot.m_generation == m_generation && ++m_conflicts > (std::uint64_t(1) << m_bits) / 2 &&
                m_bits < MAX_BITS) {
                grow();
                enter(page_num, state_num, lock, own_state);
                return;
            }
            vacate(slot);
        }
        slot.m_page = page_num;
        slot.m_buffer = lock.getBuffer();
        slot.m_lock = &lock;
        slot.m_generation = m_generation;
        slot.m_own_state = own_state;
        lock.setFastTable(this);
    }

    void FastPageTable::forget(std::uint64_t page_num)
    {
        if (m_slots) {
            Slot &slot = m_slots[indexOf(page_num)];
            if (slot.m_page == page_num) {
                vacate(slot);
            }
        }
    }

    void FastPageTable::clear()
    {
        if (++m_generation == 0) {
            // the generations wrapped: no old slot may look current
            for (std::uint64_t i = 0, n = std::uint64_t(1) << m_bits; m_slots && i < n; ++i) {
                vacate(m_slots[i]);
            }
            m_generation = 1;
        }
        m_conflicts = 0;
    }

    void FastPageTable::remove(ResourceLock &lock)
    {
        Slot &slot = m_slots[indexOf(lock.getAddress() >> m_page_shift)];
        if (slot.m_lock == &lock) {
            slot = Slot();
        }
        lock.setFastTable(nullptr);
    }

    void FastPageTable::grow()
    {
        std::unique_ptr<Slot[]> old = std::move(m_slots);
        const std::uint64_t old_count = std::uint64_t(1) << m_bits;
        ++m_bits;
        m_slots = std::make_unique<Slot[]>(std::uint64_t(1) << m_bits);
        m_conflicts = 0;
        for (std::uint64_t i = 0; i < old_count; ++i) {
            Slot &from = old[i];
            if (!from.m_lock) {
                continue;
            }
            Slot &to = m_slots[indexOf(from.m_page)];
            if (from.m_generation != m_generation || to.m_lock) {
                vacate(from);
                continue;
            }
            to = from;
        }
    }

}
