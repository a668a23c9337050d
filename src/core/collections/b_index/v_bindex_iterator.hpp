// v_bindex_iterator<T, AddrT, Cmp>: a position in a b-index: one stored item, or the end. It
// walks the items in ascending order, inside one node's data block by moving a byte pointer and
// from block to block by one in-order step of the node tree. It is a plain value holding a
// handle on its node and one on the node's block (with a drop callback), the addresses of the
// tree's first node and head as they were when it was made, and no pointer to the v_bindex;
// while it stands on an item it keeps that block and node mapped.
// v_bindex_const_iterator is the same type for const access.
// The end position stands both behind the last item and before the first: stepping back from
// the first item gives it, stepping back from it gives the last item.
// Items lie unaligned in their blocks, so * returns a copy and modifyItem a byte pointer.
// A position is good only while the index does not change; v_bindex::erase spends it.
// Not thread-safe: one thread at a time; copies share mappings only.
// Invariant (on an item): the block is the node's, mapped, and the item pointer lies on one of
// its items in that mapping; at the end the node is the tree head and the block handle is null.
#pragma once

#include <cstdint>

#include <core/collections/b_index/bindex_types.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    template <typename T, typename AddrT, typename Cmp> class v_bindex;

    template <typename T, typename AddrT, typename Cmp> class v_bindex_iterator
    {
        using tree = bindex_tree<T, AddrT, Cmp>;

    public:
        using value_type = T;
        using tree_type = typename tree::tree_type;
        using tree_iterator = typename tree::tree_iterator;
        using node_ptr = typename tree::node_ptr;
        using block_type = typename tree::block_type;

        // The block of the current node and the current item in its mapping.
        class DataIterator
        {
        public:
            DataIterator() = default;
            DataIterator(block_type &&block, const std::uint8_t *item) : m_block(std::move(block)), m_item(item) {}
            // Pending: on the item at the index of a block not mapped yet.
            DataIterator(block_type &&block, std::uint32_t index)
                : m_block(std::move(block)), m_index(index), m_pending(true)
            {
            }

            // Maps a pending block (its header checked against its allocation, the index against
            // its size: BadAddressException "Invalid address access") and places the item.
            void settle()
            {
                if (m_pending) {
                    if (m_index >= m_block.size()) {
                        tree::damaged();
                    }
                    m_item = m_block.begin() + std::uint64_t(m_index) * sizeof(T);
                    m_pending = false;
                }
            }

            // Appends the other block's items behind this block's last item when they fit in
            // its free slots (the capacity never grows). True when appended; the other block
            // is the caller's to free.
            bool tryAppendBlock(block_type &&other) { return tree::appendBlock(m_block, other); }

            block_type m_block;
            const std::uint8_t *m_item = nullptr;
            std::uint32_t m_index = 0;
            bool m_pending = false;
        };

        // On the first item of node (at the end when node is the tree's head).
        v_bindex_iterator(const tree_type &tree, tree_iterator node)
            : m_memspace(&tree.getMemspace()), m_node(std::move(node)), m_first(firstOf(tree)),
              m_end(tree.getAddress())
        {
            if (!isEnd()) {
                m_data = beginNode(m_node, true);
            }
        }

        // On the item at the position in the block's mapping, or (pending) at the index of the
        // block. Requires: block is node's block and the position one of its items.
        template <typename PositionT>
        v_bindex_iterator(const tree_type &tree, tree_iterator &&node, block_type &&block, PositionT position)
            : m_memspace(&tree.getMemspace()), m_node(std::move(node)), m_first(firstOf(tree)),
              m_end(tree.getAddress()), m_data(std::move(block), position)
        {
        }

        // The node's block opened with no callback, on its first or last item.
        static DataIterator beginNode(const tree_iterator &node, bool first)
        {
            block_type block = tree::openBlock(*node);
            const std::uint8_t *item = block.begin();
            if (!first && block.end() != block.begin()) {
                item = block.end() - sizeof(T);
            }
            return DataIterator(std::move(block), item);
        }

        bool isEnd() const { return at(m_end); }

        // Requires: not the end.
        T operator*() const
        {
            m_data.settle();
            return block_type::itemAt(m_data.m_item);
        }

        v_bindex_iterator &operator++()
        {
            m_data.settle();
            m_data.m_item += sizeof(T);
            if (m_data.m_item != m_data.m_block.end()) {
                return *this;
            }
            ++m_node;
            if (isEnd()) {
                m_data = DataIterator();
            } else {
                m_data = beginNode(m_node, true);
            }
            return *this;
        }

        v_bindex_iterator &operator--()
        {
            if (isEnd()) {
                --m_node;
                m_data = beginNode(m_node, false);
                return *this;
            }
            m_data.settle();
            if (m_data.m_item != m_data.m_block.begin()) {
                m_data.m_item -= sizeof(T);
                return *this;
            }
            if (at(m_first)) {
                m_node = tree_iterator(node_ptr(*m_memspace, m_end));
                m_data = DataIterator();
            } else {
                --m_node;
                m_data = beginNode(m_node, false);
            }
            return *this;
        }

        // On the same item: the same node and the same position there (pending blocks are
        // mapped only when the nodes are the same).
        friend bool operator==(const v_bindex_iterator &lhs, const v_bindex_iterator &rhs)
        {
            if (!(lhs.m_node == rhs.m_node)) {
                return false;
            }
            lhs.m_data.settle();
            rhs.m_data.settle();
            return lhs.m_data.m_item == rhs.m_data.m_item;
        }

        // The current item writable in place (the block remapped for writing, the position
        // carried over); calling it again gives the same pointer. The caller rewrites only
        // bytes the order does not compare. Requires: not the end.
        std::uint8_t *modifyItem()
        {
            m_data.settle();
            const std::uint64_t offset = static_cast<std::uint64_t>(m_data.m_item - m_data.m_block.begin());
            std::uint8_t *item = m_data.m_block.modify()->items() + offset;
            m_data.m_item = item;
            return item;
        }

        // Removes the current item from its block (the block's callback, when set, learns it
        // first), compacts the block when its sv_state asks for it, and raises the node's key to
        // the new first item. True when the block is left empty. Leaves the tree and the head
        // to v_bindex::erase, its only caller. A failure leaves the item in place: the node is
        // made writable before the item goes, and a compaction that fails leaves the block as
        // large as it was.
        bool eraseCurrent()
        {
            m_data.settle();
            typename tree::node_ptr &node = *m_node;
            node.modify();
            block_type &block = m_data.m_block;
            block.eraseItem(m_data.m_item);
            bool moved = false;
            if (block.getSvState() == 1) {
                try {
                    moved = block.compact();
                } catch (const std::exception &) {
                    // the block keeps its capacity, a valid state
                }
            }
            const std::uint64_t size = block.size();
            if (size != 0) {
                const T first = block_type::itemAt(block.begin());
                if (Cmp{}(tree::keyOf(node), first)) {
                    node.modify()->m_data.setKey(first);
                }
            }
            if (moved) {
                tree::storeBlock(node, block);
            }
            return size == 0;
        }

    private:
        friend class v_bindex<T, AddrT, Cmp>;

        // The leftmost link of the tree's head, read through the tree's own mapping.
        static Address firstOf(const tree_type &tree) { return tree->links().getLeft(); }

        // Whether the current node is the record at the address (of this iterator's tree).
        bool at(Address address) const { return (*m_node).getAddress() == address; }

        Memspace *m_memspace;
        tree_iterator m_node;
        Address m_first;
        Address m_end;
        // settled by const reads
        mutable DataIterator m_data;
    };

    template <typename T, typename AddrT, typename Cmp>
    class v_bindex_const_iterator : public v_bindex_iterator<T, AddrT, Cmp>
    {
    public:
        using v_bindex_iterator<T, AddrT, Cmp>::v_bindex_iterator;
        explicit v_bindex_const_iterator(const v_bindex_iterator<T, AddrT, Cmp> &it)
            : v_bindex_iterator<T, AddrT, Cmp>(it)
        {
        }
    };

}
