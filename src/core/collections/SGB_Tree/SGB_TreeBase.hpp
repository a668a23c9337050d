// SGB_TreeBase<TypesT>: what every sorted-group tree has, plain or compressed: the scapegoat
// tree of nodes (a handle on the stored head, with the node comparator), the node size and the
// heap comparator, the item count in the head, the search for a node by node key, and the
// making and dropping of nodes, the first of which lives inside the head block.
// A tree is known by its head address, which its owner stores; nothing but the head handle
// lives in memory, and dropping the object writes and frees nothing.
// Node pointers are mapped on first use; every write takes write access to the head or the
// node first, and positions inside a node are found again by index after it is mapped for
// writing. Each node read is checked against its capacity: a damaged node raises IOException
// "Data decoding error: corrupt data detected" instead of being read past its end.
// Not thread-safe: one thread at a time under the owner's locks.
// Invariant: the head's item count is the sum of the node counts.
#pragma once

#include <cstdint>
#include <utility>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/MappedAddress.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename TypesT> class SGB_TreeBase
    {
    public:
        using item_t = typename TypesT::item_t;
        using comp_t = typename TypesT::comp_t;
        using heap_comp_t = typename TypesT::heap_comp_t;
        using node_t = typename TypesT::o_sgb_node_t;
        using head_t = typename TypesT::o_tree_head_t;
        using tree_t = typename TypesT::TreeT;
        using node_ptr = typename tree_t::node_ptr;
        using tree_iterator = typename tree_t::iterator;

        SGB_TreeBase() = default;

        // A new empty tree: a head block of node_size bytes allocated in the memspace.
        SGB_TreeBase(Memspace &memspace, std::uint64_t node_size, const comp_t &comp = comp_t())
            : m_tree(memspace, typename tree_t::comp_t(comp), node_size), m_node_size(node_size),
              m_heap_comp(TypesT::makeHeapComp(comp))
        {
        }

        // The tree whose head is at the address; nothing is read. node_size must be the one
        // stored in the head.
        SGB_TreeBase(const mptr &ptr, std::uint64_t node_size, const comp_t &comp = comp_t())
            : m_tree(ptr, typename tree_t::comp_t(comp)), m_node_size(node_size),
              m_heap_comp(TypesT::makeHeapComp(comp))
        {
        }

        Address getAddress() const { return m_tree.getAddress(); }
        Memspace &getMemspace() const { return m_tree.getMemspace(); }
        std::uint64_t getNodeSize() const { return m_node_size; }
        const tree_t &getTree() const { return m_tree; }
        const heap_comp_t &getHeapComp() const { return m_heap_comp; }

        // The head's item count.
        std::uint64_t size() const { return m_tree->getItemCount(); }
        // No node: the head's root link is 0, as every search takes it (read in the head, with
        // no handle made on a node).
        bool empty() const { return m_tree->links().getParent() == 0; }

        // Drop the head's mapping, so that the next use maps the newest bytes.
        void commit() const { m_tree.commit(); }
        void detach() const { m_tree.detach(); }

        // The node mapped for reading and checked (the node layout raises its corruption error).
        static const node_t &nodeOf(const node_ptr &node)
        {
            const node_t &result = *node.getData();
            result.checkIntegrity(node.getCachedSize().value_or(result.getNodeSize()), node.getAddress());
            return result;
        }
        // The node mapped for writing (checked on the way).
        static node_t &modifyNode(node_ptr &node)
        {
            nodeOf(node);
            return *node.modify();
        }

    protected:
        // The last node whose key is not above the key, as the scapegoat tree's bound finds it;
        // the end when every key is above it.
        template <typename KeyT> tree_iterator lowerNode(const KeyT &key) const
        {
            return tree_iterator(tree_t::algorithms::lower_equal_bound(m_tree.header(), key, m_tree.getComparator()));
        }
        // A node whose key equals the key, else the first node whose key is above it, else the end.
        template <typename KeyT> tree_iterator upperNode(const KeyT &key) const
        {
            return tree_iterator(tree_t::algorithms::upper_equal_bound(m_tree.header(), key, m_tree.getComparator()));
        }

        bool isFirst(const tree_iterator &it) const { return it == m_tree.begin(); }
        bool isLast(const tree_iterator &it) const
        {
            tree_iterator next = it;
            ++next;
            return next == m_tree.end();
        }

        void addItems(std::int64_t delta)
        {
            head_t *head = m_tree.modify();
            head->setItemCount(head->getItemCount() + delta);
        }

        // The first node, built inside the head block from the node arguments (the item first):
        // its size is the head block's less the head, and no block is allocated.
        template <typename... Args> tree_iterator createHeadNode(const item_t &item, const Args &...args)
        {
            m_tree.modify();
            const Address at = m_tree.getAddress() + head_t::c_node_offset;
            const std::uint64_t size = m_tree->getNodeSize() - head_t::c_node_offset;
            MappedAddress mapped(at, getMemspace().getPrefix().mapRange(
                                         at, size, {AccessOptions::read, AccessOptions::write}));
            return m_tree.insert_equal(item, size, args..., std::move(mapped));
        }

        // A new node of the tree's node size built from the item (its key) and the node
        // arguments, linked after the nodes with an equal key.
        template <typename... Args> tree_iterator createNode(const item_t &item, const Args &...args)
        {
            return m_tree.insert_equal(item, m_node_size, args...);
        }

        // Unlinks the node, takes its one item off the head's count and frees its block; the
        // handle is left empty. The head block's node is freed by its inner address, which the
        // page allocators ignore.
        void dropNode(node_ptr &node)
        {
            m_tree.unlink(node);
            addItems(-1);
            const Address address = node.getAddress();
            node.detach();
            node = node_ptr();
            getMemspace().free(address);
        }

        tree_t m_tree;
        std::uint64_t m_node_size = 0;
        heap_comp_t m_heap_comp;
    };

}
