/*
 * Collects byte ranges unsorted and leaves sorting and merging to the next read, giving up the
 * list for a bare overflow flag once too many are held.
 */
#include "DiffRange.hpp"

#include <algorithm>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    DiffRange::DiffRange() = default;

    DiffRange::DiffRange(std::vector<RangeT> ranges) : m_ranges(std::move(ranges)), m_normalized(m_ranges.empty()) {}

    void DiffRange::insert(std::uint16_t begin, std::uint16_t end, std::uint64_t limit)
    {
        if (m_overflow) {
            return;
        }
        // Ranges not merged yet count separately: with limit 2, a third insert before any read
        // overflows even if all three touch.
        if (m_ranges.size() >= limit) {
            setOverflow();
            return;
        }
        m_ranges.emplace_back(begin, end);
        m_normalized = false;
    }

    void DiffRange::setOverflow()
    {
        m_overflow = true;
        m_ranges.clear();
        m_normalized = true;
    }

    void DiffRange::clear()
    {
        m_ranges.clear();
        m_overflow = false;
        m_normalized = true;
    }

    const std::vector<DiffRange::RangeT> &DiffRange::getData()
    {
        if (m_overflow) {
            THROWF(InternalException) << "DiffRange overflow";
        }
        if (!m_normalized) {
            normalize();
        }
        return m_ranges;
    }

    void DiffRange::normalize()
    {
        // Once sorted by begin, only the last merged range can touch the next one: (0,4), (4,8),
        // (10,12) becomes (0,8), (10,12).
        std::sort(m_ranges.begin(), m_ranges.end());
        auto current = m_ranges.begin();
        for (auto it = m_ranges.begin(); it != m_ranges.end(); ++it) {
            if (it == current) {
                continue;
            }
            if (it->first > current->second) {
                *++current = *it;
            } else {
                current->second = std::max(current->second, it->second);
            }
        }
        // An empty list has no last merged range, and current + 1 would pass its end.
        if (current != m_ranges.end()) {
            m_ranges.erase(current + 1, m_ranges.end());
        }
        m_normalized = true;
    }

}
