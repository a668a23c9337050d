// SortedArray: a read-only view over a run of fixed-size items in non-decreasing order under
// CompT, searched in place from a position by key (join): forward, the first item not less
// than the key at or after the position; backward, the last item not greater than the key
// before it. It is the search step of every join over items held in memory or in a mapped
// block. The view owns nothing and checks nothing: it is valid while the items stay mapped and
// unchanged. Items need not be aligned (stored blocks hold them at any byte): every read is a
// byte copy, and positions are only compared and moved, never dereferenced.
// CompT is stateless; it orders two items, and an item and a key either way round. A key is an
// item or the part of an item that CompT looks at.
// Thread-safety: a plain value; reads from several threads are safe while the items do not change.
// Invariant: begin <= end.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace hvk
{

    template <typename T, typename CompT = std::less<T>> class SortedArray
    {
        static_assert(std::is_trivially_copyable_v<T>, "items are copied byte-wise");
        static_assert(std::is_empty_v<CompT>, "the order is stateless");

    public:
        using value_type = T;
        // A position: a pointer into the items, possibly not aligned for T.
        using iterator = const T *;

        SortedArray(iterator begin, iterator end) : m_begin(begin), m_end(end) {}

        iterator begin() const { return m_begin; }
        iterator end() const { return m_end; }
        const CompT &comp() const { return m_comp; }

        // The item stored at a position, copied out.
        static T itemAt(iterator at)
        {
            std::array<std::uint8_t, sizeof(T)> bytes;
            std::memcpy(bytes.data(), static_cast<const void *>(at), sizeof(T));
            return std::bit_cast<T>(bytes);
        }

        // direction > 0: the first item not less than key in [from, end); otherwise the last
        // item not greater than key in [begin, from). end when there is none. An item
        // equivalent to the key met by a halving probe is taken at once, so within a run of
        // equivalent items the result is not necessarily the run's first (or last).
        // Requires: begin <= from <= end.
        template <typename KeyT> iterator join(iterator from, KeyT key, std::int32_t direction) const
        {
            return direction > 0 ? joinForward(from, key) : joinBackward(from, key);
        }

    private:
        template <typename KeyT> iterator joinForward(iterator lo, const KeyT &key) const
        {
            iterator hi = m_end;
            while (hi - lo >= 3) {
                const iterator mid = lo + (hi - lo) / 2;
                const T item = itemAt(mid);
                if (m_comp(key, item)) {
                    hi = mid + 1;
                } else if (m_comp(item, key)) {
                    lo = mid + 1;
                } else {
                    return mid;
                }
            }
            for (; lo != hi; ++lo) {
                if (!m_comp(itemAt(lo), key)) {
                    return lo;
                }
            }
            return m_end;
        }

        template <typename KeyT> iterator joinBackward(iterator hi, const KeyT &key) const
        {
            iterator lo = m_begin;
            while (hi - lo >= 3) {
                const iterator mid = lo + (hi - lo) / 2;
                const T item = itemAt(mid);
                if (m_comp(item, key)) {
                    lo = mid;
                } else if (m_comp(key, item)) {
                    hi = mid;
                } else {
                    return mid;
                }
            }
            while (hi != lo) {
                --hi;
                if (!m_comp(key, itemAt(hi))) {
                    return hi;
                }
            }
            return m_end;
        }

        iterator m_begin;
        iterator m_end;
        [[no_unique_address]] CompT m_comp;
    };

}
