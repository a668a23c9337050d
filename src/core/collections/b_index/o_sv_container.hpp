// o_sv_container<T, Cmp>: the stored sorted-vector block, the data block of every b-index node
// and the sorted-vector form of the morphing index. A 12-byte header {u32 capacity, u32 size,
// u32 sv_state} and then capacity slots of sizeof(T) bytes; slots 0 .. size-1 hold the items in
// non-decreasing order under Cmp (equivalent items may stand side by side), the other slots
// carry no meaning. sv_state 1 asks the handle to compact the block after erasures.
// Items are not aligned (12-byte header, item sizes of any width), so they are only ever read
// and written by byte copies; a position is a byte pointer to the first byte of a slot.
// The operations here work on a block that is already mapped (writable for the changing ones)
// and whose room the caller has made; one that would need a slot past the capacity raises
// InternalException "Sorted vector block is full, capacity: " + capacity and changes nothing.
// Not thread-safe: the block is guarded by the owner of the handle that maps it.
// Invariant: 1 <= capacity, size <= capacity, and the record is 12 + capacity * sizeof(T)
// bytes; safeSizeOf over a bounded buffer holds a stored header to it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

    namespace detail
    {
        // Removal of items in ascending slot order in one pass over a block: the kept run
        // before each removed slot moves down when the removal is recorded, the last run at
        // finish, which also writes the size. Slots from the next unvisited one on keep their
        // old items, so a search may still read them.
        template <typename Block> class SvSweep
        {
        public:
            explicit SvSweep(Block &block) : m_block(block), m_end(block.m_size) {}

            // Requires: index at or after every slot removed or kept so far.
            void remove(std::uint32_t index)
            {
                keepUntil(index);
                m_next = index + 1;
            }

            // Returns the number removed.
            std::uint64_t finish()
            {
                keepUntil(m_end);
                m_block.m_size = m_write;
                return m_end - m_write;
            }

        private:
            void keepUntil(std::uint32_t index)
            {
                const std::uint32_t run = index - m_next;
                if (run > 0 && m_write != m_next) {
                    std::memmove(m_block.slot(m_write), m_block.slot(m_next), std::uint64_t(run) * Block::c_item_size);
                }
                m_write += run;
                m_next = index;
            }

            Block &m_block;
            const std::uint32_t m_end;
            std::uint32_t m_write = 0;
            std::uint32_t m_next = 0;
        };

        // Binary min-heap under Cmp in an array: slot 0 the smallest, the parent of slot i at
        // (i - 1) / 2; a pushed item rises while less than its parent, the item that replaces a
        // popped top sinks while greater than the smaller of its children (the left on a tie).
        template <typename T, typename Cmp> class SvMinHeap
        {
        public:
            explicit SvMinHeap(std::uint64_t count) { m_items.reserve(count); }

            bool empty() const { return m_items.empty(); }
            std::uint64_t size() const { return m_items.size(); }
            const T &top() const { return m_items.front(); }

            void push(const T &item)
            {
                m_items.push_back(item);
                std::size_t i = m_items.size() - 1;
                while (i > 0) {
                    const std::size_t parent = (i - 1) / 2;
                    if (!less(m_items[i], m_items[parent])) {
                        break;
                    }
                    std::swap(m_items[i], m_items[parent]);
                    i = parent;
                }
            }

            void pop()
            {
                m_items.front() = m_items.back();
                m_items.pop_back();
                const std::size_t n = m_items.size();
                std::size_t i = 0;
                for (;;) {
                    const std::size_t left = 2 * i + 1;
                    if (left >= n) {
                        break;
                    }
                    const std::size_t right = left + 1;
                    const std::size_t child = right < n && less(m_items[right], m_items[left]) ? right : left;
                    if (!less(m_items[child], m_items[i])) {
                        break;
                    }
                    std::swap(m_items[i], m_items[child]);
                    i = child;
                }
            }

        private:
            static bool less(const T &a, const T &b) { return Cmp{}(a, b); }

            std::vector<T> m_items;
        };
    }

#pragma pack(push, 1)
    template <typename T, typename Cmp = std::less<T>>
    class o_sv_container : public o_base<o_sv_container<T, Cmp>, 0, false>
    {
        static_assert(std::is_trivially_copyable_v<T>, "items are copied byte-wise");

    public:
        using item_type = T;
        // Told of each item that leaves a block one by one.
        using DropCallback = std::function<void(const T &)>;
        // Told of each item that one bulk operation adds or removes.
        using ItemCallback = std::function<void(T)>;

        static constexpr std::uint64_t c_header_size = 12;
        static constexpr std::uint64_t c_item_size = sizeof(T);

        std::uint32_t m_capacity;
        std::uint32_t m_size;
        std::uint32_t m_sv_state;

        o_sv_container(std::uint32_t capacity, std::uint32_t sv_state)
            : m_capacity(capacity), m_size(0), m_sv_state(sv_state)
        {
        }

        static std::uint64_t measure(std::uint32_t capacity, std::uint32_t = 0)
        {
            return c_header_size + std::uint64_t(capacity) * c_item_size;
        }

        // Over a bounded buffer the stored capacity must be at least 1, the size must not
        // exceed it and the slots must end inside the buffer; else the buffer's handler runs.
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_sv_container::sizeOfMembers(buf);
            std::uint32_t capacity;
            std::uint32_t size;
            std::memcpy(&capacity, walk.start(), sizeof(capacity));
            std::memcpy(&size, walk.start() + sizeof(capacity), sizeof(size));
            if constexpr (Foundation::BoundedBuf<Buf>) {
                if (capacity == 0 || size > capacity) {
                    buf.overflow();
                }
            }
            return walk.addCounted(std::uint64_t(capacity) * c_item_size);
        }

        // The slots that fit in one page after the header (the page size taken down to a
        // multiple of 4): the b-index's maximum capacity, 510 for 8-byte items on 4096 bytes.
        static std::uint32_t pageCapacity(std::uint64_t page_size)
        {
            const std::uint64_t usable = page_size & ~std::uint64_t(3);
            return usable > c_header_size ? static_cast<std::uint32_t>((usable - c_header_size) / c_item_size) : 0;
        }

        static T load(const std::uint8_t *at)
        {
            std::array<std::uint8_t, sizeof(T)> raw;
            std::memcpy(raw.data(), at, sizeof(T));
            return std::bit_cast<T>(raw);
        }
        static void store(std::uint8_t *at, const T &item) { std::memcpy(at, &item, sizeof(T)); }

        const std::uint8_t *items() const { return this->bytes() + c_header_size; }
        std::uint8_t *items() { return this->bytes() + c_header_size; }
        const std::uint8_t *itemsEnd() const { return slot(m_size); }
        const std::uint8_t *slot(std::uint32_t index) const { return items() + std::uint64_t(index) * c_item_size; }
        std::uint8_t *slot(std::uint32_t index) { return items() + std::uint64_t(index) * c_item_size; }
        T at(std::uint32_t index) const { return load(slot(index)); }

        // The search of every lookup and insert over slots [lo, hi): halves while three or more
        // remain (an equivalent middle item is the result at once, a greater one stays in the
        // range), then scans upward for the first item not less than the key; hi when none.
        // Among equivalent items the result is the one the halving meets, not always the first.
        template <typename K> std::uint32_t search(std::uint32_t lo, std::uint32_t hi, const K &key) const
        {
            return search(lo, hi, key, [this](std::uint32_t index) { return at(index); });
        }

        // The same search over items read by at(index), for blocks read elsewhere than in a
        // mapping of their own.
        template <typename K, typename AtF>
        static std::uint32_t search(std::uint32_t lo, std::uint32_t hi, const K &key, AtF &&at)
        {
            const Cmp less{};
            while (hi - lo >= 3) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                const T item = at(mid);
                if (less(key, item)) {
                    hi = mid + 1;
                } else if (less(item, key)) {
                    lo = mid + 1;
                } else {
                    return mid;
                }
            }
            for (; lo < hi; ++lo) {
                if (!less(at(lo), key)) {
                    return lo;
                }
            }
            return hi;
        }

        // The stored item equivalent to the key, or null.
        template <typename K> const std::uint8_t *find(const K &key) const
        {
            const std::uint32_t index = search(0, m_size, key);
            return index < m_size && !Cmp{}(key, at(index)) ? slot(index) : nullptr;
        }

        // Puts the item where the search places it, after moving the tail up one slot.
        // Requires: a writable mapping; size < capacity (else the full-block error).
        const std::uint8_t *insert(const T &item)
        {
            requireRoom(1);
            const std::uint32_t index = search(0, m_size, item);
            std::memmove(slot(index + 1), slot(index), std::uint64_t(m_size - index) * c_item_size);
            store(slot(index), item);
            ++m_size;
            return slot(index);
        }

        // Merges n items given in descending order from the top of the block down: each old
        // item moves once, and an input item lands directly before the equivalent stored item
        // that the search meets. Nothing is deduplicated.
        // Requires: a writable mapping; room for n more items (else the full-block error).
        template <typename It> void bulkInsertReverseSorted(It input, std::uint64_t n)
        {
            requireRoom(n);
            // slots [0, unpassed) hold the old items not moved yet; out is one past the next slot to fill
            std::uint32_t unpassed = m_size;
            std::uint32_t out = m_size + static_cast<std::uint32_t>(n);
            m_size = out;
            for (std::uint64_t i = 0; i < n; ++i, ++input) {
                const T item = *input;
                const std::uint32_t index = search(0, unpassed, item);
                const std::uint32_t run = unpassed - index;
                out -= run;
                std::memmove(slot(out), slot(index), std::uint64_t(run) * c_item_size);
                unpassed = index;
                store(slot(--out), item);
            }
        }

        // Adds every input item (any order) that has no equivalent in the block or earlier in
        // the input, keeping the order; an equivalent stored item is overwritten by the input
        // item. The pending input is a min-heap; each search starts where the last one ended,
        // and the input above the last stored item is appended without searching. The callback,
        // when given, is called with each item added. Returns the number added.
        // Requires: a writable mapping; room for every input item (else the full-block error,
        // raised before anything changes). count sizes the heap.
        template <typename It>
        std::uint64_t bulkInsertUnique(It begin, It end, std::uint64_t count, const ItemCallback *callback)
        {
            detail::SvMinHeap<T, Cmp> heap(count);
            for (It it = begin; it != end; ++it) {
                heap.push(*it);
            }
            if (heap.empty()) {
                return 0;
            }
            requireRoom(heap.size());
            const Cmp less{};
            std::uint64_t added = 0;
            std::uint32_t from = 0;
            while (!heap.empty() && m_size > 0) {
                const T item = heap.top();
                const std::uint32_t index = search(from, m_size, item);
                if (index == m_size) {
                    break;
                }
                const bool is_new = less(item, at(index));
                if (is_new) {
                    std::memmove(slot(index + 1), slot(index), std::uint64_t(m_size - index) * c_item_size);
                    ++m_size;
                }
                store(slot(index), item);
                heap.pop();
                from = index;
                if (is_new) {
                    ++added;
                    if (callback) {
                        (*callback)(item);
                    }
                }
            }
            std::uint32_t last = m_size;
            while (!heap.empty()) {
                const T item = heap.top();
                heap.pop();
                if (last == m_size || less(at(last), item)) {
                    last = m_size;
                    store(slot(m_size++), item);
                    ++added;
                    if (callback) {
                        (*callback)(item);
                    }
                }
            }
            return added;
        }

        // Removes one stored item equal (item type's ==) to each key, keys in non-decreasing
        // order; each search starts after the last removal and the first key beyond the last
        // item ends the walk. The drop callback, when set, then the callback, when given, are
        // called with each item removed. Returns the number removed.
        // An item leaves the block once the drop callback has returned; when a callback
        // throws, the block is closed up (sorted, size matching its items) before it propagates.
        // Requires: a writable mapping.
        template <typename It>
        std::uint64_t bulkEraseSorted(It begin, It end, const DropCallback &drop, const ItemCallback *callback)
        {
            if (begin == end) {
                return 0;
            }
            const std::uint32_t size = m_size;
            Sweep sweep(*this);
            try {
                std::uint32_t from = 0;
                for (It it = begin; it != end; ++it) {
                    const auto &key = *it;
                    const std::uint32_t index = lowerBound(from, size, key);
                    if (index == size) {
                        break;
                    }
                    const T item = at(index);
                    if (item == key) {
                        removeItem(sweep, index, item, drop, callback);
                        from = index + 1;
                    }
                }
            } catch (...) {
                sweep.finish();
                throw;
            }
            return sweep.finish();
        }

        // Removes every item, in ascending order, for which the predicate (given a copy of the
        // item) returns true; callbacks and failures as bulkEraseSorted. Returns the number removed.
        // Requires: a writable mapping.
        template <typename Pred>
        std::uint64_t bulkErase(Pred &&pred, const DropCallback &drop, const ItemCallback *callback)
        {
            const std::uint32_t size = m_size;
            Sweep sweep(*this);
            try {
                for (std::uint32_t index = 0; index < size; ++index) {
                    const T item = at(index);
                    if (pred(T(item))) {
                        removeItem(sweep, index, item, drop, callback);
                    }
                }
            } catch (...) {
                sweep.finish();
                throw;
            }
            return sweep.finish();
        }

    private:
        using Sweep = detail::SvSweep<o_sv_container>;

        void requireRoom(std::uint64_t n) const
        {
            if (std::uint64_t(m_size) + n > m_capacity) {
                // a copy: a packed member binds to no reference
                const std::uint32_t capacity = m_capacity;
                THROWF_COLD(InternalException, "Sorted vector block is full, capacity: ", capacity);
            }
        }

        // The first slot in [lo, hi) whose item is not less than the key, by halving.
        template <typename K> std::uint32_t lowerBound(std::uint32_t lo, std::uint32_t hi, const K &key) const
        {
            const Cmp less{};
            std::uint32_t count = hi - lo;
            while (count > 0) {
                const std::uint32_t half = count / 2;
                if (less(at(lo + half), key)) {
                    lo += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            return lo;
        }

        static void removeItem(Sweep &sweep, std::uint32_t index, const T &item, const DropCallback &drop,
                               const ItemCallback *callback)
        {
            if (drop) {
                drop(item);
            }
            sweep.remove(index);
            if (callback) {
                (*callback)(item);
            }
        }

    };
#pragma pack(pop)

    // The header: capacity, size and sv_state.
    static_assert(detail::fixedSize<o_sv_container<std::uint64_t>>() == 12);

}
