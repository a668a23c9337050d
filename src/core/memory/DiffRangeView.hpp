// DiffRangeView: a read-only window on a normalised DiffRange, clipped to the offsets from a
// view begin to a view end (exclusive). Ranges come out relative to the view begin. A view
// without a set is empty. The view points into the set: the set must outlive it and stay
// unchanged meanwhile. Not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <core/memory/DiffRange.hpp>

namespace hvk
{

    class DiffRangeView
    {
    public:
        DiffRangeView();
        // Every range of the set; normalises it, InternalException "DiffRange overflow" in overflow.
        explicit DiffRangeView(DiffRange &range);
        // The ranges that intersect [view_begin, view_end); a view end of 0 gives no range.
        DiffRangeView(DiffRange &range, std::uint16_t view_begin, std::uint16_t view_end);

        // Requires: i < count. The i-th range clipped to the view, relative to the view begin.
        std::pair<std::uint16_t, std::uint16_t> operator[](std::size_t i) const
        {
            if (!m_range) {
                return {0, 0};
            }
            const auto &r = m_range->m_ranges[m_first + i];
            return {static_cast<std::uint16_t>(std::max(r.first, m_view_begin) - m_view_begin),
                    static_cast<std::uint16_t>(std::min(r.second, m_view_end) - m_view_begin)};
        }

        // Requires: i < count. The clipped length of the i-th range.
        std::uint64_t sizeOf(std::size_t i) const
        {
            if (!m_range) {
                return 0;
            }
            const auto &r = m_range->m_ranges[m_first + i];
            return static_cast<std::uint64_t>(std::min(r.second, m_view_end) - std::max(r.first, m_view_begin));
        }

        // The number of ranges in the window.
        std::uint64_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }
        explicit operator bool() const { return m_count != 0; }

    private:
        const DiffRange *m_range = nullptr;
        std::uint64_t m_count = 0;
        std::uint64_t m_first = 0;
        std::uint16_t m_view_begin = 0;
        std::uint16_t m_view_end = 0xFFFF;
    };

}
