// v_sorted_vector<T, AddrT, Cmp>: the handle on one sorted-vector block (o_sv_container) in a
// memspace: the block's persistent handle and a drop callback, which is told of each item that
// leaves the block one by one (eraseItem, erase, destroy, the bulk erases) and never of items
// that move to another block. The block is replaced by a new one at a new address when it
// grows or is compacted (the old one is freed without the drop callback: its items live on)
// and a split hands out a handle on a new block; the operations report every replacement, so
// that the owner stores the new address before it commits.
// Positions are byte pointers into the handle's current mapping (an item's first byte); the
// first write of a commit cycle remaps the block, so positions are carried over by index.
// A stored header is checked against the allocation whenever the block is mapped: a capacity
// of 0, a size above the capacity or slots past the allocation raise BadAddressException
// "Invalid address access", so nothing reads or writes past the block.
// Iterators from beginJoin read the items in the handle's mapping: they are valid until the
// block is written, replaced or destroyed, or the handle is committed or dropped.
// Not thread-safe: one thread at a time, under the owner's locks; callbacks run on it.
// Destroying the handle releases its mapping and callback; the block stays in the memspace.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/o_sv_container.hpp>
#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T, typename AddrT = Address, typename Cmp = std::less<T>> class v_sorted_vector
    {
    public:
        using Block = o_sv_container<T, Cmp>;
        using DropCallback = typename Block::DropCallback;
        using ItemCallback = typename Block::ItemCallback;
        using const_iterator = joinable_const_iterator<T, Cmp>;

        // The capacity of a block made from a memspace alone.
        static constexpr std::uint32_t c_initial_capacity = 8;

        // A null handle (address 0, no memspace), to be assigned.
        v_sorted_vector() = default;

        // A new empty block of 8 slots, sv_state 0, no drop callback.
        explicit v_sorted_vector(Memspace &memspace) : m_block(memspace, c_initial_capacity, std::uint32_t(0)) {}

        // A new block holding [begin, end) in the order given. Capacity: the given one (its low
        // 32 bits, doubled while below the item count), else the smallest power of two not
        // below the count. InputException "Invalid sorted vector capacity: 0" for a given 0.
        // Requires: the items ascending under Cmp.
        template <std::forward_iterator It>
        v_sorted_vector(Memspace &memspace, It begin, It end, std::optional<std::uint64_t> capacity = {},
                        std::uint32_t sv_state = 0, DropCallback drop = {})
            : m_block(memspace, createCapacity(static_cast<std::uint64_t>(std::distance(begin, end)), capacity),
                      sv_state),
              m_drop(std::move(drop))
        {
            Block &block = *m_block.modify();
            for (It it = begin; it != end; ++it) {
                Block::store(block.slot(block.m_size++), *it);
            }
        }

        // The block at the address; nothing is mapped before the first access.
        explicit v_sorted_vector(const mptr &ptr, DropCallback drop = {}) : m_block(ptr), m_drop(std::move(drop)) {}

        // A new block in the target memspace, a byte copy of the whole source block (header and
        // every slot), with a copy of the source's drop callback.
        v_sorted_vector(Memspace &target, const v_sorted_vector &source) : m_drop(source.m_drop)
        {
            const Block &from = *source.getData();
            const std::uint64_t bytes = Block::measure(from.m_capacity);
            m_block.initNew(target, bytes);
            std::memcpy(static_cast<void *>(m_block.modify()), &from, bytes);
        }

        v_sorted_vector(const v_sorted_vector &) = default;
        v_sorted_vector(v_sorted_vector &&) noexcept = default;
        v_sorted_vector &operator=(const v_sorted_vector &) = default;
        v_sorted_vector &operator=(v_sorted_vector &&) noexcept = default;

        AddrT getAddress() const { return AddrT(static_cast<std::uint64_t>(m_block.getAddress())); }
        Memspace &getMemspace() const { return m_block.getMemspace(); }
        std::uint64_t size() const { return getData()->m_size; }
        std::uint64_t capacity() const { return getData()->m_capacity; }
        std::uint32_t getSvState() const { return getData()->m_sv_state; }
        const std::uint8_t *begin() const { return getData()->items(); }
        const std::uint8_t *end() const { return getData()->itemsEnd(); }
        static T itemAt(const std::uint8_t *position) { return Block::load(position); }

        // On the first item (direction > 0) or the last (direction <= 0), without a limit;
        // ended over no items. It reads the items in the current mapping.
        const_iterator beginJoin(std::int32_t direction) const
        {
            const Block &block = *getData();
            const T *first = reinterpret_cast<const T *>(block.items());
            return const_iterator(first, first + block.m_size, direction);
        }

        // The block mapped for reading (checked when it is mapped; a block refused stays
        // unmapped, so that every later access checks it again).
        const Block *getData() const
        {
            if (!m_block.isAttached()) {
                try {
                    return m_block.safeConstRef();
                } catch (...) {
                    m_block.detach();
                    throw;
                }
            }
            return m_block.getData();
        }

        // The block mapped for writing; positions taken before it are carried over by index.
        Block *modify()
        {
            getData();
            return m_block.modify();
        }

        // Forgets the mapping, so the next access maps the newest state (what owners call on
        // their handles when the fixture commits).
        void commit() const { m_block.commit(); }

        // Grows the block for size + 1 items, then puts the item where the search places it
        // (among equivalent items: where the search meets them). Returns the stored item.
        // With a maximum the block never grows past it; a block that has reached the maximum
        // raises InternalException "Sorted vector block is full, capacity: " + capacity.
        const std::uint8_t *insert(const T &item, std::optional<std::uint32_t> max_capacity = {})
        {
            bool moved = false;
            return insert(item, moved, max_capacity);
        }

        // The same; moved is set when the block was replaced (never cleared).
        const std::uint8_t *insert(const T &item, bool &moved, std::optional<std::uint32_t> max_capacity = {})
        {
            moved |= growVector(size() + 1, max_capacity);
            return modify()->insert(item);
        }

        // When the capacity is below needed: doubles it until it holds needed, caps it at the
        // maximum and moves the items into a new block of that capacity; true when replaced.
        // A maximum that leaves no room above the capacity replaces nothing.
        // InternalException "Sorted vector capacity exceeds uint32 range: " + capacity.
        bool growVector(std::uint64_t needed, std::optional<std::uint32_t> max_capacity = {})
        {
            const std::uint32_t current = getData()->m_capacity;
            if (current >= needed) {
                return false;
            }
            std::uint32_t grown = grownCapacity(current, needed);
            if (max_capacity) {
                grown = std::min(grown, *max_capacity);
            }
            if (grown <= current) {
                return false;
            }
            replace(grown);
            return true;
        }

        // On success the stored equivalent item is copied into item.
        bool findOne(T &item) const
        {
            const Block &block = *getData();
            const std::uint32_t index = block.search(0, block.m_size, item);
            if (!found(block, index, item)) {
                return false;
            }
            item = block.at(index);
            return true;
        }

        // The stored item equivalent to the item, or end().
        const std::uint8_t *find(const T &item) const
        {
            const Block &block = *getData();
            const std::uint32_t index = block.search(0, block.m_size, item);
            return found(block, index, item) ? block.slot(index) : block.itemsEnd();
        }

        // Overwrites the stored equivalent item with the item, after copying it to old (when
        // given); false, and nothing mapped for writing, when there is none.
        bool updateExisting(const T &item, T *old = nullptr)
        {
            const Block &block = *getData();
            const std::uint32_t index = block.search(0, block.m_size, item);
            if (!found(block, index, item)) {
                return false;
            }
            if (old) {
                *old = block.at(index);
            }
            Block::store(modify()->slot(index), item);
            return true;
        }

        // Removes the item at the position, telling the drop callback first (when it throws,
        // the item stays). The capacity stays; nothing is compacted.
        // InternalException "Position outside the sorted vector block" unless the position is
        // an item of the current mapping.
        void eraseItem(const std::uint8_t *position)
        {
            const std::uint32_t index = indexOf(position, false);
            Block &block = *modify();
            if (m_drop) {
                m_drop(block.at(index));
            }
            std::memmove(block.slot(index), block.slot(index + 1),
                         std::uint64_t(block.m_size - index - 1) * Block::c_item_size);
            --block.m_size;
        }

        // Removes the stored item equivalent to the key, if any, then compacts when sv_state
        // is 1 (moved set when that replaced the block). True when an item was removed.
        bool erase(const T &key, bool &moved)
        {
            const Block &block = *getData();
            const std::uint32_t index = block.search(0, block.m_size, key);
            if (!found(block, index, key)) {
                return false;
            }
            eraseItem(block.slot(index));
            compactIfAsked(moved);
            return true;
        }

        // A new block in the same memspace with this block's capacity, sv_state and drop
        // callback, holding the items from the position on; this block keeps those before it.
        // The position may be end(); otherwise as eraseItem's.
        v_sorted_vector split(const std::uint8_t *position)
        {
            const std::uint32_t index = indexOf(position, true);
            const Block &block = *getData();
            const std::uint32_t moving = block.m_size - index;
            v_sorted_vector result(m_block.getMemspace(), block.m_capacity, block.m_sv_state, m_drop,
                                   block.slot(index), moving);
            if (moving > 0) {
                modify()->m_size = index;
            }
            return result;
        }

        // Moves the items into a block of the smallest power of two not below the size when
        // that is at least 8 and below the capacity; true when replaced.
        bool compact()
        {
            const Block &block = *getData();
            std::uint64_t slots = 1;
            while (slots < block.m_size) {
                slots <<= 1;
            }
            if (slots <= 4 || slots >= block.m_capacity) {
                return false;
            }
            replace(static_cast<std::uint32_t>(slots));
            return true;
        }

        // Tells the drop callback (when set) of every item in ascending order, then frees the
        // block; the handle is left null (address 0, no mapping).
        void destroy()
        {
            if (m_drop) {
                const Block &block = *getData();
                for (std::uint32_t i = 0; i < block.m_size; ++i) {
                    m_drop(block.at(i));
                }
            }
            m_block.destroy();
        }

        // Grows the block for n more items (with the maximum), then merges n items given in
        // descending order (o_sv_container::bulkInsertReverseSorted). True when replaced.
        template <typename It>
        bool bulkInsertReverseSorted(It input, std::uint64_t n, std::optional<std::uint32_t> max_capacity = {})
        {
            const bool moved = growVector(size() + n, max_capacity);
            modify()->bulkInsertReverseSorted(input, n);
            return moved;
        }

        // Removes one item equal to each key, keys ascending, with a copy of the drop callback
        // and the given callback (o_sv_container::bulkEraseSorted); then compacts when sv_state
        // is 1, setting moved when that replaced the block. Returns the number removed.
        template <typename It>
        std::uint64_t bulkEraseSorted(It begin, It end, bool &moved, const ItemCallback *callback = nullptr)
        {
            const std::uint64_t removed = bulkEraseSorted(begin, end, callback);
            compactIfAsked(moved);
            return removed;
        }

        // The same without compaction.
        template <typename It>
        std::uint64_t bulkEraseSorted(It begin, It end, const ItemCallback *callback = nullptr)
        {
            Block &block = *modify();
            const DropCallback drop = m_drop;
            return block.bulkEraseSorted(begin, end, drop, callback);
        }

        // The keys in any order: sorted in a temporary array, then bulkEraseSorted without
        // compaction.
        template <std::input_iterator It>
        std::uint64_t bulkErase(It begin, It end, const ItemCallback *callback = nullptr)
        {
            std::vector<T> keys(begin, end);
            std::sort(keys.begin(), keys.end(), Cmp{});
            return bulkEraseSorted(keys.begin(), keys.end(), callback);
        }

        // Removes every item the predicate (given a copy) accepts, with a copy of the drop
        // callback and the given callback (o_sv_container::bulkErase); the block is mapped for
        // writing even when nothing goes. Then compacts when sv_state is 1, setting moved when
        // that replaced the block. Returns the number removed.
        template <typename Pred>
        std::uint64_t bulkErase(Pred &&pred, bool &moved, const ItemCallback *callback = nullptr)
        {
            Block &block = *modify();
            const DropCallback drop = m_drop;
            const std::uint64_t removed = block.bulkErase(std::forward<Pred>(pred), drop, callback);
            compactIfAsked(moved);
            return removed;
        }

    private:
        // A new block of exactly the capacity holding count items copied from the bytes.
        v_sorted_vector(Memspace &memspace, std::uint32_t capacity, std::uint32_t sv_state, DropCallback drop,
                        const std::uint8_t *items, std::uint32_t count)
            : m_block(memspace, capacity, sv_state), m_drop(std::move(drop))
        {
            Block &block = *m_block.modify();
            std::memcpy(block.items(), items, std::uint64_t(count) * Block::c_item_size);
            block.m_size = count;
        }

        static std::uint32_t createCapacity(std::uint64_t count, std::optional<std::uint64_t> capacity)
        {
            if (!capacity) {
                return grownCapacity(1, count);
            }
            const auto slots = static_cast<std::uint32_t>(*capacity);
            if (slots == 0) {
                THROWF(InputException) << "Invalid sorted vector capacity: " << slots;
            }
            return grownCapacity(slots, count);
        }

        // capacity doubled (in 64 bits) until it holds needed.
        static std::uint32_t grownCapacity(std::uint32_t capacity, std::uint64_t needed)
        {
            std::uint64_t grown = capacity;
            while (grown < needed) {
                grown <<= 1;
            }
            if (grown > UINT32_MAX) {
                THROWF(InternalException) << "Sorted vector capacity exceeds uint32 range: " << grown;
            }
            return static_cast<std::uint32_t>(grown);
        }

        static bool found(const Block &block, std::uint32_t index, const T &key)
        {
            return index < block.m_size && !Cmp{}(key, block.at(index));
        }

        // The index of a position in the current mapping: an item's (or, with at_end, end()).
        std::uint32_t indexOf(const std::uint8_t *position, bool at_end) const
        {
            const Block &block = *getData();
            const auto offset = reinterpret_cast<std::uintptr_t>(position) -
                                reinterpret_cast<std::uintptr_t>(block.items());
            const std::uint64_t limit = std::uint64_t(block.m_size) * Block::c_item_size;
            if (offset % Block::c_item_size != 0 || offset > limit || (offset == limit && !at_end)) {
                THROWF_COLD(InternalException, "Position outside the sorted vector block");
            }
            return static_cast<std::uint32_t>(offset / Block::c_item_size);
        }

        // Moves the items into a new block of the capacity in the same memspace and frees the
        // old block without the drop callback.
        void replace(std::uint32_t capacity)
        {
            v_object<Block> old = std::move(m_block);
            try {
                const Block &block = *old.getData();
                Memspace &memspace = old.getMemspace();
                m_block.initNew(memspace, Block::measure(capacity));
                // a copy: the header of a block at an odd address is unaligned
                const std::uint32_t sv_state = block.m_sv_state;
                Block &target = Block::__new(m_block.modify(), capacity, sv_state);
                std::memcpy(target.items(), block.items(), std::uint64_t(block.m_size) * Block::c_item_size);
                target.m_size = block.m_size;
            } catch (...) {
                m_block = std::move(old);
                throw;
            }
            old.destroy();
        }

        void compactIfAsked(bool &moved)
        {
            if (getData()->m_sv_state == 1) {
                moved |= compact();
            }
        }

        v_object<Block> m_block;
        DropCallback m_drop;
    };

}
