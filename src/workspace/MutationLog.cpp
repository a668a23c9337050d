/*
 * Keeps section states in a vector indexed by section id, which grows when an id is opened or
 * merged in and shrinks when the last ones end. Mutations turn clean slots dirty and set a flag
 * that spares later scans; opening or merging drops that flag.
 */
#include "MutationLog.hpp"

#include <algorithm>

namespace hvk
{

    MutationLog::MutationLog(int n) : m_slots(n > 0 ? static_cast<std::size_t>(n) : 0, 0) {}

    void MutationLog::markAllDirty()
    {
        for (std::int8_t &slot : m_slots) {
            // A -1 slot must stay: turned to 1, it would make endAllLocked report a section that
            // is not open.
            if (slot == 0) {
                slot = 1;
            }
        }
        m_all_dirty = true;
    }

    void MutationLog::add(const MutationLog &other)
    {
        if (other.m_slots.size() > m_slots.size()) {
            m_slots.resize(other.m_slots.size(), -1);
        }
        for (std::size_t i = 0; i < other.m_slots.size(); ++i) {
            // Relies on -1 < 0 < 1: {0, -1} merged with {1, 0} gives {1, 0}.
            m_slots[i] = std::max(m_slots[i], other.m_slots[i]);
        }
        // The merge may have brought in a clean slot, which the next onDirty has to visit.
        m_all_dirty = false;
    }

    void MutationLog::beginLocked(std::uint32_t id)
    {
        if (id >= m_slots.size()) {
            m_slots.resize(std::size_t(id) + 1, -1);
        }
        m_slots[id] = 0;
        m_all_dirty = false;
    }

    bool MutationLog::endLocked(std::uint32_t id)
    {
        if (id >= m_slots.size()) {
            return false;
        }
        const bool dirty = m_slots[id] == 1;
        m_slots[id] = -1;
        // Ending id 2 in {0, -1, 1} leaves {0}: the gap before it goes too.
        while (!m_slots.empty() && m_slots.back() == -1) {
            m_slots.pop_back();
        }
        return dirty;
    }

    void MutationLog::endAllLocked(const std::function<void(std::uint32_t)> &f)
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i] == 1) {
                f(static_cast<std::uint32_t>(i));
            }
        }
        m_slots.clear();
        m_all_dirty = false;
    }

}
