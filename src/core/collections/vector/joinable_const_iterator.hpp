// joinable_const_iterator: the joinable iterator (JoinableIterator.hpp) over a sorted array of
// items held in place: a sequence's record, a sorted-vector block's items, an index in memory.
// It reads the items through a SortedArray and never changes them. It owns nothing: its owner
// keeps the items mapped and unchanged while it is used; any change to the collection
// invalidates it. A copy (clone) moves on its own over the same items.
// Ended (current = end) is a state, not an error. Where a step or search from an ended
// iterator would look outside the items, it stays ended: ++ does nothing, join reports false,
// joinBound does nothing (a limit still refuses it), peek reports nothing and the duplicate
// test false; -- moves to the last item; * raises "attempt to dereference end iterator".
// Items need not be aligned, so * returns the item by value.
// Fields, in order: the view (begin, end, the stateless order), current, the direction, and
// the limit record {direction, has-limit flag, limit item}: a few words and one item, copied
// by value.
// Thread-safety: a plain value, used by one thread at a time.
// Invariants: begin <= current <= end; the limit direction is the direction.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <utility>

#include <core/collections/b_index/SortedArray.hpp>
#include <core/collections/vector/JoinableIterator.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename T, typename CompT = std::less<T>> class joinable_const_iterator
    {
        // The limit record; its direction is the iterator's.
        struct Limit
        {
            std::int32_t m_direction;
            std::uint8_t m_has_limit;
            T m_key;
        };

        static T zeroItem() { return std::bit_cast<T>(std::array<std::uint8_t, sizeof(T)>{}); }

        // Forward an item must be less than the limit, backward greater; direction 0 admits none.
        bool withinLimit(const T &item) const
        {
            const CompT &comp = m_array.comp();
            return m_limit.m_direction > 0 ? comp(item, m_limit.m_key)
                                           : m_limit.m_direction < 0 && comp(m_limit.m_key, item);
        }

    public:
        using value_type = T;
        using array_type = SortedArray<T, CompT>;
        using pointer = typename array_type::iterator;

        // direction > 0 starts on the first item, otherwise on the last; ended over no items.
        joinable_const_iterator(pointer begin, pointer end, std::int32_t direction)
            : m_array(begin, end), m_current(direction > 0 || begin == end ? begin : end - 1),
              m_direction(direction), m_limit{direction, 0, zeroItem()}
        {
        }

        void operator++()
        {
            if (!isEnd()) {
                ++m_current;
                endOutsideLimit();
            }
        }

        // From the first item the iterator ends; ended, it moves to the last item.
        void operator--()
        {
            if (m_current == m_array.begin()) {
                m_current = m_array.end();
            } else {
                --m_current;
                endOutsideLimit();
            }
        }

        T operator*() const
        {
            if (isEnd()) {
                THROWF_COLD(InternalException, "attempt to dereference end iterator");
            }
            return array_type::itemAt(m_current);
        }

        bool isEnd() const { return m_current == m_array.end(); }

        void stop() { m_current = m_array.end(); }

        // The search side follows the direction argument, the limit test the iterator's own
        // direction; callers pass the iterator's direction.
        template <typename KeyT> bool join(KeyT key, std::int32_t direction)
        {
            if (isEnd()) {
                return false;
            }
            m_current = m_array.join(direction > 0 ? m_current : m_current + 1, key, direction);
            endOutsideLimit();
            return !isEnd();
        }

        // To the first item not less than key among the items up to the current one. When every
        // one of them is less, the iterator stays on the last item of the array and ends
        // anywhere else. InternalException "Operation not permitted over bounded iterator"
        // once a limit is set; the iterator is left unchanged: a caller that needs both sets the
        // bound first and the limit second.
        template <typename KeyT> void joinBound(KeyT key)
        {
            if (m_limit.m_has_limit) {
                THROWF(InternalException) << "Operation not permitted over bounded iterator";
            }
            if (isEnd()) {
                return;
            }
            const CompT &comp = m_array.comp();
            pointer lo = m_array.begin();
            pointer hi = m_current + 1;
            while (hi - lo >= 3) {
                const pointer mid = lo + (hi - lo) / 2;
                const T item = array_type::itemAt(mid);
                if (comp(item, key)) {
                    lo = mid;
                } else if (comp(key, item)) {
                    hi = mid + 1;
                } else {
                    m_current = mid;
                    return;
                }
            }
            for (; lo != hi; ++lo) {
                if (!comp(array_type::itemAt(lo), key)) {
                    m_current = lo;
                    return;
                }
            }
            if (m_current + 1 != m_array.end()) {
                m_current = m_array.end();
            }
        }

        // The greatest item not greater than key among the items up to the current one, when
        // there is one within the limit; the iterator does not move, whatever its direction.
        template <typename KeyT> std::pair<T, bool> peek(KeyT key) const
        {
            if (!isEnd()) {
                const pointer found = m_array.join(m_current + 1, key, -1);
                if (found != m_array.end()) {
                    const T item = array_type::itemAt(found);
                    if (!m_limit.m_has_limit || withinLimit(item)) {
                        return {item, true};
                    }
                }
            }
            return {zeroItem(), false};
        }

        // Sets (or replaces) the limit. False when the current item lies outside it: the
        // iterator then ends. An ended iterator reports true.
        bool limitBy(const T &limit)
        {
            m_limit.m_key = limit;
            m_limit.m_has_limit = 1;
            if (isEnd()) {
                return true;
            }
            endOutsideLimit();
            return !isEnd();
        }

        bool hasLimit() const { return m_limit.m_has_limit != 0; }

        // Requires: hasLimit().
        const T &getLimit() const { return m_limit.m_key; }

        joinable_const_iterator clone() const { return *this; }

        bool isNextKeyDuplicated() const
        {
            if (isEnd()) {
                return false;
            }
            if (m_direction > 0) {
                return m_current + 1 != m_array.end() && equivalent(m_current + 1, m_current);
            }
            return m_current != m_array.begin() && equivalent(m_current - 1, m_current);
        }

        // The items and the current position in them (end() when ended).
        const array_type &items() const { return m_array; }
        pointer current() const { return m_current; }

    private:
        // Ends the iterator when it stands on an item outside a set limit.
        void endOutsideLimit()
        {
            if (m_limit.m_has_limit && !isEnd() && !withinLimit(array_type::itemAt(m_current))) {
                m_current = m_array.end();
            }
        }

        bool equivalent(pointer a, pointer b) const
        {
            const CompT &comp = m_array.comp();
            const T x = array_type::itemAt(a);
            const T y = array_type::itemAt(b);
            return !comp(x, y) && !comp(y, x);
        }

        array_type m_array;
        pointer m_current;
        std::int32_t m_direction;
        Limit m_limit;
    };

    static_assert(JoinableIterator<joinable_const_iterator<std::uint64_t>>);

}
