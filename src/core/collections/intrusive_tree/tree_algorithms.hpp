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

#include <cstdint>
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

        // Searches. Each takes the header (a null header gives a null pointer back, an empty
        // tree the header), maps one node per level for reading and writes nothing; comp is
        // the kind's comparator, applied as node < probe and probe < node.

        // The node with the greatest key not above the probe, or the header when every key is
        // above it. Among nodes whose keys equal the probe, the first in key order: an equal
        // node may lie in the right subtree of a smaller left child of another, so the descent
        // goes on to the left below every equal node it meets and keeps the last one.
        template <typename KeyT, typename CompT>
        static node_ptr lower_equal_bound(const node_ptr &header, const KeyT &key, CompT comp)
        {
            node_ptr below = header;
            if (header.isNull()) {
                return below;
            }
            node_ptr equal;
            node_ptr x = NodeTraits::get_parent(header);
            while (!x.isNull()) {
                if (comp(x, key)) {
                    below = x;
                    x = NodeTraits::get_right(x);
                } else {
                    if (!comp(key, x)) {
                        equal = x;
                    }
                    x = NodeTraits::get_left(x);
                }
            }
            return equal.isNull() ? below : equal;
        }

        // The node with the smallest key not below the probe, or the header when every key is
        // below it; on a match the last equal node down the chain of equal right children.
        template <typename KeyT, typename CompT>
        static node_ptr upper_equal_bound(const node_ptr &header, const KeyT &key, CompT comp)
        {
            node_ptr candidate = header;
            if (header.isNull()) {
                return candidate;
            }
            node_ptr x = NodeTraits::get_parent(header);
            while (!x.isNull()) {
                if (comp(key, x)) {
                    candidate = x;
                    x = NodeTraits::get_left(x);
                } else if (comp(x, key)) {
                    x = NodeTraits::get_right(x);
                } else {
                    node_ptr right = NodeTraits::get_right(x);
                    if (right.isNull() || comp(right, key) || comp(key, right)) {
                        return x;
                    }
                    x = std::move(right);
                }
            }
            return candidate;
        }

        // The first node in key order whose key is not below the probe, or the header.
        template <typename KeyT, typename CompT>
        static node_ptr lower_bound(const node_ptr &header, const KeyT &key, CompT comp)
        {
            node_ptr result = header;
            if (header.isNull()) {
                return result;
            }
            for (node_ptr x = NodeTraits::get_parent(header); !x.isNull();) {
                if (comp(x, key)) {
                    x = NodeTraits::get_right(x);
                } else {
                    result = x;
                    x = NodeTraits::get_left(x);
                }
            }
            return result;
        }

        // The first node whose key equals the probe, or a copy of the header.
        template <typename KeyT, typename CompT> static node_ptr find(const node_ptr &header, const KeyT &key, CompT comp)
        {
            node_ptr found = lower_bound(header, key, comp);
            if (same(found, header) || comp(key, found)) {
                return header;
            }
            return found;
        }

        // The number of nodes in the subtree under p (0 for a null p), walked in order without
        // reading anything outside the subtree.
        static std::uint64_t count(const node_ptr &p)
        {
            if (p.isNull()) {
                return 0;
            }
            std::uint64_t result = 0;
            node_ptr n = minimum(p);
            for (;;) {
                ++result;
                node_ptr right = NodeTraits::get_right(n);
                if (!right.isNull()) {
                    n = minimum(std::move(right));
                    continue;
                }
                // climb until coming up from a left child, or back to p
                for (;;) {
                    if (same(n, p)) {
                        return result;
                    }
                    node_ptr from = std::move(n);
                    n = NodeTraits::get_parent(from);
                    if (same(NodeTraits::get_left(n), from)) {
                        break;
                    }
                }
            }
        }

        // Linking. A search finds the place of a new node, valid until a link changes; link
        // attaches the node there. The depth reported is the number of nodes on the path from
        // the root to the new node's parent (0 when the new node becomes the root).

        // Where link_equal_upper_bound puts a new node: under node, on the left when link_left.
        struct link_data
        {
            node_ptr node;
            bool link_left = false;
        };

        // Where insert_unique_check puts a new node whose key is absent.
        struct insert_commit_data
        {
            bool link_left = false;
            node_ptr node;
        };

        // The place after every node whose key equals the key: the last node of the descent
        // (the header when the tree is empty) and the side; the depth when depth is not null.
        template <typename KeyT, typename CompT>
        static void link_equal_upper_bound(const node_ptr &header, const KeyT &key, CompT comp, link_data &data,
                                           std::uint64_t *depth)
        {
            data.node = header;
            data.link_left = true;
            std::uint64_t visited = 0;
            node_ptr x = NodeTraits::get_parent(header);
            while (!x.isNull()) {
                // equal keys go right, so the new node follows them
                data.link_left = comp(key, x);
                data.node = x;
                x = data.link_left ? NodeTraits::get_left(data.node) : NodeTraits::get_right(data.node);
                ++visited;
            }
            if (depth) {
                *depth = visited;
            }
        }

        // Links z after every node with an equal key; returns a copy of z's pointer.
        template <typename CompT>
        static node_ptr insert_equal_upper_bound(node_ptr &header, node_ptr &z, CompT comp, std::uint64_t *depth)
        {
            link_data data;
            link_equal_upper_bound(header, z, comp, data, depth);
            link(header, z, data.node, data.link_left);
            return z;
        }

        // (null, true) with the place in data when no node has a key equal to the key, else
        // (that node, false) with data untouched. The descent runs to the bottom either way,
        // and the depth is stored in both cases.
        template <typename KeyT, typename CompT>
        static std::pair<node_ptr, bool> insert_unique_check(const node_ptr &header, const KeyT &key, CompT comp,
                                                             insert_commit_data &data, std::uint64_t *depth)
        {
            node_ptr y = header;
            node_ptr prev;
            bool left = true;
            std::uint64_t visited = 0;
            node_ptr x = NodeTraits::get_parent(header);
            while (!x.isNull()) {
                y = x;
                left = comp(key, x);
                if (left) {
                    x = NodeTraits::get_left(y);
                } else {
                    prev = y;
                    x = NodeTraits::get_right(y);
                }
                ++visited;
            }
            if (depth) {
                *depth = visited;
            }
            // prev: the node with the greatest key not above the key
            if (prev.isNull() || comp(prev, key)) {
                data.link_left = left;
                data.node = std::move(y);
                return {node_ptr(), true};
            }
            return {std::move(prev), false};
        }

        // Attaches the unlinked node z under parent on the given side (parent the header: z
        // becomes root, leftmost and rightmost), moves the header's leftmost or rightmost link
        // to z when z is the new extreme, and writes z's parent, right and left links.
        static void link(node_ptr &header, node_ptr &z, node_ptr &parent, bool link_left)
        {
            if (same(parent, header)) {
                NodeTraits::set_parent(parent, z);
                NodeTraits::set_right(parent, z);
                NodeTraits::set_left(parent, z);
            } else if (link_left) {
                NodeTraits::set_left(parent, z);
                if (same(NodeTraits::get_left(header), parent)) {
                    NodeTraits::set_left(header, z);
                }
            } else {
                NodeTraits::set_right(parent, z);
                if (same(NodeTraits::get_right(header), parent)) {
                    NodeTraits::set_right(header, z);
                }
            }
            NodeTraits::set_parent(z, parent);
            NodeTraits::set_right(z, node_ptr());
            NodeTraits::set_left(z, node_ptr());
        }

        // Makes the one link that names own (the header's root link, or own's parent's child
        // link) name x instead (0 for a null x). Nothing else is written: not x's links, not
        // own's, not the header's leftmost or rightmost link.
        static void replace_own(const node_ptr &own, const node_ptr &x, node_ptr &header)
        {
            if (same(NodeTraits::get_parent(header), own)) {
                NodeTraits::set_parent(header, x);
                return;
            }
            node_ptr parent = NodeTraits::get_parent(own);
            if (same(NodeTraits::get_left(parent), own)) {
                NodeTraits::set_left(parent, x);
            } else {
                NodeTraits::set_right(parent, x);
            }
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
