/*
 * Finds by binary search which ranges of a set meet a view and keeps only their position and
 * count; the accessors clip them on reading.
 */
#include "DiffRangeView.hpp"

#include <algorithm>

namespace hvk
{

    DiffRangeView::DiffRangeView() = default;

    DiffRangeView::DiffRangeView(DiffRange &range) : m_range(&range), m_count(range.getData().size()) {}

    DiffRangeView::DiffRangeView(DiffRange &range, std::uint16_t view_begin, std::uint16_t view_end)
        : m_range(&range), m_view_begin(view_begin), m_view_end(view_end)
    {
        const auto &data = range.getData();
        const auto begin_below = [](const DiffRange::RangeT &r, std::uint16_t offset) { return r.first < offset; };
        auto first = std::lower_bound(data.begin(), data.end(), view_begin, begin_below);
        // The range before may start below the view yet reach into it: with (0,4), (6,12), (20,30)
        // and the view [10,20), this steps back to (6,12), so m_first and m_count both become 1.
        if (first != data.begin() && std::prev(first)->second > view_begin) {
            --first;
        }
        const auto last = std::lower_bound(first, data.end(), view_end, begin_below);
        m_first = static_cast<std::uint64_t>(first - data.begin());
        m_count = static_cast<std::uint64_t>(last - first);
    }

}
