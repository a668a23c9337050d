// bindex_insert_iterator<IndexT>: one node visit of v_bindex::bulkInsert. Made on the smallest
// pending item, it stands on the node that takes it (creating the first node, or lowering the
// first key, for an item below every key) and past any following nodes with the same key, with
// the next node's key as its limit; bulkInsert then takes from the heap every pending item
// below the limit that fits the block and merges them in one step. A block that is full when
// items are pending is split first, in front of a run of equivalent items (keeping 4 items
// back in the last node); a block with no such cut takes the next item past the capacity.
// So each call merges at most once and leaves the remaining items to the next inserter.
// Lives for one call on a v_bindex it does not own; writes go to the index's records only.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/b_index/bindex_visit.hpp>
#include <core/collections/b_index/heap.hpp>

namespace hvk
{

    template <typename IndexT> class bindex_insert_iterator : bindex_visit<IndexT>
    {
        using visit = bindex_visit<IndexT>;
        using typename visit::block_type;
        using typename visit::Cmp;
        using typename visit::ItemCallback;
        using typename visit::T;
        using typename visit::tree;
        using typename visit::tree_iterator;
        using visit::less;

    public:
        bindex_insert_iterator(IndexT &index, const T &item) : m_index(index)
        {
            auto [node, block] = index.targetOf(item);
            m_node = visit::pastEqualKeys(node, index.m_tree.end());
            m_block = m_node == node ? std::move(block) : tree::openBlock(*m_node, index.m_drop);
            const tree_iterator next = visit::nextOf(m_node);
            if (next != index.m_tree.end()) {
                m_limit = visit::keyOf(next);
            }
        }

        // Merges the pending items that belong to this node (or to nodes its splits make);
        // returns the number added. batch is the caller's room for the gathered items, reused
        // from visit to visit. When the callback throws, the items gathered before it are
        // merged and counted before the exception passes on.
        std::uint32_t bulkInsert(heap<T, Cmp> &pending, bool unique, bool update, const ItemCallback *callback,
                                 std::vector<T> &batch)
        {
            const std::uint32_t capacity = m_index.m_node_capacity;
            bool overfill = false;
            batch.clear();
            for (;;) {
                const bool began_overfilled = overfill;
                const std::int64_t room = std::int64_t(capacity) - std::int64_t(m_block.size());
                std::int64_t quota = std::min<std::int64_t>(room, static_cast<std::int64_t>(pending.size()));
                try {
                    while (!pending.empty() && (quota > 0 || overfill)) {
                        const T item = pending.front();
                        if (m_limit && !less(item, *m_limit)) {
                            break;
                        }
                        if (unique && present(item, update)) {
                            pending.pop_front_all();
                            continue;
                        }
                        if (callback) {
                            (*callback)(item);
                        }
                        batch.push_back(item);
                        if (unique) {
                            pending.pop_front_all();
                        } else {
                            pending.pop_front();
                        }
                        --quota;
                        overfill = false;
                    }
                } catch (...) {
                    merge(batch, began_overfilled);
                    m_index.addToCount(static_cast<std::int64_t>(batch.size()));
                    throw;
                }
                if (!batch.empty()) {
                    merge(batch, began_overfilled);
                    return static_cast<std::uint32_t>(batch.size());
                }
                // a pass that began overfilled and found every item present ends the visit,
                // else the same failed split would repeat
                if (pending.empty() || began_overfilled || m_block.size() < capacity) {
                    return 0;
                }
                split(pending, overfill);
            }
        }

    private:
        // Whether the block holds an item equivalent to the item; with update, one that
        // differs in any byte is overwritten.
        bool present(const T &item, bool update)
        {
            const auto &data = *m_block.getData();
            const std::uint32_t index = data.search(0, data.m_size, item);
            if (index == data.m_size || less(item, data.at(index))) {
                return false;
            }
            if (update && std::memcmp(data.slot(index), &item, sizeof(T)) != 0) {
                tree::Block::store(m_block.modify()->slot(index), item);
            }
            return true;
        }

        // The batch (ascending) merged largest first; capped at the node capacity unless the
        // pass began overfilled.
        void merge(const std::vector<T> &batch, bool uncapped)
        {
            if (batch.empty()) {
                return;
            }
            // the head writable before the items go in, so that their count cannot fail at a mapping
            m_index.m_head.modify();
            std::optional<std::uint32_t> cap;
            if (!uncapped) {
                cap = m_index.m_node_capacity;
            }
            if (m_block.bulkInsertReverseSorted(batch.rbegin(), batch.size(), cap)) {
                tree::storeBlock(*m_node, m_block);
            }
        }

        bool isLast() const { return visit::nextOf(m_node) == m_index.m_tree.end(); }

        // Splits the full block in front of the run of equivalent items that reaches the start
        // point (S / 2, or S - 4 in the last node of 5 or more items) from below; with no such
        // cut, sets overfill. The inserter stays when the next pending item lies below the new
        // node's key (which becomes its limit), else moves to the new node.
        void split(const heap<T, Cmp> &pending, bool &overfill)
        {
            const auto &data = *m_block.getData();
            const std::uint32_t size = data.m_size;
            std::uint32_t cut = size / 2;
            if (size >= 5 && isLast()) {
                cut = size - 4;
            }
            while (cut > 0 && !less(data.at(cut - 1), data.at(cut))) {
                --cut;
            }
            if (cut == 0) {
                overfill = true;
                return;
            }
            block_type tail = m_block.split(data.slot(cut));
            const T key = block_type::itemAt(tail.begin());
            tree_iterator created = m_index.m_tree.insert_equal(key);
            tree::storeBlock(*created, tail);
            // the insertion may have relinked the nodes this inserter holds
            if (less(pending.front(), key)) {
                m_node = IndexT::reload(m_node);
                m_limit = key;
            } else {
                m_node = IndexT::reload(created);
                m_block = std::move(tail);
            }
        }

        IndexT &m_index;
        tree_iterator m_node;
        std::optional<T> m_limit;
        block_type m_block;
    };

}
