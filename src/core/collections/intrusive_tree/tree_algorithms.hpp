// intrusive::detail::tree_algorithms<NodeTraits>: the binary-search-tree algorithms over
// persistent nodes, as static members over node traits (the concept is in base_traits.hpp).
// Every hop from a node to its parent or a child makes a new node pointer and maps that node
// for reading; every link change takes write access to the node first. They keep no state:
// everything is in the links of the nodes and of the header.
// The header is the tree's head taken as a node: its parent link is the root (0 when empty),
// its left and right links the leftmost and rightmost nodes (the header itself when empty),
// and the root's parent link is the header. The header is the end position: a search that
// finds nothing returns a copy of it.
// Node identity is same_node (memspace and address), never a key.
// A pointer mapped for reading before another pointer's first write to the same page in a
// commit cycle keeps showing the older bytes, so callers hand in a header that is modified or
// was mapped after the head was last written.
// Thread-safety: none of their own; a tree is used by one thread at a time under its owner's
// locks, which cover whole operations.
#pragma once

#include <utility>

#include <core/collections/intrusive_tree/node_ptr.hpp>

namespace intrusive::detail
{

    template <typename NodeTraits> class tree_algorithms
    {
    public:
        using node_traits = NodeTraits;
        using node_ptr = typename NodeTraits::node_ptr;

        // True for a null pointer and for the header of any tree; false for every node,
        // the root included. Maps at most p, its parent and its left child.
        static bool is_header(const node_ptr &p)
        {
            if (p.isNull()) {
                return true;
            }
            const node_ptr parent = NodeTraits::get_parent(p);
            if (parent.isNull() || same(parent, p)) {
                return true;
            }
            // only the header and the root are each other's parent
            if (!same(NodeTraits::get_parent(parent), p)) {
                return false;
            }
            const node_ptr left = NodeTraits::get_left(p);
            if (left.isNull()) {
                return false;
            }
            if (same(left, parent)) {
                return true;
            }
            // the root's left child has the root as parent; the leftmost node never has the header
            return !same(NodeTraits::get_parent(left), p);
        }

        // The root's parent is the header, so the root is a left child exactly when it is the
        // leftmost node, and a right child when it is the rightmost.
        static bool is_left_child(node_ptr p) { return same(NodeTraits::get_left(NodeTraits::get_parent(p)), p); }
        static bool is_right_child(const node_ptr &p)
        {
            return same(NodeTraits::get_right(NodeTraits::get_parent(p)), p);
        }

        // The leftmost (rightmost) node of the subtree under p; p itself when null.
        static node_ptr minimum(node_ptr p) { return extreme<&NodeTraits::get_left>(std::move(p)); }
        static node_ptr maximum(node_ptr p) { return extreme<&NodeTraits::get_right>(std::move(p)); }

        // The in-order successor; the header after the greatest node.
        // Requires: p is a node, not the header.
        static node_ptr next_node(const node_ptr &p)
        {
            node_ptr right = NodeTraits::get_right(p);
            if (!right.isNull()) {
                return minimum(std::move(right));
            }
            node_ptr x = p;
            node_ptr y = NodeTraits::get_parent(x);
            while (same(x, NodeTraits::get_right(y))) {
                x = y;
                y = NodeTraits::get_parent(x);
            }
            // from the root as greatest node the climb ends on the header with y the root
            if (same(NodeTraits::get_right(x), y)) {
                return x;
            }
            return y;
        }

        // The in-order predecessor; from the header the greatest node, found from the root
        // (the header itself when the tree is empty).
        // Requires: p is not the smallest node.
        static node_ptr prev_node(const node_ptr &p)
        {
            if (is_header(p)) {
                if (p.isNull()) {
                    return p;
                }
                node_ptr root = NodeTraits::get_parent(p);
                if (root.isNull()) {
                    return p;
                }
                return maximum(std::move(root));
            }
            node_ptr left = NodeTraits::get_left(p);
            if (!left.isNull()) {
                return maximum(std::move(left));
            }
            node_ptr x = p;
            node_ptr y = NodeTraits::get_parent(x);
            while (same(x, NodeTraits::get_left(y))) {
                x = y;
                y = NodeTraits::get_parent(x);
            }
            return y;
        }

    private:
        static bool same(const node_ptr &lhs, const node_ptr &rhs) { return hvk::same_node(lhs, rhs); }

        template <node_ptr (*Step)(const node_ptr &)> static node_ptr extreme(node_ptr p)
        {
            if (p.isNull()) {
                return p;
            }
            for (node_ptr next = Step(p); !next.isNull(); next = Step(p)) {
                p = std::move(next);
            }
            return p;
        }
    };

}
