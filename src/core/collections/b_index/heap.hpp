// heap<T, Cmp>: an in-memory binary heap in a vector, with the item before which no other goes
// under Cmp at the front (with std::less, a smallest). It orders the items of one bulk b-index
// operation and the inner iterators of a union iterator.
// The live items are positions 0 .. size() - 1, the children of position p at 2p + 1 and 2p + 2;
// the positions behind them hold leftovers (removed or default-constructed items) that keep
// their storage for later insertions. The vector only grows, by doubling; clear() sets the
// count to 0 and keeps it, so a drained heap is filled again without allocating.
// Ties: a new item stops below an equivalent parent; sifting down takes the right child of two
// equivalent ones and never swaps with an equivalent child.
// Not thread-safe: a heap belongs to one operation or one iterator.
// Invariant: for every live p > 0, Cmp(item[p], item[(p - 1) / 2]) is false; size() <= capacity().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace hvk
{

    template <typename T, typename Cmp = std::less<T>> class heap
    {
    public:
        // An empty heap whose vector holds length default-constructed items.
        explicit heap(std::size_t length = 0) : m_items(length) {}

        std::uint64_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }
        // The vector's length: live items and leftovers.
        std::size_t capacity() const { return m_items.size(); }

        // Requires: !empty(). After changing the front's order, call downfix(0).
        const T &front() const { return m_items[0]; }
        T &front() { return m_items[0]; }

        // Requires: position < size().
        const T &operator[](std::size_t position) const { return m_items[position]; }
        T &operator[](std::size_t position) { return m_items[position]; }

        // Drops every item; the vector keeps its length and the items their storage.
        void clear() { m_count = 0; }

        // Adds a copy of the item; a full vector first grows to max(2, 2 * size()).
        void insert_grow(const T &item)
        {
            if (m_count == m_items.size()) {
                m_items.resize(std::max<std::size_t>(2, 2 * m_count));
            }
            m_items[m_count] = item;
            ++m_count;
            fixheap(m_count - 1);
        }

        // Requires: !empty().
        void pop_front()
        {
            --m_count;
            if (m_count == 0) {
                return;
            }
            m_items[0] = m_items[m_count];
            downfix(0);
        }

        // Removes the front and every item equivalent to it. Requires: !empty().
        void pop_front_all()
        {
            const T removed = m_items[0];
            pop_front();
            const Cmp less{};
            while (m_count > 0 && !less(m_items[0], removed) && !less(removed, m_items[0])) {
                pop_front();
            }
        }

        // Sifts the item at the position down to its place.
        void downfix(std::size_t position)
        {
            if (m_count < 2) {
                return;
            }
            const Cmp less{};
            for (;;) {
                const std::size_t left = 2 * position + 1;
                if (left >= m_count) {
                    return;
                }
                const std::size_t right = left + 1;
                const std::size_t candidate = right < m_count ? right : left;
                const std::size_t chosen = less(m_items[left], m_items[candidate]) ? left : candidate;
                if (!less(m_items[chosen], m_items[position])) {
                    return;
                }
                std::swap(m_items[chosen], m_items[position]);
                position = chosen;
            }
        }

        // Sifts the item at the position up to its place.
        void fixheap(std::size_t position)
        {
            const Cmp less{};
            while (position > 0) {
                const std::size_t parent = (position - 1) / 2;
                if (!less(m_items[position], m_items[parent])) {
                    return;
                }
                std::swap(m_items[position], m_items[parent]);
                position = parent;
            }
        }

    private:
        std::size_t m_count = 0;
        std::vector<T> m_items;
    };

}
