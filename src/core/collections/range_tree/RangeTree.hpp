// RangeTree<K>: the persistent ordered multimap behind a range index: pairs of a 64-bit key K
// (i64 compared signed, u64 unsigned) and an object's UniqueAddress, laid out in consecutive
// ranges of the pair order (key, then address). Each range is one block (RangeTreeBlock, its
// pairs in address order) of at most the stored maximum block size; the block index, a v_bindex
// of RT_ItemT, holds one entry per range (its first pair and the block's address). Objects
// without a key live in one null block (RT_NullBlock), made by the first of them and kept.
// The tree changes only in batches (bulkInsert, bulkErase and their null forms, usually through
// RangeTreeBuilder), one range lookup and one block operation per run of pairs sharing a range.
// Invariants: a pair occurs once in the tree, an object once in the null block; the entries
// ascend, each block's pairs lie at or above its entry's first pair and below the next entry's
// (the first entry is lowered in place to a smaller pair its block takes); no block holds more
// than the maximum or is empty; the stored item count is the pairs of every block plus the
// objects of the null block. Entries of the first b-index node may lie below that node's key
// after a lowering, so every entry lookup checks the first entry as well.
// In memory: the handle of the o_range_tree record and the opened block index, nothing cached
// beyond them. Not thread-safe: changes run under the caller's fixture lock, and a RangeIterator
// is good only while nothing but its own bulkInsert changes the tree. A stored root, block index
// or block that is damaged raises BadAddressException "Invalid address access".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/collections/range_tree/RT_ItemT.hpp>
#include <core/collections/range_tree/RT_NullBlock.hpp>
#include <core/collections/range_tree/RangeTreeBlock.hpp>
#include <core/collections/range_tree/o_range_tree.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename K> class RangeTree
    {
    public:
        using key_t = K;
        using item_t = BlockItemT<K>;
        using entry_t = RT_ItemT<K>;
        using block_index_t = v_bindex<entry_t>;
        using index_iterator = typename block_index_t::iterator;
        using block_t = RangeTreeBlock<K>;
        using callback_t = std::function<void(UniqueAddress)>;

        // One range of the tree and the ranges after it in the direction of travel. Its bounds
        // are the first pairs of the current entry (lower) and of the next one in the
        // direction (upper, absent for the last); the block is opened on first use and kept
        // until next. Not thread-safe.
        class RangeIterator
        {
        public:
            // At its end, over no tree.
            RangeIterator() = default;

            // On the entry at current (at its end when current is the index's end).
            RangeIterator(RangeTree &tree, index_iterator current, bool is_first, bool ascending)
                : m_tree(&tree), m_current(std::move(current)), m_is_first(is_first), m_ascending(ascending)
            {
                setBounds();
            }

            bool isEnd() const { return !m_current || m_current->isEnd(); }

            void next()
            {
                m_current = std::move(m_next);
                m_next.reset();
                m_block.reset();
                m_is_first = false;
                setBounds();
            }

            // The current range's block. Requires: not at the end.
            block_t &operator*()
            {
                if (!m_block) {
                    m_block.emplace(mptr(m_tree->getMemspace(), Address((**m_current).m_block)));
                }
                return *m_block;
            }
            block_t *operator->() { return &**this; }

            const std::optional<item_t> &getLowerBound() const { return m_lower; }
            const std::optional<item_t> &getUpperBound() const { return m_upper; }
            bool isFirst() const { return m_is_first; }
            bool isLast() const { return !m_upper; }

            // Unique-inserts [begin, end) into the current block; the first range first lowers
            // its entry to a smaller pair of the batch. The callback learns each object added
            // once its pair is stored, also when the insertion throws part way (the block stores
            // the pairs in the order it meets them, a prefix of that order standing when it
            // throws). Returns the number inserted; the tree's count is the caller's.
            // Requires: [begin, end) contiguous and ascending, no pair twice, not at the end.
            template <std::contiguous_iterator It> std::uint64_t bulkInsert(It begin, It end, const callback_t *added)
            {
                if (begin == end) {
                    return 0;
                }
                if (m_is_first && *begin < *m_lower) {
                    entry_t entry = **m_current;
                    entry.m_first = *begin;
                    std::memcpy(m_current->modifyItem(), &entry, sizeof(entry));
                    m_lower = *begin;
                }
                block_t &block = **this;
                const std::uint64_t before = block.size();
                if (before == 0) {
                    // a new range: its pairs go in by address, no comparison with stored ones
                    std::sort(begin, end, typename item_t::CompT());
                }
                insertTelling(block, static_cast<std::size_t>(end - begin), added, [&](const auto &meet) {
                    if (before == 0) {
                        for (It it = begin; it != end; ++it) {
                            meet(*it);
                        }
                        block.bulkPushBack(&*begin, &*begin + (end - begin));
                    } else {
                        block.bulkInsert(begin, end, true, false, &meet);
                    }
                });
                return block.size() - before;
            }

            // Moves the pairs at and above the pivot (the middle pair in pair order) to a new
            // block and returns that pivot with the block; the entries are the caller's.
            // Requires: not at the end, at least two pairs in the block.
            std::pair<item_t, block_t> split()
            {
                block_t &block = **this;
                std::vector<item_t> items;
                items.reserve(block.size());
                for (auto it = std::as_const(block).begin(); !it.isEnd(); ++it) {
                    items.push_back(*it);
                }
                std::vector<item_t> ordered(items);
                const auto middle = ordered.begin() + static_cast<std::ptrdiff_t>(ordered.size() / 2);
                std::nth_element(ordered.begin(), middle, ordered.end());
                const item_t pivot = *middle;
                // both parts keep the block order
                const auto upper = std::stable_partition(items.begin(), items.end(),
                                                         [&pivot](const item_t &item) { return item < pivot; });
                block_t created(block.getMemspace(), &*upper, &*upper + (items.end() - upper));
                try {
                    block.bulkErase([&pivot](item_t item) { return !(item < pivot); });
                } catch (...) {
                    created.destroy();
                    throw;
                }
                return {pivot, std::move(created)};
            }

            // The current entry, for the tree's own erase.
            index_iterator &current() { return *m_current; }

        private:
            void setBounds()
            {
                m_lower.reset();
                m_upper.reset();
                if (isEnd()) {
                    return;
                }
                m_lower = (**m_current).m_first;
                m_next.emplace(*m_current);
                if (m_ascending) {
                    ++*m_next;
                } else {
                    // stepping back from the first entry gives the end
                    --*m_next;
                }
                if (!m_next->isEnd()) {
                    m_upper = (**m_next).m_first;
                }
            }

            RangeTree *m_tree = nullptr;
            std::optional<index_iterator> m_current;
            std::optional<index_iterator> m_next;
            std::optional<block_t> m_block;
            std::optional<item_t> m_lower;
            std::optional<item_t> m_upper;
            bool m_is_first = false;
            bool m_ascending = true;
        };

        // A new empty tree. Requires: max_block_size >= 2.
        RangeTree(Memspace &memspace, std::uint32_t max_block_size)
            : m_root(memspace, max_block_size), m_index(createIndex(m_root))
        {
        }

        // The stored tree at the address.
        explicit RangeTree(const mptr &ptr) : m_root(tag_verified(), ptr), m_index(openIndex(m_root)) {}

        // A deep copy of the source in the target memspace: its own root, block index, blocks
        // and null block, with the same pairs, objects, count and maximum block size.
        RangeTree(Memspace &target, const RangeTree &source)
            : m_root(target, source.m_root->getMaxBlockSize(), source.m_root->getCount()),
              m_index(copyIndex(target, source))
        {
        }

        RangeTree(const RangeTree &) = delete;
        RangeTree &operator=(const RangeTree &) = delete;

        Address getAddress() const { return m_root.getAddress(); }
        Memspace &getMemspace() const { return m_root.getMemspace(); }
        std::uint64_t size() const { return m_root->getCount(); }
        std::uint32_t getMaxBlockSize() const { return m_root->getMaxBlockSize(); }
        const block_index_t &getBlockIndex() const { return m_index; }

        // Forget the mappings, so that the next access maps the memspace's current state.
        void commit() const
        {
            m_index.commit();
            m_root.commit();
        }
        void detach() const
        {
            m_index.detach();
            m_root.detach();
        }

        // Frees every block, the null block, the block index and the root; the object is left
        // only to be dropped.
        void destroy()
        {
            for (auto it = std::as_const(m_index).begin(); !it.isEnd(); ++it) {
                block_t(mptr(getMemspace(), Address((*it).m_block))).destroy();
            }
            if (auto null_block = getNullBlock()) {
                null_block->destroy();
            }
            m_index.destroy();
            m_root.destroy();
        }

        // Unique-inserts the batch (reordered in place); the callback learns each object added,
        // once its pair is stored (also those stored before a throw). Returns the number added.
        template <std::contiguous_iterator It> std::uint64_t bulkInsert(It begin, It end, const callback_t *added = nullptr)
        {
            end = prepare(begin, end);
            // the root writable first, so that the count written last cannot fail at a mapping
            m_root.modify();
            std::uint64_t inserted = 0;
            try {
                It top = begin;
                while (top != end) {
                    RangeIterator range = getRange(*top);
                    // a range just looked up takes the top unless the stored entries are damaged
                    bool looked_up = true;
                    for (;;) {
                        std::uint64_t free = freeIn(*range);
                        while (free == 0 && !range.isLast()) {
                            range = splitRange(std::move(range));
                            free = freeIn(*range);
                            looked_up = false;
                        }
                        if (free > 0) {
                            It stop = top;
                            while (stop != end && static_cast<std::uint64_t>(stop - top) < free &&
                                   (range.isFirst() || !(*stop < *range.getLowerBound())) &&
                                   (!range.getUpperBound() || *stop < *range.getUpperBound())) {
                                ++stop;
                            }
                            if (stop == top && looked_up && !range.isLast()) {
                                safe_buf_t::m_bad_address();
                            }
                            const std::uint64_t before = range->size();
                            try {
                                range.bulkInsert(top, stop, added);
                            } catch (...) {
                                inserted += range->size() - before;
                                throw;
                            }
                            inserted += range->size() - before;
                            top = stop;
                        }
                        looked_up = false;
                        if (!range.isLast() || top == end) {
                            break;
                        }
                        // the last range takes no more: a new range only where none overlaps
                        if (*top < firstPair() || greatestPair(*range) < *top) {
                            range = insertRange(*top);
                        } else {
                            range = splitRange(std::move(range));
                        }
                    }
                }
            } catch (...) {
                addToCount(static_cast<std::int64_t>(inserted));
                throw;
            }
            addToCount(static_cast<std::int64_t>(inserted));
            return inserted;
        }

        // Erases the pairs of the batch (reordered in place) that the tree holds; the callback
        // learns each object erased. An emptied block is freed with its entry. Returns the
        // number erased.
        template <typename It> std::uint64_t bulkErase(It begin, It end, const callback_t *erased = nullptr)
        {
            end = prepare(begin, end);
            // the root writable first, so that the count written last cannot fail at a mapping
            m_root.modify();
            std::uint64_t removed = 0;
            typename block_t::ItemCallback each;
            if (erased) {
                each = [erased](const item_t &item) { (*erased)(item.m_address); };
            }
            try {
                It top = begin;
                while (top != end && !m_index.empty()) {
                    RangeIterator range = getExistingRange(*top);
                    It stop = top;
                    while (stop != end && (!range.getUpperBound() || *stop < *range.getUpperBound())) {
                        ++stop;
                    }
                    if (stop == top) {
                        safe_buf_t::m_bad_address();
                    }
                    // pairs below the range cannot be in it
                    const It from = std::lower_bound(top, stop, *range.getLowerBound());
                    top = stop;
                    if (from == stop) {
                        continue;
                    }
                    block_t &block = *range;
                    const std::uint64_t before = block.size();
                    try {
                        block.template bulkErase<item_t>(from, stop, nullptr, erased ? &each : nullptr);
                    } catch (...) {
                        removed += before - block.size();
                        throw;
                    }
                    removed += before - block.size();
                    if (block.size() == 0) {
                        block.destroy();
                        m_index.erase(range.current());
                    }
                }
            } catch (...) {
                addToCount(-static_cast<std::int64_t>(removed));
                throw;
            }
            addToCount(-static_cast<std::int64_t>(removed));
            return removed;
        }

        // The null block's forms, over object addresses.
        template <typename It> std::uint64_t bulkInsertNull(It begin, It end, const callback_t *added = nullptr)
        {
            if (begin == end) {
                return 0;
            }
            // the root writable first, so that the count written last cannot fail at a mapping
            m_root.modify();
            std::optional<RT_NullBlock> null_block = getNullBlock();
            if (!null_block) {
                null_block.emplace(getMemspace());
                m_root.modify()->setNullBlock(null_block->getAddress());
            }
            const std::uint64_t before = null_block->size();
            try {
                insertTelling(*null_block, static_cast<std::size_t>(std::distance(begin, end)), added,
                              [&](const auto &meet) { null_block->bulkInsert(begin, end, true, false, &meet); });
            } catch (...) {
                addToCount(static_cast<std::int64_t>(null_block->size() - before));
                throw;
            }
            const std::uint64_t inserted = null_block->size() - before;
            addToCount(static_cast<std::int64_t>(inserted));
            return inserted;
        }

        template <typename It> std::uint64_t bulkEraseNull(It begin, It end, const callback_t *erased = nullptr)
        {
            std::optional<RT_NullBlock> null_block = getNullBlock();
            if (!null_block || begin == end) {
                return 0;
            }
            // the root writable first, so that the count written last cannot fail at a mapping
            m_root.modify();
            const std::uint64_t before = null_block->size();
            try {
                null_block->template bulkErase<UniqueAddress>(begin, end, nullptr, erased);
            } catch (...) {
                addToCount(-static_cast<std::int64_t>(before - null_block->size()));
                throw;
            }
            const std::uint64_t removed = before - null_block->size();
            addToCount(-static_cast<std::int64_t>(removed));
            return removed;
        }

        // The range that takes the pair: the entry with the greatest first pair not above it,
        // the last one when every entry is above it, a new range when there is none.
        RangeIterator getRange(const item_t &pair)
        {
            if (m_index.empty()) {
                return insertRange(pair);
            }
            index_iterator it = entryAtOrBelow(pair);
            if (it.isEnd()) {
                --it;
            }
            return onEntry(std::move(it));
        }

        // The range that holds the pair when the tree does: the entry with the greatest first
        // pair not above it, or the first entry; walking on in the direction given.
        // Requires: the tree has a range.
        RangeIterator getExistingRange(const item_t &pair, bool ascending = true)
        {
            return onEntry(entryAtOrFirst(pair), ascending);
        }

        // A new empty range starting at the pair.
        RangeIterator insertRange(const item_t &pair)
        {
            addEntry(pair, block_t(getMemspace()));
            return onEntry(entryAtOrBelow(pair));
        }

        // Splits the range's block in two ranges; on the lower one.
        RangeIterator splitRange(RangeIterator &&range)
        {
            const item_t lower = *range.getLowerBound();
            auto [pivot, created] = range.split();
            addEntry(pivot, std::move(created));
            return onEntry(entryAtOrBelow(lower));
        }

        // Ascending from the range where the pairs of the key or greater begin (the first range
        // when every range is above it). The flag has no effect.
        RangeIterator lowerBound(K key, bool = false)
        {
            if (m_index.empty()) {
                return RangeIterator(*this, m_index.end(), false, true);
            }
            return onEntry(entryAtOrFirst(item_t{key, UniqueAddress()}));
        }

        // On the first range (ascending) or the last (descending), flagged first.
        RangeIterator beginRange(bool ascending)
        {
            index_iterator it = ascending ? m_index.begin() : m_index.end();
            if (!ascending && !m_index.empty()) {
                --it;
            }
            return RangeIterator(*this, std::move(it), true, ascending);
        }

        std::optional<RT_NullBlock> getNullBlock() const
        {
            const Address address(m_root->getNullBlock());
            if (!address.isValid()) {
                return std::nullopt;
            }
            return RT_NullBlock(mptr(getMemspace(), address));
        }

        // Every object of every range (each block in address order), then of the null block.
        void forAll(const callback_t &callback) const
        {
            for (auto it = std::as_const(m_index).begin(); !it.isEnd(); ++it) {
                const block_t block(mptr(getMemspace(), Address((*it).m_block)));
                for (auto item = block.begin(); !item.isEnd(); ++item) {
                    callback((*item).m_address);
                }
            }
            if (const auto null_block = getNullBlock()) {
                for (auto item = null_block->begin(); !item.isEnd(); ++item) {
                    callback(*item);
                }
            }
        }

    private:
        // Runs insert(meet) on a b-index that calls meet with each item as it takes it (at most
        // count), then tells the callback of the objects of the items it stored: the first
        // (growth of its size) of those met, also when insert throws, so that the callback
        // learns exactly the stored ones.
        template <typename Block, typename Insert>
        static void insertTelling(Block &block, std::size_t count, const callback_t *added, const Insert &insert)
        {
            std::vector<UniqueAddress> met;
            met.reserve(count);
            const typename Block::ItemCallback meet = [&met](const auto &item) { met.push_back(addressOf(item)); };
            const std::uint64_t before = block.size();
            const auto tell = [&]() {
                for (std::uint64_t i = 0; added && i < block.size() - before; ++i) {
                    (*added)(met[i]);
                }
            };
            try {
                insert(meet);
            } catch (...) {
                tell();
                throw;
            }
            tell();
        }

        static UniqueAddress addressOf(const item_t &item) { return item.m_address; }
        static UniqueAddress addressOf(UniqueAddress address) { return address; }

        static block_index_t createIndex(v_object<o_range_tree> &root)
        {
            try {
                block_index_t index(root.getMemspace());
                root.modify()->setBlockIndex(index.getAddress());
                return index;
            } catch (...) {
                root.destroy();
                throw;
            }
        }

        static block_index_t openIndex(const v_object<o_range_tree> &root)
        {
            if (root->getMaxBlockSize() < 2) {
                safe_buf_t::m_bad_address();
            }
            return block_index_t(mptr(root.getMemspace(), Address(root->getBlockIndex())));
        }

        block_index_t copyIndex(Memspace &target, const RangeTree &source)
        {
            std::optional<block_index_t> index;
            std::vector<Address> copied;
            try {
                index.emplace(target, source.m_index);
                for (auto it = index->begin(); !it.isEnd(); ++it) {
                    entry_t entry = *it;
                    const block_t from(mptr(source.getMemspace(), Address(entry.m_block)));
                    entry.m_block = block_t(target, from).getAddress();
                    copied.push_back(Address(entry.m_block));
                    std::memcpy(it.modifyItem(), &entry, sizeof(entry));
                }
                if (const auto null_block = source.getNullBlock()) {
                    m_root.modify()->setNullBlock(RT_NullBlock(target, *null_block).getAddress());
                }
                m_root.modify()->setBlockIndex(index->getAddress());
            } catch (...) {
                for (const Address block : copied) {
                    block_t(mptr(target, block)).destroy();
                }
                if (index) {
                    index->destroy();
                }
                m_root.destroy();
                throw;
            }
            return std::move(*index);
        }

        // Enters the block as the range at the pair; the block is freed when that fails.
        void addEntry(const item_t &pair, block_t &&block)
        {
            try {
                m_index.insert(entry_t{pair, block.getAddress()});
            } catch (...) {
                block.destroy();
                throw;
            }
        }

        // Sorts the batch in pair order and drops repeats; the new end.
        template <typename It> static It prepare(It begin, It end)
        {
            std::sort(begin, end);
            return std::unique(begin, end);
        }

        std::uint64_t freeIn(const block_t &block) const
        {
            const std::uint64_t max = getMaxBlockSize();
            return block.size() < max ? max - block.size() : 0;
        }

        item_t firstPair() const { return (*std::as_const(m_index).begin()).m_first; }

        static item_t greatestPair(const block_t &block)
        {
            item_t greatest{};
            bool any = false;
            for (auto it = block.begin(); !it.isEnd(); ++it) {
                const item_t item = *it;
                if (!any || greatest < item) {
                    greatest = item;
                    any = true;
                }
            }
            return greatest;
        }

        // The entry with the greatest first pair not above the pair, or the end.
        index_iterator entryAtOrBelow(const item_t &pair)
        {
            index_iterator it = m_index.findLowerEqualBound(entry_t{pair, 0});
            if (it.isEnd()) {
                index_iterator first = m_index.begin();
                if (!first.isEnd() && !(pair < (*first).m_first)) {
                    return first;
                }
            }
            return it;
        }

        index_iterator entryAtOrFirst(const item_t &pair)
        {
            index_iterator it = entryAtOrBelow(pair);
            return it.isEnd() ? m_index.begin() : it;
        }

        // On the entry. Requires: it stands on an entry.
        RangeIterator onEntry(index_iterator it, bool ascending = true)
        {
            index_iterator before = it;
            --before;
            const bool is_first = before.isEnd();
            return RangeIterator(*this, std::move(it), is_first, ascending);
        }

        void addToCount(std::int64_t delta)
        {
            if (delta != 0) {
                o_range_tree &root = *m_root.modify();
                root.setCount(root.getCount() + static_cast<std::uint64_t>(delta));
            }
        }

        v_object<o_range_tree> m_root;
        block_index_t m_index;
    };

    extern template class RangeTree<std::int64_t>;
    extern template class RangeTree<std::uint64_t>;

}
