// SGB_LookupTreeBase<TypesT>: a sorted-group tree built for lookups, with its access type
// and the sort threshold (3): on a read-write tree, every lookup counts against the node it
// lands in, and the third one since the node last changed sorts it; a read-only tree never
// writes a node.
// SGB_CompressedLookupTree<TypesT>: the tree of the page indexes. Each node keeps its items
// compressed against its block header (the high part all its items share), as a heap or, once
// sorted, as an ascending run searched by bisection. An item that does not share the high part
// of the node it belongs after starts a node of its own; a full node splits at its middle item.
// Items are never removed and nodes never merged or freed.
// Not thread-safe, lookups included (they write on a read-write tree): one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <core/collections/SGB_Tree/SGB_TreeBase.hpp>
#include <core/collections/SGB_Tree/sgb_compressed_lookup_types.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>

namespace hvk
{

    template <typename TypesT> class SGB_LookupTreeBase : public SGB_TreeBase<TypesT>
    {
        using base = SGB_TreeBase<TypesT>;

    public:
        using typename base::comp_t;
        using typename base::node_ptr;

        SGB_LookupTreeBase(Memspace &memspace, std::uint64_t node_size, AccessType access_type,
                           const comp_t &comp = comp_t())
            : base(memspace, node_size, comp), m_access_type(access_type)
        {
        }
        SGB_LookupTreeBase(const mptr &ptr, std::uint64_t node_size, AccessType access_type,
                           const comp_t &comp = comp_t())
            : base(ptr, node_size, comp), m_access_type(access_type)
        {
        }

        AccessType getAccessType() const { return m_access_type; }
        std::uint32_t getSortThreshold() const { return m_sort_threshold; }

    protected:
        // Counts a lookup that landed in the node (read-write trees only).
        void onNodeLookup(node_ptr &node)
        {
            if (m_access_type != AccessType::READ_WRITE || base::nodeOf(node).isSorted()) {
                return;
            }
            base::modifyNode(node).onLookup(this->m_heap_comp, static_cast<std::uint16_t>(m_sort_threshold));
        }

        std::uint32_t m_sort_threshold = 3;
        AccessType m_access_type;
    };

    template <typename TypesT> class SGB_CompressedLookupTree : public SGB_LookupTreeBase<TypesT>
    {
        using base = SGB_LookupTreeBase<TypesT>;
        using tree_base = SGB_TreeBase<TypesT>;

    public:
        using typename base::node_ptr;
        using typename tree_base::item_t;
        using typename tree_base::node_t;
        using typename tree_base::tree_iterator;
        using compressed_t = typename TypesT::compressed_t;

        // A compressed item inside its node (null: none) and the node's handle.
        struct ConstItemIterator
        {
            const compressed_t *m_item = nullptr;
            node_ptr m_node;

            bool isNull() const { return m_item == nullptr; }
            item_t uncompressed() const { return tree_base::nodeOf(m_node).uncompress(*m_item); }
        };

        // Every item in ascending order, uncompressed.
        class uncompressed_const_iterator
        {
        public:
            uncompressed_const_iterator(tree_iterator node, tree_iterator end, const typename tree_base::heap_comp_t &comp)
                : m_node(std::move(node)), m_end(std::move(end)), m_comp(comp)
            {
                load();
            }

            bool is_end() const { return m_node == m_end; }
            const item_t &operator*() const { return m_item; }
            const item_t *operator->() const { return &m_item; }
            uncompressed_const_iterator &operator++()
            {
                const node_t &node = tree_base::nodeOf(*m_node);
                if (node.isSorted()) {
                    ++m_position;
                    if (m_position < node.size()) {
                        m_item = node.uncompress(node.at(m_position));
                        return *this;
                    }
                } else {
                    ++m_sorted;
                    if (!m_sorted.is_end()) {
                        m_item = node.uncompress(*m_sorted);
                        return *this;
                    }
                }
                ++m_node;
                load();
                return *this;
            }

        private:
            void load()
            {
                if (is_end()) {
                    return;
                }
                const node_t &node = tree_base::nodeOf(*m_node);
                m_position = 0;
                if (!node.isSorted()) {
                    m_sorted = node.cbegin_sorted(m_comp);
                    m_item = node.uncompress(*m_sorted);
                } else {
                    m_item = node.uncompress(node.at(0));
                }
            }

            tree_iterator m_node;
            tree_iterator m_end;
            typename tree_base::heap_comp_t m_comp;
            typename node_t::const_sorting_iterator m_sorted;
            std::size_t m_position = 0;
            item_t m_item{};
        };

        using base::base;

        // Adds the item; an equal item already present is not looked for. An item that cannot
        // be stored (or a failed allocation) leaves the count as it was.
        void insert(const item_t &item)
        {
            this->addItems(1);
            try {
                if (this->empty()) {
                    this->createHeadNode(item, this->m_heap_comp);
                    return;
                }
                tree_iterator node = this->lowerNode(item);
                if (node == this->m_tree.end()) {
                    node = this->m_tree.begin();
                }
                insert_into(node, 0, item);
            } catch (...) {
                this->addItems(-1);
                throw;
            }
        }

        // The greatest item not above the key.
        template <typename KeyT> std::optional<item_t> lower_equal_bound(const KeyT &key)
        {
            const tree_iterator node = this->lowerNode(key);
            if (node == this->m_tree.end()) {
                return std::nullopt;
            }
            if (tree_base::nodeOf(*node).size() == 0) {
                THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << (*node).getAddress();
            }
            tree_iterator at = node;
            const compressed_t *found = findIn(at, key);
            return tree_base::nodeOf(*at).uncompress(*found);
        }

        // The smallest item not below the key.
        template <typename KeyT> std::optional<item_t> upper_equal_bound(const KeyT &key)
        {
            if (this->empty()) {
                return std::nullopt;
            }
            tree_iterator node = this->lowerNode(key);
            if (node == this->m_tree.end()) {
                const node_t &first = tree_base::nodeOf(*this->m_tree.begin());
                return first.uncompress(first.at(0));
            }
            this->onNodeLookup(*node);
            const node_t &found_node = tree_base::nodeOf(*node);
            if (found_node.header().canFit(key)) {
                const auto *found =
                    found_node.upper_equal_bound(found_node.header().compress(key), this->m_heap_comp.itemComp());
                if (found) {
                    return found_node.uncompress(*found);
                }
            }
            ++node;
            if (node == this->m_tree.end()) {
                return std::nullopt;
            }
            const node_t &next = tree_base::nodeOf(*node);
            return next.uncompress(next.at(0));
        }

        // The greatest item not above the key, in place in its node; null when none.
        template <typename KeyT> ConstItemIterator findLower(const KeyT &key)
        {
            tree_iterator node = this->lowerNode(key);
            if (node == this->m_tree.end()) {
                return {};
            }
            const compressed_t *found = findIn(node, key);
            return {found, *node};
        }

        // As findLower, leaving node on the item's node, so that the caller can change the item
        // through that node's handle; null when no node qualifies.
        template <typename KeyT> const compressed_t *lower_equal_bound(const KeyT &key, tree_iterator &node)
        {
            node = this->lowerNode(key);
            if (node == this->m_tree.end()) {
                return nullptr;
            }
            return findIn(node, key);
        }

        uncompressed_const_iterator cbegin() const
        {
            return uncompressed_const_iterator(this->m_tree.begin(), this->m_tree.end(), this->m_heap_comp);
        }

    private:
        // The lookup's count, then the greatest item not above the key in the node: found by
        // the node search when the key shares the node's high part, else the node's largest.
        template <typename KeyT> const compressed_t *findIn(tree_iterator &node, const KeyT &key)
        {
            this->onNodeLookup(*node);
            const node_t &found = tree_base::nodeOf(*node);
            if (found.header().canFit(key)) {
                return found.lower_equal_bound(found.header().compress(key), this->m_heap_comp.itemComp());
            }
            return &found.largest(this->m_heap_comp);
        }

        void insert_into(tree_iterator node, std::uint64_t depth, const item_t &item)
        {
            const node_t &current = tree_base::nodeOf(*node);
            const bool fits = current.header().canFit(item);
            if (current.isFull() || (depth <= 1 && current.size() > 2 && !fits)) {
                node_t &full = tree_base::modifyNode(*node);
                const std::size_t middle = full.find_middle(this->m_heap_comp);
                const item_t middle_item = full.uncompress(full.at(middle));
                tree_iterator created = this->createNode(middle_item, this->m_heap_comp);
                node_t &old_node = tree_base::modifyNode(*node);
                old_node.rebalance_at(middle, tree_base::modifyNode(*created), this->m_heap_comp);
                if (!this->comp()(item, middle_item)) {
                    insert_into(created, depth + 1, item);
                    return;
                }
            }
            node_t &target = tree_base::modifyNode(*node);
            if (target.header().canFit(item)) {
                target.append(target.header().compress(item), this->m_heap_comp);
                return;
            }
            this->createNode(item, this->m_heap_comp);
        }

        const typename tree_base::comp_t &comp() const { return this->m_tree.getComparator().item_comp(); }
    };

}
