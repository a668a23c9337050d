// DiffRange: the written byte ranges of one page lock, as half-open (begin, end) offsets from
// the lock's address. insert is constant time; the list is sorted and merged (normalised)
// lazily, once per read through getData. In overflow the set gave up and every byte counts
// as written; the list is then empty.
// Not synchronised: the owning lock serialises access.
// Invariant: overflow implies an empty list; an empty list is normalised.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace hvk
{

    class DiffRangeView;

    class DiffRange
    {
    public:
        using RangeT = std::pair<std::uint16_t, std::uint16_t>;

        DiffRange();
        explicit DiffRange(std::vector<RangeT> ranges);

        // Appends the range; with limit ranges already held the set switches to overflow.
        // Nothing happens in overflow.
        void insert(std::uint16_t begin, std::uint16_t end, std::uint64_t limit);
        void setOverflow();
        void clear();

        bool empty() const { return m_ranges.empty() && !m_overflow; }
        bool isOverflow() const { return m_overflow; }

        // The normalised list; InternalException "DiffRange overflow" in overflow.
        const std::vector<RangeT> &getData();
        // Sorts the list and merges overlapping or touching ranges.
        void normalize();

    private:
        friend class DiffRangeView;

        std::vector<RangeT> m_ranges;
        bool m_overflow = false;
        bool m_normalized = true;
    };

}
