// v_bindex<T, AddrT, Cmp>: the persistent ordered multiset of fixed-size items T under Cmp, the
// index beneath every large sorted structure of the store. Its address is that of a 26-byte
// head (bindex_types.hpp) naming a scapegoat tree of nodes; each node owns one sorted data
// block (o_sv_container) and is keyed by the block's first item, so a lookup descends the tree
// to one node and searches one block. Blocks start with 8 slots and double up to the node
// capacity, (page size - 12) / sizeof(T), kept in memory only; single and bulk insert split a
// full block without cutting a run of equivalent items, and let a block with no such cut grow
// past the capacity. Erasures free emptied nodes and pull the next block in when it fits.
// AddrT is only the type getAddress() hands out; it changes no stored byte.
// The drop callback is copied into the block handles that lookups and erasures open, and is
// told of every item one of them erases (and of every item clear() removes); it never hears
// of items that move between blocks. Bulk operations take a caller's ItemCallback besides.
// Every write goes through the handles' modify; the head's item count changes once per call,
// and when a callback, the predicate or an allocation throws, the count still matches the
// items stored. An absent item is reported through the result, never as an error; a damaged
// head or node raises BadAddressException "Invalid address access".
// Not thread-safe: the owner serialises all calls and keeps writers away while an iterator is
// open; iterators are spent by any change. Owners keep one object per index: another object
// on the same address sees this one's writes only after its own commit() or detach().
// Dropping the object frees nothing persistent.
// Invariants: the item count is the number of items in the blocks; see bindex_types.hpp for
// the nodes and blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/bindex_erase_iterator.hpp>
#include <core/collections/b_index/bindex_insert_iterator.hpp>
#include <core/collections/b_index/bindex_types.hpp>
#include <core/collections/b_index/heap.hpp>
#include <core/collections/b_index/v_bindex_iterator.hpp>
#include <core/collections/b_index/v_bindex_joinable_const_iterator.hpp>
#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T, typename AddrT = Address, typename Cmp = std::less<T>> class v_bindex
    {
    public:
        using tree = bindex_tree<T, AddrT, Cmp>;
        using value_type = T;
        using comp_type = Cmp;
        using tree_type = typename tree::tree_type;
        using node_ptr = typename tree::node_ptr;
        using tree_iterator = typename tree::tree_iterator;
        using block_type = typename tree::block_type;
        using DropCallback = typename tree::DropCallback;
        using ItemCallback = std::function<void(T)>;
        using iterator = v_bindex_iterator<T, AddrT, Cmp>;
        using const_iterator = v_bindex_const_iterator<T, AddrT, Cmp>;
        using joinable_const_iterator = v_bindex_joinable_const_iterator<T, AddrT, Cmp>;
        using joinable_iterator = v_bindex_joinable_iterator<T, AddrT, Cmp>;
        using insert_iterator = bindex_insert_iterator<v_bindex>;
        using erase_iterator = bindex_erase_iterator<v_bindex>;

        // A new empty b-index; the node capacity follows the page size given, else the memspace's.
        explicit v_bindex(Memspace &memspace, std::optional<std::uint64_t> page_size = {}, DropCallback drop = {})
            : m_head(memspace), m_node_capacity(tree::nodeCapacity(page_size.value_or(memspace.getPageSize()))),
              m_drop(std::move(drop))
        {
            try {
                m_tree = tree_type(memspace);
            } catch (...) {
                m_head.destroy();
                throw;
            }
            m_head.modify()->setTreeAddress(m_tree.getAddress());
        }

        // Opens the b-index whose head is at the address: the head must be a live allocation
        // of at least 26 bytes naming a tree head of at least one node's size.
        explicit v_bindex(const mptr &ptr, std::optional<std::uint64_t> page_size = {}, DropCallback drop = {})
            : m_head(tag_verified(), ptr), m_tree(openTree(m_head)),
              m_node_capacity(tree::nodeCapacity(page_size.value_or(ptr.getPageSize()))), m_drop(std::move(drop))
        {
        }

        // A new b-index in the vector's memspace holding the vector's items; the vector stays.
        explicit v_bindex(const block_type &vector, DropCallback drop = {})
            : v_bindex(vector.getMemspace(), std::nullopt, std::move(drop))
        {
            pushBack(vector.begin(), vector.size());
        }

        // A new b-index holding [begin, end). Requires: the items ascending under Cmp.
        v_bindex(Memspace &memspace, const T *begin, const T *end, DropCallback drop = {})
            : v_bindex(memspace, std::nullopt, std::move(drop))
        {
            bulkPushBack(begin, end);
        }

        // A deep copy of the source in the target memspace: its own head (reference counter 0),
        // the same items in blocks of the same capacities, the source's node capacity and
        // callback. Whatever the items refer to is not copied.
        v_bindex(Memspace &target, const v_bindex &source)
            : m_head(target), m_tree(target, source.m_tree), m_node_capacity(source.m_node_capacity),
              m_drop(source.m_drop)
        {
            bindex_types::bindex_container &head = *m_head.modify();
            head.setSize(source.size());
            head.setTreeAddress(m_tree.getAddress());
        }

        v_bindex(const v_bindex &) = default;
        v_bindex(v_bindex &&) noexcept = default;
        v_bindex &operator=(const v_bindex &) = default;
        v_bindex &operator=(v_bindex &&) noexcept = default;

        AddrT getAddress() const { return AddrT(m_head.getAddress()); }
        Memspace &getMemspace() const { return m_head.getMemspace(); }
        std::uint64_t size() const { return m_head->getSize(); }
        bool empty() const { return nodeCount() == 0; }
        std::uint32_t getNodeCapacity() const { return m_node_capacity; }
        const tree_type &getTree() const { return m_tree; }

        // Forget the mappings, so that the next access maps the memspace's current state.
        void commit() const
        {
            m_tree.commit();
            m_head.commit();
        }
        void detach() const
        {
            m_tree.detach();
            m_head.detach();
        }

        // Frees every block, node, the tree head and the head, telling no callback; the object
        // is left with null handles, only to be dropped.
        void destroy()
        {
            m_tree.destroyHeadNode(m_tree.header());
            m_tree.destroy();
            m_head.destroy();
        }

        // Removes every item, telling the drop callback of each in ascending order; the head
        // and the tree head stay, and so does the tree's maximum node count. The tree is
        // emptied before anything is freed: a failure until then changes nothing, and one while
        // the old nodes and blocks are freed only leaves their room taken (it is not passed on).
        void clear()
        {
            // (node, block) of every node
            std::vector<std::pair<Address, Address>> nodes;
            for (tree_iterator it = m_tree.begin(), end = m_tree.end(); it != end; ++it) {
                node_ptr &node = *it;
                nodes.emplace_back(node.getAddress(), node->m_data.getBlock());
            }
            auto &container = *m_head.modify();
            if (!nodes.empty()) {
                auto &head = *m_tree.modify();
                const std::uint64_t self = m_tree.getAddress();
                head.links().setParent(0);
                head.links().setLeft(self);
                head.links().setRight(self);
                head.setCount(0);
            }
            container.setSize(0);
            try {
                for (const auto &[node, block] : nodes) {
                    if (block.isValid()) {
                        block_type(mptr(getMemspace(), block), m_drop).destroy();
                    }
                    getMemspace().free(node);
                }
            } catch (const std::exception &) {
                // the index is empty; what is left only takes room
            }
        }

        bindex_storage_size calculateStorageSize() const
        {
            bindex_storage_size result;
            result.tree_head_bytes = tree::c_node_size;
            for (tree_iterator it = m_tree.begin(), end = m_tree.end(); it != end; ++it) {
                ++result.node_count;
                result.node_bytes += tree::c_node_size;
                result.data_bytes += tree::Block::measure(tree::openBlock(*it, {}, true).getData()->m_capacity);
            }
            result.node_bytes += tree::c_node_size;
            return result;
        }

        iterator begin() { return iterator(m_tree, m_tree.begin()); }
        iterator end() { return endIterator(); }
        const_iterator begin() const { return const_iterator(m_tree, m_tree.begin()); }
        const_iterator end() const { return const_iterator(m_tree, m_tree.end()); }

        // Adds the item (equivalent items are stored again) and counts it. When the item cannot
        // be placed, the index is left as it was; a block that cannot split once the item is in
        // stays whole (a later insert splits it).
        void insert(const T &item)
        {
            TargetUndo undo;
            auto [node, block] = targetOf(item, &undo);
            bool moved = false;
            try {
                // the head, and the node of a block that moves, are writable before the item
                // goes in, so that nothing fails once it is in
                m_head.modify();
                if (block.size() >= block.capacity()) {
                    (*node).modify();
                }
                // a full block with no split point grows past the node capacity
                if (block.size() < m_node_capacity) {
                    block.insert(item, moved, m_node_capacity);
                } else {
                    block.insert(item, moved);
                }
            } catch (...) {
                undoTarget(node, undo);
                throw;
            }
            node_ptr &target = *node;
            if (moved) {
                tree::storeBlock(target, block);
            }
            addToCount(1);
            if (block.size() >= m_node_capacity) {
                try {
                    splitAfterInsert(node, block);
                } catch (const std::exception &) {
                    // the item is in and counted; the whole block is a valid state
                }
            }
        }

        // Lookups visit one node, the one with the greatest key not above the key, and search
        // its block only. K is T or a key type Cmp compares with items.

        // On a stored item equivalent to the key (the one the block's search meets), or end().
        // The block is searched in place when its pages are at hand, so a lookup maps nothing:
        // a hit there hands out an iterator that maps its node and block on its first use.
        template <typename K> iterator find(const K &key) const
        {
            visited_node node = visit(key);
            if (!node.m_address.isValid()) {
                return endIterator();
            }
            const block_probe probe = tree::probeBlock(getMemspace(), node.m_block, key);
            if (probe.m_read) {
                if (!probe.m_item) {
                    return endIterator();
                }
                return iterator(m_tree, tree_iterator(node_ptr(getMemspace(), node.m_address)),
                                block_type(mptr(getMemspace(), node.m_block), m_drop), probe.m_index);
            }
            block_type block = tree::openBlock(getMemspace(), node.m_block, m_drop);
            const auto &data = *block.getData();
            const std::uint32_t index = data.search(0, data.m_size, key);
            if (index >= data.m_size || Cmp{}(key, data.at(index))) {
                return endIterator();
            }
            return iterator(m_tree, tree_iterator(tree::algorithms::result(m_tree, node)), std::move(block),
                            data.slot(index));
        }

        // Copies the stored item equivalent to the argument over it; false when none.
        bool findOne(T &item) const
        {
            const visited_node node = visit(item);
            if (!node.m_address.isValid()) {
                return false;
            }
            const block_probe probe = tree::probeBlock(getMemspace(), node.m_block, item);
            if (!probe.m_read) {
                return tree::openBlock(getMemspace(), node.m_block).findOne(item);
            }
            if (probe.m_item) {
                item = *probe.m_item;
            }
            return probe.m_item.has_value();
        }

        // Overwrites the stored item equivalent to the new one, after copying it to old (when
        // given); nothing else changes, not even a node key. False, writing nothing, when none.
        bool updateExisting(const T &item, T *old = nullptr)
        {
            const auto node = nodeFor(item);
            return node && tree::openBlock(**node).updateExisting(item, old);
        }

        // On the greatest item not above the key in the chosen node's block, or end().
        template <typename K> iterator findLowerEqualBound(const K &key) const
        {
            auto node = nodeFor(key);
            if (!node) {
                return endIterator();
            }
            block_type block = tree::openBlock(**node, m_drop);
            const auto items = SortedArray<T, Cmp>(reinterpret_cast<const T *>(block.begin()),
                                                   reinterpret_cast<const T *>(block.end()));
            const T *found = items.join(items.end(), key, -1);
            if (found == items.end()) {
                return endIterator();
            }
            return iterator(m_tree, std::move(*node), std::move(block), reinterpret_cast<const std::uint8_t *>(found));
        }

        // Removes exactly the item the iterator stands on (its block's callback learns it),
        // frees the node when its block empties, shrinks the block of a single node, else pulls
        // the next node's block in when it fits. The iterator is spent.
        // Requires: the iterator stands on a stored item of this index.
        void erase(iterator &it)
        {
            // writable first: once the item is gone the count follows whatever the upkeep meets
            m_head.modify();
            const bool emptied = it.eraseCurrent();
            addToCount(-1);
            if (emptied) {
                freeNode(*it.m_node);
            } else if (nodeCount() == 1) {
                try {
                    if (it.m_data.m_block.compact()) {
                        tree::storeBlock(*it.m_node, it.m_data.m_block);
                    }
                } catch (const std::exception &) {
                    // the item is gone and counted; the block keeps its capacity, a valid state
                }
            } else {
                tree_iterator next = it.m_node;
                ++next;
                if (next != m_tree.end() && it.m_data.tryAppendBlock(tree::openBlock(*next, m_drop))) {
                    freeNode(*next);
                }
            }
        }

        // Adds the range's items node by node, ordered through a heap. unique: an item
        // equivalent to a stored one, or to one earlier in the range, is not added; with update
        // as well, a stored equivalent that differs in any byte is overwritten. The callback,
        // when given, learns each item added, in ascending order. Returns (items read, added).
        template <typename It>
        std::pair<std::uint32_t, std::uint32_t> bulkInsert(It begin, It end, bool unique, bool update = false,
                                                            const ItemCallback *callback = nullptr)
        {
            heap<T, Cmp> pending(16);
            std::uint32_t read = 0;
            for (; begin != end; ++begin, ++read) {
                pending.insert_grow(static_cast<T>(*begin));
            }
            std::uint32_t added = 0;
            std::vector<T> batch;
            try {
                while (!pending.empty()) {
                    added +=
                        insert_iterator(*this, pending.front()).bulkInsert(pending, unique, update, callback, batch);
                }
            } catch (...) {
                addToCount(added);
                throw;
            }
            addToCount(added);
            return {read, added};
        }

        // Removes, for each key of the range (in any order, repeats allowed), one stored item
        // equal to it when there is one, node by node; the callback learns each item removed,
        // after the block's drop callback. Returns the number removed. The key pointer only
        // names the key type.
        template <typename KeyT, typename It>
        std::uint64_t bulkErase(It begin, It end, const KeyT * = nullptr, const ItemCallback *callback = nullptr)
        {
            heap<T, Cmp> pending(16);
            for (; begin != end; ++begin) {
                pending.insert_grow(static_cast<T>(*begin));
            }
            std::uint64_t erased = 0;
            std::vector<T> keys;
            try {
                while (!pending.empty()) {
                    erase_iterator eraser(*this, pending.front());
                    if (eraser.atEnd()) {
                        pending.pop_front();
                    } else {
                        erased += eraser.bulkErase(pending, callback, keys);
                    }
                }
            } catch (...) {
                addToCount(-static_cast<std::int64_t>(erased));
                throw;
            }
            addToCount(-static_cast<std::int64_t>(erased));
            return erased;
        }

        // Removes every item the predicate accepts, block by block, then compactNodes().
        std::uint64_t bulkErase(const std::function<bool(T)> &predicate, const ItemCallback *callback = nullptr)
        {
            std::uint64_t erased = 0;
            try {
                for (erase_iterator eraser(*this, std::nullopt); !eraser.atEnd();) {
                    erased += eraser.bulkErase(predicate, callback);
                }
            } catch (...) {
                addToCount(-static_cast<std::int64_t>(erased));
                compactNodes();
                throw;
            }
            addToCount(-static_cast<std::int64_t>(erased));
            compactNodes();
            return erased;
        }

        // Frees the nodes whose blocks are empty, then, from left to right, appends each block
        // to the one before it while it fits in that block's free slots. No key changes.
        void compactNodes()
        {
            for (tree_iterator it = m_tree.begin(); it != m_tree.end();) {
                tree_iterator next = it;
                ++next;
                if (tree::openBlock(*it, {}, true).size() == 0) {
                    freeNode(*it);
                    next = reload(next);
                }
                it = next;
            }
            if (nodeCount() < 2) {
                return;
            }
            tree_iterator a = m_tree.begin();
            tree_iterator b = a;
            block_type a_block = tree::openBlock(*a, m_drop);
            for (++b; b != m_tree.end();) {
                block_type b_block = tree::openBlock(*b, m_drop);
                if (tree::appendBlock(a_block, b_block)) {
                    freeNode(*b);
                    a = reload(a);
                    b = a;
                } else {
                    a = b;
                    a_block = std::move(b_block);
                }
                ++b;
            }
        }

        // Appends [begin, end) behind the last item: fills the last block up to the node
        // capacity, then new nodes' blocks in turn; nothing is compared. An empty range changes
        // nothing. Requires: the items ascending and none below the greatest stored item.
        void bulkPushBack(const T *begin, const T *end)
        {
            pushBack(reinterpret_cast<const std::uint8_t *>(begin), static_cast<std::uint64_t>(end - begin));
        }

        // A joinable iterator over the items: forward (direction > 0) from the first item,
        // backward from the last.
        joinable_const_iterator beginJoin(std::int32_t direction) const
        {
            return joinable_const_iterator(m_tree, m_node_capacity, direction);
        }

    private:
        friend insert_iterator;
        friend erase_iterator;

        static tree_type openTree(const v_object<bindex_types::bindex_container> &head)
        {
            Memspace &memspace = head.getMemspace();
            const Address address = head->getTreeAddress();
            std::uint64_t size = 0;
            if (!address.isValid() || address == head.getAddress() || !memspace.isAddressValid(address, 0, &size) ||
                size < tree::c_node_size) {
                tree::damaged();
            }
            return tree_type(mptr(memspace, address));
        }

        iterator endIterator() const { return iterator(m_tree, m_tree.end()); }

        std::uint32_t nodeCount() const { return m_tree->getCount(); }

        void addToCount(std::int64_t delta)
        {
            if (delta != 0) {
                auto &head = *m_head.modify();
                head.setSize(head.getSize() + static_cast<std::uint64_t>(delta));
            }
        }

        static tree_iterator reload(const tree_iterator &it) { return tree_iterator(reloaded(*it)); }

        using visited_node = typename tree::visited_node;
        using block_probe = typename tree::block_probe;

        // What a lookup reads of the node it visits (nodeFor's), or address 0 for none; the
        // descent starts from the tree's own handle.
        template <typename K> visited_node visit(const K &key) const
        {
            return tree::algorithms::template lower_equal_descent<visited_node>(m_tree, key, m_tree.getComparator());
        }

        // The node a lookup visits: the first node with a key equivalent to the key, else the
        // one with the greatest key below it; none when every key is above it.
        template <typename K> std::optional<tree_iterator> nodeFor(const K &key) const
        {
            const node_ptr header = m_tree.header();
            node_ptr node = tree::algorithms::lower_equal_bound(header, key, m_tree.getComparator());
            if (same_node(node, header)) {
                return std::nullopt;
            }
            return tree_iterator(std::move(node));
        }

        // The first node, made with its block (capacity 8, sv_state 0) keyed by the item;
        // nothing stays behind when either cannot be made.
        std::pair<tree_iterator, block_type> createFirstNode(const T &key)
        {
            tree_iterator node = m_tree.insert_equal(key);
            try {
                block_type block = tree::createBlock(*node, m_drop);
                return {node, std::move(block)};
            } catch (...) {
                freeNode(*node);
                throw;
            }
        }

        // What targetOf changed, for an insert that fails after it.
        struct TargetUndo
        {
            bool m_created = false;
            std::optional<T> m_lowered_from;
        };

        // Where an inserted item goes: the lookup's node, else (the item below every key) the
        // first node with its key lowered to the item, else a new first node; undo (when given)
        // records which.
        std::pair<tree_iterator, block_type> targetOf(const T &item, TargetUndo *undo = nullptr)
        {
            if (auto node = nodeFor(item)) {
                return {*node, tree::openBlock(**node, m_drop)};
            }
            if (m_tree.empty()) {
                auto target = createFirstNode(item);
                if (undo) {
                    undo->m_created = true;
                }
                return target;
            }
            tree_iterator first = m_tree.begin();
            block_type block = tree::openBlock(*first, m_drop);
            if (undo) {
                undo->m_lowered_from = tree::keyOf(*first);
            }
            (*first).modify()->m_data.setKey(item);
            return {first, std::move(block)};
        }

        void undoTarget(tree_iterator node, const TargetUndo &undo)
        {
            if (undo.m_created) {
                freeNode(*node);
            } else if (undo.m_lowered_from) {
                (*node).modify()->m_data.setKey(*undo.m_lowered_from);
            }
        }

        bool isLast(const tree_iterator &node) const
        {
            tree_iterator next = node;
            ++next;
            return next == m_tree.end();
        }

        // A block that reached the node capacity splits behind the run of items equivalent to
        // the one at its middle (at S - 4 in the last node): the tail goes to a new node keyed
        // by its first item. Nothing splits when that run reaches the block's end.
        void splitAfterInsert(const tree_iterator &node, block_type &block)
        {
            const auto &data = *block.getData();
            const std::uint32_t size = data.m_size;
            std::uint32_t start = size / 2;
            if (size >= 5 && isLast(node)) {
                start = size - 4;
            }
            std::uint32_t cut = start + 1;
            while (cut < size && !Cmp{}(data.at(cut - 1), data.at(cut))) {
                ++cut;
            }
            if (cut >= size) {
                return;
            }
            // the node first: a split that fails leaves no items in an unlinked block
            tree_iterator created = m_tree.insert_equal(data.at(cut));
            try {
                block_type tail = block.split(block.getData()->slot(cut));
                tree::storeBlock(*created, tail);
            } catch (...) {
                freeNode(*created);
                throw;
            }
        }

        // Unlinks the node, frees its block and then the node; the handle is left null.
        void freeNode(node_ptr &node)
        {
            const Address block = node->m_data.getBlock();
            m_tree.unlink(node);
            if (block.isValid()) {
                block_type(mptr(getMemspace(), block)).destroy();
            }
            const Address address = node.getAddress();
            node = node_ptr();
            getMemspace().free(address);
        }

        // The appended items arrive as bytes, so a vector's unaligned block can be the source.
        void pushBack(const std::uint8_t *items, std::uint64_t count)
        {
            if (count == 0) {
                return;
            }
            // the head writable first, so that the count of the items appended cannot fail at a mapping
            m_head.modify();
            auto [node, block] = m_tree.empty() ? createFirstNode(block_type::itemAt(items)) : lastNode();
            // a capacity of 0 (a page of 12 bytes or less) still takes one item per block
            const std::uint32_t capacity = std::max<std::uint32_t>(m_node_capacity, 1);
            std::uint32_t appended = 0;
            try {
                for (;;) {
                    const std::int64_t room = std::int64_t(capacity) - std::int64_t(block.size());
                    const std::uint64_t k = room >= 1 ? std::min<std::uint64_t>(std::uint64_t(room), count) : 0;
                    if (k > 0) {
                        const bool moved = block.growVector(block.size() + k, capacity);
                        auto &data = *block.modify();
                        std::memcpy(data.slot(data.m_size), items, k * sizeof(T));
                        data.m_size += static_cast<std::uint32_t>(k);
                        appended += static_cast<std::uint32_t>(k);
                        items += k * sizeof(T);
                        count -= k;
                        if (moved) {
                            tree::storeBlock(*node, block);
                        }
                    }
                    if (count == 0) {
                        break;
                    }
                    node = m_tree.insert_equal(block_type::itemAt(items));
                    block = tree::createBlock(*node, m_drop);
                }
            } catch (...) {
                addToCount(appended);
                throw;
            }
            addToCount(appended);
        }

        std::pair<tree_iterator, block_type> lastNode()
        {
            tree_iterator last = m_tree.end();
            --last;
            return {last, tree::openBlock(*last, m_drop)};
        }

        v_object<bindex_types::bindex_container> m_head;
        tree_type m_tree;
        std::uint32_t m_node_capacity = 0;
        DropCallback m_drop;
    };

}
