// bindex_erase_iterator<IndexT>: the node visits of v_bindex::bulkErase.
// Key form: made on the smallest pending key, it stands on the node that would hold it (past any
// following nodes with the same key), with the next node's key as its limit, or at the end when
// the key is below every node. One visit takes at most as many pending keys below the limit as
// the block holds items, removes one stored item equal to each in one ascending pass, then
// tidies the node: raises its key to the new first item and pulls the next block in when it
// fits, or frees the node when its block emptied; a lone remaining node's block is shrunk.
// Predicate form: made without a key on the first node, each visit filters one block, raises
// the node's key and moves on; emptied blocks wait for v_bindex::compactNodes.
// When a callback or the predicate throws, the block is closed up, the node tidied and the
// items removed so far subtracted from the index's count before the exception passes on.
// Works on a v_bindex it does not own; not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/bindex_visit.hpp>
#include <core/collections/b_index/heap.hpp>

namespace hvk
{

    template <typename IndexT> class bindex_erase_iterator : bindex_visit<IndexT>
    {
        using visit = bindex_visit<IndexT>;
        using typename visit::block_type;
        using typename visit::Cmp;
        using typename visit::ItemCallback;
        using typename visit::T;
        using typename visit::tree;
        using typename visit::tree_iterator;
        using visit::keyOf;
        using visit::less;
        using visit::nextOf;

    public:
        bindex_erase_iterator(IndexT &index, const std::optional<T> &key) : m_index(index)
        {
            if (key) {
                auto node = index.nodeFor(*key);
                if (!node) {
                    return;
                }
                m_node = visit::pastEqualKeys(*node, end());
            } else {
                m_node = index.m_tree.begin();
                if (m_node == end()) {
                    return;
                }
            }
            m_at_end = false;
            m_next = nextOf(m_node);
            if (m_next != end()) {
                m_limit = keyOf(m_next);
            }
            m_block = tree::openBlock(*m_node, index.m_drop, !key);
        }

        bool atEnd() const { return m_at_end; }

        // One node visit of the key form; returns the number removed. keys is the caller's room
        // for the keys taken, reused from visit to visit.
        std::uint64_t bulkErase(heap<T, Cmp> &pending, const ItemCallback *callback, std::vector<T> &keys)
        {
            std::uint64_t n = std::min<std::uint64_t>(m_block.size(), pending.size());
            keys.clear();
            for (; n > 0; --n) {
                const T key = pending.front();
                if (m_limit && !less(key, *m_limit)) {
                    break;
                }
                keys.push_back(key);
                pending.pop_front();
            }
            const std::uint64_t before = m_block.size();
            bool moved = false;
            std::uint64_t removed = 0;
            try {
                removed = m_block.bulkEraseSorted(keys.begin(), keys.end(), moved, callback);
            } catch (...) {
                tidy(false, false);
                m_index.addToCount(-static_cast<std::int64_t>(before - m_block.size()));
                throw;
            }
            tidy(moved, true);
            return removed;
        }

        // One node visit of the predicate form; moves on to the next node. Returns the number
        // removed.
        std::uint64_t bulkErase(const std::function<bool(T)> &predicate, const ItemCallback *callback)
        {
            const std::uint64_t before = m_block.size();
            bool moved = false;
            std::uint64_t removed = 0;
            try {
                removed = m_block.bulkErase(predicate, moved, callback);
            } catch (...) {
                raiseKey();
                m_index.addToCount(-static_cast<std::int64_t>(before - m_block.size()));
                throw;
            }
            if (moved) {
                tree::storeBlock(*m_node, m_block);
            }
            raiseKey();
            m_node = m_next;
            if (m_node == end()) {
                m_at_end = true;
            } else {
                m_next = nextOf(m_node);
                m_block = tree::openBlock(*m_node, m_index.m_drop, true);
            }
            return removed;
        }

    private:
        tree_iterator end() const { return m_index.m_tree.end(); }

        void raiseKey()
        {
            if (m_block.size() != 0) {
                const T first = block_type::itemAt(m_block.begin());
                if (less(keyOf(m_node), first)) {
                    (*m_node).modify()->m_data.setKey(first);
                }
            }
        }

        // After the key form's block pass: the new block address, the raised key and the merge
        // with the next node (when merging), or the emptied node freed; then a lone node's
        // block shrunk.
        void tidy(bool moved, bool merge)
        {
            if (moved) {
                tree::storeBlock(*m_node, m_block);
            }
            if (m_block.size() != 0) {
                raiseKey();
                if (merge && m_limit && tree::appendBlock(m_block, tree::openBlock(*m_next, m_index.m_drop))) {
                    m_index.freeNode(*m_next);
                }
            } else {
                m_index.freeNode(*m_node);
                if (m_index.nodeCount() == 1) {
                    m_node = m_index.m_tree.begin();
                    m_block = tree::openBlock(*m_node, m_index.m_drop);
                }
            }
            if (merge && m_index.nodeCount() == 1 && m_block.compact()) {
                tree::storeBlock(*m_node, m_block);
            }
        }

        IndexT &m_index;
        bool m_at_end = true;
        tree_iterator m_node;
        tree_iterator m_next;
        std::optional<T> m_limit;
        block_type m_block;
    };

}
