// SGB_Tree<TypesT>: the persistent ordered collection of fixed-size items on which the
// allocators keep their bookkeeping: a scapegoat tree of page-size nodes, each holding many
// items as a heap (o_sgb_tree_node), the first node inside the head's page. An item goes to
// the last node whose key is not above it; a full node splits off its upper part into a new
// node; searches descend by node key and scan one node; a node leaves the tree only when its
// last item goes, nodes are never merged.
// Item iterators are {item pointer inside a mapped node, node handle}: valid while the node's
// mapping is and until the node changes, never across a commit or detach of the memspace.
// Walks: cbegin (every item in ascending order, each node sorted from a copy as it is
// reached), rbegin_unsorted (nodes last to first, each from its last slot) and upper_slice
// (from an item: the rest of its node in slot order, then the following nodes).
// emplace and erase map the node and the head for writing before they change either, so that
// a mapping that fails leaves the tree as it was; a split links its new node before it moves
// any item.
// Not thread-safe: one thread at a time under the owner's locks.
// Invariant: every item of a node is not less than the node's key and not greater than the
// next node's key.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <core/collections/SGB_Tree/SGB_TreeBase.hpp>
#include <core/collections/SGB_Tree/sgb_types.hpp>

namespace hvk
{

    template <typename TypesT> class SGB_Tree : public SGB_TreeBase<TypesT>
    {
        using base = SGB_TreeBase<TypesT>;

    public:
        using typename base::comp_t;
        using typename base::item_t;
        using typename base::node_ptr;
        using typename base::node_t;
        using typename base::tree_iterator;
        using equal_t = typename TypesT::equal_t;

        // An item of a node mapped for reading (null item: none), with the node's handle.
        struct ConstItemIterator
        {
            const item_t *m_item = nullptr;
            node_ptr m_node;

            bool isNull() const { return m_item == nullptr; }
            const item_t &operator*() const { return *m_item; }
            const item_t *operator->() const { return m_item; }
        };

        // An item of a node mapped for writing.
        struct ItemIterator
        {
            item_t *m_item = nullptr;
            node_ptr m_node;

            bool isNull() const { return m_item == nullptr; }
            item_t &operator*() const { return *m_item; }
            item_t *operator->() const { return m_item; }
            operator ConstItemIterator() const { return {m_item, m_node}; }
        };

        // Predecessor, match, successor.
        using Window = std::array<ConstItemIterator, 3>;

        // Ascending walk over every item.
        class const_iterator
        {
        public:
            const_iterator() = default;
            const_iterator(tree_iterator node, tree_iterator end, const typename base::heap_comp_t &comp)
                : m_node(std::move(node)), m_end(std::move(end)), m_comp(comp)
            {
                load();
            }

            bool is_end() const { return m_node == m_end; }
            const item_t &operator*() const { return *m_sorted; }
            const item_t *operator->() const { return &*m_sorted; }
            const_iterator &operator++()
            {
                ++m_sorted;
                if (m_sorted.is_end()) {
                    ++m_node;
                    load();
                }
                return *this;
            }

        private:
            void load()
            {
                if (!is_end()) {
                    m_sorted = base::nodeOf(*m_node).cbegin_sorted(m_comp);
                }
            }

            tree_iterator m_node;
            tree_iterator m_end;
            typename node_t::const_sorting_iterator m_sorted;
            typename base::heap_comp_t m_comp;
        };

        // A walk over nodes in tree order (forward) or reverse tree order, each node's items in
        // slot order (forward) or reverse slot order.
        class unsorted_const_iterator
        {
        public:
            unsorted_const_iterator() = default;

            // On the first slot (forward) or the last slot (reverse) of the node the step from
            // the given node reaches; ended when there is none.
            unsorted_const_iterator(const SGB_Tree &tree, tree_iterator node, bool reverse)
                : m_tree(&tree), m_node(std::move(node)), m_reverse(reverse)
            {
                if (!step()) {
                    m_ended = true;
                } else if (m_reverse) {
                    --m_item;
                }
            }

            // On the given item; ended at once when it is null.
            unsorted_const_iterator(const SGB_Tree &tree, const ConstItemIterator &at, bool reverse)
                : m_tree(&tree), m_node(at.m_node), m_item(at.m_item), m_reverse(reverse), m_ended(at.isNull())
            {
                if (!m_ended) {
                    const node_t &node = base::nodeOf(*m_node);
                    m_stop = m_reverse ? node.begin() : node.end();
                }
            }

            bool is_end() const { return m_ended; }
            const item_t &operator*() const { return *m_item; }
            const item_t *operator->() const { return m_item; }
            ConstItemIterator get() const { return {m_item, *m_node}; }

            unsorted_const_iterator &operator++()
            {
                if (!m_reverse) {
                    ++m_item;
                }
                if (m_item == m_stop && !step()) {
                    m_ended = true;
                    return *this;
                }
                if (m_reverse) {
                    --m_item;
                }
                return *this;
            }

        private:
            friend class SGB_Tree;

            // Moves to the next node to visit: on its slot 0 going forward, past its last slot
            // going backward; false when there is none.
            bool step()
            {
                if (m_reverse) {
                    if (m_tree->isFirst(m_node)) {
                        return false;
                    }
                    --m_node;
                } else {
                    ++m_node;
                    if (m_node == m_tree->m_tree.end()) {
                        return false;
                    }
                }
                const node_t &node = base::nodeOf(*m_node);
                m_item = m_reverse ? node.end() : node.begin();
                m_stop = m_reverse ? node.begin() : node.end();
                return true;
            }

            const SGB_Tree *m_tree = nullptr;
            tree_iterator m_node;
            const item_t *m_item = nullptr;
            const item_t *m_stop = nullptr;
            bool m_reverse = false;
            bool m_ended = false;
        };

        using base::base;

        // Inserts the item built from the arguments; equal items are kept, each once more. The
        // node and the head are mapped for writing before either changes, so that a failed
        // mapping leaves the tree as it was.
        template <typename... Args> ItemIterator emplace(const Args &...args)
        {
            if (this->empty()) {
                return emplace_to_empty(args...);
            }
            const item_t item(args...);
            tree_iterator target = this->lowerNode(item);
            if (target == this->m_tree.end()) {
                target = this->m_tree.begin();
            }
            node_ptr &node = *target;
            node_t &old_node = base::modifyNode(node);
            this->m_tree.modify();
            if (!old_node.isFull()) {
                this->addItems(1);
                return {old_node.append(this->m_heap_comp, item), node};
            }
            // split: the largest item starts a new node, which takes the upper part
            const std::size_t max_slot = old_node.indexOf(old_node.find_max(this->m_heap_comp));
            const item_t max_item = old_node.items()[max_slot];
            tree_iterator created = this->createNode(max_item, this->m_heap_comp);
            node_ptr &fresh = *created;
            this->addItems(1);
            old_node.erase_at(max_slot, this->m_heap_comp);
            node_t &new_node = base::modifyNode(fresh);
            old_node.rebalance(new_node, this->m_heap_comp);
            if (!this->m_heap_comp.itemComp()(item, new_node.get_key())) {
                return {new_node.append(this->m_heap_comp, item), fresh};
            }
            return {old_node.append(this->m_heap_comp, item), node};
        }

        // The first item of a tree without nodes, in the node built inside the head block.
        template <typename... Args> ItemIterator emplace_to_empty(const Args &...args)
        {
            const item_t item(args...);
            tree_iterator created = this->createHeadNode(item, this->m_heap_comp);
            this->addItems(1);
            node_ptr &node = *created;
            return {base::modifyNode(node).items(), node};
        }

        // An item equal to the key under the item equality, searched in the one node the key
        // selects; a null item (with that node, when there is one) otherwise.
        template <typename KeyT> ConstItemIterator find_equal(const KeyT &key) const
        {
            tree_iterator it = this->lowerNode(key);
            if (it == this->m_tree.end()) {
                return {};
            }
            // braced initialisers run in order: the node is read before its handle moves
            return {base::nodeOf(*it).find_equal(key), std::move(*it)};
        }

        // The greatest item not greater than the key, or null.
        template <typename KeyT> ConstItemIterator lower_equal_bound(const KeyT &key) const
        {
            tree_iterator it = this->lowerNode(key);
            if (it == this->m_tree.end()) {
                return {};
            }
            return {base::nodeOf(*it).lower_equal_bound(key, this->m_heap_comp), std::move(*it)};
        }

        // The smallest item not less than the key, or null.
        template <typename KeyT> ConstItemIterator upper_equal_bound(const KeyT &key) const
        {
            if (this->empty()) {
                return {};
            }
            const tree_iterator end = this->m_tree.end();
            const tree_iterator upper = this->upperNode(key);
            if (upper != end && (base::nodeOf(*upper).keyEqual(key, this->m_heap_comp) || this->isFirst(upper))) {
                return {base::nodeOf(*upper).items(), *upper};
            }
            tree_iterator prev = upper;
            --prev;
            const item_t *found = base::nodeOf(*prev).upper_equal_bound(key, this->m_heap_comp);
            if (found) {
                return {found, *prev};
            }
            if (upper == end) {
                return {};
            }
            return {base::nodeOf(*upper).items(), *upper};
        }

        // Fills the window with the greatest item not greater than the key (the match), the
        // greatest other item not greater than it and the smallest item greater than the key;
        // false (all null) when every item is greater.
        template <typename KeyT> bool lower_equal_window(const KeyT &key, Window &window) const
        {
            window = Window();
            const tree_iterator it = this->lowerNode(key);
            if (it == this->m_tree.end()) {
                return false;
            }
            const comp_t &less = this->m_heap_comp.itemComp();
            const node_t &node = base::nodeOf(*it);
            const item_t *pred = nullptr;
            const item_t *match = nullptr;
            const item_t *succ = nullptr;
            for (const item_t *item = node.begin(); item != node.end(); ++item) {
                if (less(key, *item)) {
                    if (!succ || less(*item, *succ)) {
                        succ = item;
                    }
                } else if (!match || less(*match, *item)) {
                    if (match && (!pred || less(*pred, *match))) {
                        pred = match;
                    }
                    match = item;
                } else if (!pred || less(*pred, *item)) {
                    pred = item;
                }
            }
            window[1] = {match, *it};
            if (pred) {
                window[0] = {pred, *it};
            } else if (!this->isFirst(it)) {
                tree_iterator prev = it;
                --prev;
                window[0] = {base::nodeOf(*prev).find_max(this->m_heap_comp), *prev};
            }
            if (succ) {
                window[2] = {succ, *it};
            } else if (!this->isLast(it)) {
                tree_iterator next = it;
                ++next;
                window[2] = {base::nodeOf(*next).items(), *next};
            }
            return true;
        }

        // The window's match writable; window members in the match's node follow the new mapping.
        item_t *modify(Window &window) const
        {
            ConstItemIterator &match = window[1];
            const std::size_t slot = base::nodeOf(match.m_node).indexOf(match.m_item);
            std::size_t slots[3] = {0, slot, 0};
            bool same[3] = {false, true, false};
            for (int i : {0, 2}) {
                if (!window[i].isNull() && same_node(window[i].m_node, match.m_node)) {
                    same[i] = true;
                    slots[i] = base::nodeOf(window[i].m_node).indexOf(window[i].m_item);
                }
            }
            node_t &node = base::modifyNode(match.m_node);
            for (int i : {0, 1, 2}) {
                if (same[i]) {
                    window[i] = {node.items() + slots[i], match.m_node};
                }
            }
            return node.items() + slot;
        }

        // A largest item (of the last node), or null.
        ConstItemIterator find_max() const
        {
            if (this->empty()) {
                return {};
            }
            tree_iterator last = this->m_tree.end();
            --last;
            return {base::nodeOf(*last).find_max(this->m_heap_comp), *last};
        }

        // Removes the item; a node that loses its last item leaves the tree and is freed, and
        // the iterator's node handle is then emptied. The node and the head are mapped for
        // writing before either changes. Requires: an iterator on an item.
        void erase(ConstItemIterator &it)
        {
            if (base::nodeOf(it.m_node).size() == 1) {
                it.m_item = nullptr;
                this->dropNode(it.m_node);
                return;
            }
            const std::size_t slot = base::nodeOf(it.m_node).indexOf(it.m_item);
            node_t &node = base::modifyNode(it.m_node);
            this->addItems(-1);
            node.erase_at(slot, this->m_heap_comp);
        }
        void erase(ConstItemIterator &&it) { erase(it); }

        // Removes the walk's current item; when its node goes, the walk is ended. Nothing more
        // is read from the walk afterwards.
        void erase(unsorted_const_iterator &it)
        {
            ConstItemIterator at{it.m_item, *it.m_node};
            erase(at);
            if (at.m_node.isNull()) {
                it.m_item = nullptr;
                it.m_ended = true;
            }
        }

        // Removes the first item equal to the key in the node the key selects: {removed, the
        // node's handle while it still holds items}.
        template <typename KeyT> std::pair<bool, node_ptr> erase_equal(const KeyT &key)
        {
            ConstItemIterator found = find_equal(key);
            if (found.isNull()) {
                return {false, node_ptr()};
            }
            erase(found);
            return {true, std::move(found.m_node)};
        }

        const_iterator cbegin() const { return const_iterator(this->m_tree.begin(), this->m_tree.end(), this->m_heap_comp); }

        unsorted_const_iterator rbegin_unsorted() const { return unsorted_const_iterator(*this, this->m_tree.end(), true); }

        // From the item on, forward; ended at once for a null item.
        unsorted_const_iterator upper_slice(const ConstItemIterator &at) const
        {
            return unsorted_const_iterator(*this, at, false);
        }
    };

}
