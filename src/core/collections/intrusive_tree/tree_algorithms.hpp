// intrusive::detail::tree_algorithms<NodeTraits>: the binary-search-tree algorithms over
// persistent nodes, as static members over node traits (the concept is in base_traits.hpp).
// Searches walk down with a cursor, which reads each node it visits without making a handle,
// and make a (mapped) handle for their result only; every other hop from a node to its parent
// or a child makes a new node pointer and maps that node for reading; every link change takes
// write access to the node first. They keep no state:
// everything is in the links of the nodes and of the header.
// The header is the tree's head taken as a node: its parent link is the root (0 when empty),
// its left and right links the leftmost and rightmost nodes (the header itself when empty),
// and the root's parent link is the header. The header is the end position: a search that
// finds nothing returns a copy of it. The searches and link also take the head's own handle as
// the header (any handle whose record starts with the links), so that they copy no handle.
// Node identity is same_node (memspace and address), never a key.
// A pointer mapped for reading before another pointer's first write to the same page in a
// commit cycle keeps showing the older bytes, so callers hand in a header that is modified or
// was mapped after the head was last written.
// Every loop over stored links is guarded (walk_guard, and the cursor's descent): damaged links
// that lead a walk round in a cycle raise the decode error instead of looping for ever.
// Thread-safety: none of their own; a tree is used by one thread at a time under its owner's
// locks, which cover whole operations.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <utility>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/collections/intrusive_tree/walk_guard.hpp>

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
            hvk::walk_guard guard;
            while (same(x, NodeTraits::get_right(y))) {
                x = y;
                guard.step(x.getAddress());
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
            hvk::walk_guard guard;
            while (same(x, NodeTraits::get_left(y))) {
                x = y;
                guard.step(x.getAddress());
                y = NodeTraits::get_parent(x);
            }
            return y;
        }

        // Where a new node goes (Linking, below).
        struct link_data;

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
            if (header.isNull()) {
                return header;
            }
            found_node found = lower_equal_descent<found_node>(header, key, comp);
            return result(header, found);
        }

        // The same descent, making no handle: FoundT (a found_node, or one that notes more of
        // the node while the cursor stands on it) records the node lower_equal_bound returns,
        // m_address 0 for the header; result() makes the handle. The header may be the tree's
        // own handle (see NodeTraits::root), so that a lookup copies no handle.
        // Requires: header not null.
        template <typename FoundT, typename HeaderT, typename KeyT, typename CompT>
        static FoundT lower_equal_descent(const HeaderT &header, const KeyT &key, CompT comp)
        {
            FoundT below;
            FoundT equal;
            for (cursor x = NodeTraits::root(header); !x.isNull();) {
                if (comp(x, key)) {
                    below.note(x);
                    NodeTraits::to_right(x);
                } else {
                    if (!comp(key, x)) {
                        equal.note(x);
                    }
                    NodeTraits::to_left(x);
                }
            }
            return equal.m_address.isValid() ? std::move(equal) : std::move(below);
        }

        // A node a search noted, and the mapping its cursor made of it (empty when read in place).
        struct found_node
        {
            hvk::Address m_address = 0;
            hvk::MemLock m_mapping;

            template <typename CursorT> void note(const CursorT &x)
            {
                m_address = x.getAddress();
                if (x.mapped()) {
                    m_mapping = x.mapping();
                } else if (m_mapping.m_lock) {
                    m_mapping.release();
                }
            }
        };

        // A search's answer: the node, mapped (through the cursor's mapping when it made one), or
        // a copy of the header for none. HeaderT as lower_equal_descent's.
        template <typename HeaderT> static node_ptr result(const HeaderT &header, found_node &found)
        {
            if (!found.m_address.isValid()) {
                return hvk::as_node_ptr<node_ptr>(header);
            }
            if constexpr (node_ptr::c_fixed_size != 0) {
                if (found.m_mapping.m_lock) {
                    return node_ptr(header.getMemspace(), found.m_address, std::move(found.m_mapping),
                                    hvk::vtypeless::c_mapped);
                }
            }
            return NodeTraits::at(header, found.m_address);
        }

        // The node with the smallest key not below the probe, or the header when every key is
        // below it; on a match the last equal node down the chain of equal right children.
        template <typename KeyT, typename CompT>
        static node_ptr upper_equal_bound(const node_ptr &header, const KeyT &key, CompT comp)
        {
            if (header.isNull()) {
                return header;
            }
            found_node candidate;
            for (cursor x = NodeTraits::root(header); !x.isNull();) {
                if (comp(key, x)) {
                    candidate.note(x);
                    NodeTraits::to_left(x);
                } else if (comp(x, key)) {
                    NodeTraits::to_right(x);
                } else {
                    found_node here;
                    here.note(x);
                    NodeTraits::to_right(x);
                    if (x.isNull() || comp(x, key) || comp(key, x)) {
                        return result(header, here);
                    }
                }
            }
            return result(header, candidate);
        }

        // The first node in key order whose key is not below the probe, or the header.
        template <typename HeaderT, typename KeyT, typename CompT>
        static node_ptr lower_bound(const HeaderT &header, const KeyT &key, CompT comp)
        {
            if (header.isNull()) {
                return hvk::as_node_ptr<node_ptr>(header);
            }
            found_node found;
            for (cursor x = NodeTraits::root(header); !x.isNull();) {
                if (comp(x, key)) {
                    NodeTraits::to_right(x);
                } else {
                    found.note(x);
                    NodeTraits::to_left(x);
                }
            }
            return result(header, found);
        }

        // The first node whose key equals the probe, or a copy of the header.
        template <typename HeaderT, typename KeyT, typename CompT>
        static node_ptr find(const HeaderT &header, const KeyT &key, CompT comp)
        {
            if (header.isNull()) {
                return hvk::as_node_ptr<node_ptr>(header);
            }
            found_node found = find_descent<found_node>(header, key, comp);
            return result(header, found);
        }

        // find's descent, making no handle: FoundT (as lower_equal_descent's) records the node
        // find returns, m_address 0 for none, while the cursor stands on it. With place, also
        // where link_equal_upper_bound puts a new node with the key and the depth it reports:
        // for an absent key both descents take the same path (insert_equal_at links there).
        // Requires: header not null.
        template <typename FoundT, typename HeaderT, typename KeyT, typename CompT>
        static FoundT find_descent(const HeaderT &header, const KeyT &key, CompT comp, link_data *place = nullptr,
                                   std::uint64_t *depth = nullptr)
        {
            // lower_bound's walk; below a node whose key equals the probe every node not below
            // it equals it too, so the last equal node met is the one lower_bound ends on
            FoundT found;
            bool left = true;
            Address parent = 0;
            std::uint64_t visited = 0;
            for (cursor x = NodeTraits::root(header); !x.isNull(); ++visited) {
                parent = x.getAddress();
                // x against the key, in one comparison when the comparator can
                std::weak_ordering order = std::weak_ordering::less;
                if constexpr (requires { comp.order(x, key); }) {
                    order = comp.order(x, key);
                } else if (!comp(x, key)) {
                    order = comp(key, x) ? std::weak_ordering::greater : std::weak_ordering::equivalent;
                }
                left = order >= 0;
                if (order == 0) {
                    found.note(x);
                }
                left ? NodeTraits::to_left(x) : NodeTraits::to_right(x);
            }
            if (place) {
                place_under(header, parent, left, *place, depth, visited);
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
            // the nodes counted, in order
            hvk::walk_guard counted;
            for (;;) {
                ++result;
                counted.step(n.getAddress());
                node_ptr right = NodeTraits::get_right(n);
                if (!right.isNull()) {
                    n = minimum(std::move(right));
                    continue;
                }
                // climb until coming up from a left child, or back to p
                hvk::walk_guard climb;
                for (;;) {
                    if (same(n, p)) {
                        return result;
                    }
                    node_ptr from = std::move(n);
                    n = NodeTraits::get_parent(from);
                    climb.step(n.getAddress());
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
        template <typename HeaderT, typename KeyT, typename CompT>
        static void link_equal_upper_bound(const HeaderT &header, const KeyT &key, CompT comp, link_data &data,
                                           std::uint64_t *depth)
        {
            bool left = true;
            std::uint64_t visited = 0;
            Address parent = 0;
            for (cursor x = NodeTraits::root(header); !x.isNull(); ++visited) {
                // equal keys go right, so the new node follows them
                left = comp(key, x);
                parent = x.getAddress();
                left ? NodeTraits::to_left(x) : NodeTraits::to_right(x);
            }
            place_under(header, parent, left, data, depth, visited);
        }

        // The place under the last node of a descent (0: the header, of an empty tree).
        template <typename HeaderT>
        static void place_under(const HeaderT &header, hvk::Address parent, bool left, link_data &data,
                                std::uint64_t *depth, std::uint64_t visited)
        {
            data.link_left = left;
            data.node = parent.isValid() ? node_ptr(header.getMemspace(), parent) : hvk::as_node_ptr<node_ptr>(header);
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
        template <typename HeaderT, typename KeyT, typename CompT>
        static std::pair<node_ptr, bool> insert_unique_check(const HeaderT &header, const KeyT &key, CompT comp,
                                                             insert_commit_data &data, std::uint64_t *depth)
        {
            Address y = 0;
            found_node prev;
            // whether prev's key is below the key (so not equal to it)
            bool prev_below = false;
            bool left = true;
            std::uint64_t visited = 0;
            for (cursor x = NodeTraits::root(header); !x.isNull(); ++visited) {
                y = x.getAddress();
                left = comp(key, x);
                if (left) {
                    NodeTraits::to_left(x);
                } else {
                    prev.note(x);
                    prev_below = comp(x, key);
                    NodeTraits::to_right(x);
                }
            }
            if (depth) {
                *depth = visited;
            }
            // prev: the node with the greatest key not above the key
            if (!prev.m_address.isValid() || prev_below) {
                data.link_left = left;
                data.node = y.isValid() ? node_ptr(header.getMemspace(), y) : hvk::as_node_ptr<node_ptr>(header);
                return {node_ptr(), true};
            }
            return {result(header, prev), false};
        }

        // Attaches the unlinked node z under parent on the given side (parent the header: z
        // becomes root, leftmost and rightmost), moves the header's leftmost or rightmost link
        // to z when z is the new extreme, and writes z's parent, right and left links.
        template <typename HeaderT> static void link(HeaderT &header, node_ptr &z, node_ptr &parent, bool link_left)
        {
            if (hvk::same_node(parent, header)) {
                NodeTraits::set_parent(parent, z);
                NodeTraits::set_right(parent, z);
                NodeTraits::set_left(parent, z);
            } else if (link_left) {
                NodeTraits::set_left_at(parent.getMemspace(), parent.getAddress(), z.getAddress());
                if (same(NodeTraits::get_left(header), parent)) {
                    NodeTraits::set_left(header, z);
                }
            } else {
                NodeTraits::set_right_at(parent.getMemspace(), parent.getAddress(), z.getAddress());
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
            replace_own_at(header.getMemspace(), own.getAddress(), x.getAddress(), header);
        }

        // Erase. The node leaves the tree; every link that named it, the links of the nodes
        // that move and the header's leftmost and rightmost links are repaired. Its own links
        // and its storage stay as they were; the node count and rebalancing are the caller's.

        // Where the tree's shape changed: the node that moved up into the vacated position
        // (may be null), the node it now hangs under, and the node that left its position
        // (the erased node, or its successor when that took the erased node's place).
        struct data_for_rebalance
        {
            node_ptr moved_child;
            node_ptr moved_child_parent;
            node_ptr replacement;
        };

        // The hook of an erase that needs none.
        struct nop_erase_fixup
        {
            void operator()(node_ptr, node_ptr) const {}
        };

        template <typename HeaderT> static void erase(HeaderT &header, const node_ptr &z)
        {
            data_for_rebalance info;
            erase(header, z, nop_erase_fixup(), info);
        }

        // Calls fixup(z, replacement) when another node took z's place.
        template <typename HeaderT, typename FixupT>
        static void erase(HeaderT &header, const node_ptr &z, FixupT fixup, data_for_rebalance &info)
        {
            erase_impl(header, z, info);
            if (!same(info.replacement, z)) {
                fixup(node_ptr(z), node_ptr(info.replacement));
            }
        }

        // The links are read with cursors, so as they are now (a handle mapped earlier may show
        // them as they were before this commit cycle's writes), and the nodes' links written in
        // place; only the header is written through its handle.
        template <typename HeaderT>
        static void erase_impl(HeaderT &header, const node_ptr &z_handle, data_for_rebalance &info)
        {
            Memspace &ms = header.getMemspace();
            const Address z = z_handle.getAddress();
            const links_at zl = read_links(ms, z);
            Address replacement = z;
            Address moved = 0;
            Address moved_parent = 0;
            // the successor's parent, read before anything is written
            Address successor_parent = 0;
            if (!zl.m_left.isValid()) {
                moved = zl.m_right;
            } else if (!zl.m_right.isValid()) {
                moved = zl.m_left;
            } else {
                // the successor, which has no left child
                replacement = minimum_at(ms, zl.m_right);
                const links_at sl = read_links(ms, replacement);
                moved = sl.m_right;
                successor_parent = sl.m_parent;
            }

            const Address parent = zl.m_parent;
            if (replacement == z) {
                moved_parent = parent;
                if (moved.isValid()) {
                    NodeTraits::set_parent_at(ms, moved, parent);
                }
                replace_own_at(ms, z, moved, header);
                if (NodeTraits::get_left(header).getAddress() == z) {
                    NodeTraits::set_left(header, ptr_at(ms, zl.m_right.isValid() ? minimum_at(ms, moved) : parent));
                }
                if (NodeTraits::get_right(header).getAddress() == z) {
                    NodeTraits::set_right(header, ptr_at(ms, zl.m_left.isValid() ? maximum_at(ms, moved) : parent));
                }
            } else {
                // a node with two children is neither extreme: the header's links stay
                const Address successor = replacement;
                NodeTraits::set_parent_at(ms, zl.m_left, successor);
                NodeTraits::set_left_at(ms, successor, zl.m_left);
                if (successor == zl.m_right) {
                    moved_parent = successor;
                } else {
                    moved_parent = successor_parent;
                    if (moved.isValid()) {
                        NodeTraits::set_parent_at(ms, moved, moved_parent);
                    }
                    // the successor was its parent's left child
                    NodeTraits::set_left_at(ms, moved_parent, moved);
                    NodeTraits::set_right_at(ms, successor, zl.m_right);
                    NodeTraits::set_parent_at(ms, zl.m_right, successor);
                }
                replace_own_at(ms, z, successor, header);
                NodeTraits::set_parent_at(ms, successor, parent);
            }
            info.moved_child = ptr_at(ms, moved);
            info.moved_child_parent = ptr_at(ms, moved_parent);
            info.replacement = ptr_at(ms, replacement);
        }

        // Rebuilds. Both halves move links only: they compare no keys, create or free no node
        // and leave the header's leftmost and rightmost links as they were. In the middle of a
        // rebuild the tree is not consistent.

        // Turns the subtree under root into a vine, in place: its nodes in key order, each the
        // right child of the one before, none with a left child, hanging where the subtree
        // hung. Stores the number of nodes through count (when not null) and returns the
        // vine's top, the subtree's smallest node, as a new pointer; null for a null root.
        static node_ptr subtree_to_vine(const node_ptr &root, std::uint64_t *count)
        {
            if (root.isNull()) {
                return root;
            }
            node_ptr above = NodeTraits::get_parent(root);
            const node_ptr saved_right = NodeTraits::get_right(above);
            const bool whole_tree = is_header(above);
            const bool on_right = is_right_child(root);

            node_ptr current = root;
            node_ptr top = root;
            std::uint64_t nodes = 0;
            bool passed = false;
            // the nodes passed, in order; the nodes rotated at since the last one passed
            hvk::walk_guard passes;
            hvk::walk_guard rotations;
            while (!current.isNull()) {
                node_ptr left = NodeTraits::get_left(current);
                if (left.isNull()) {
                    passes.step(current.getAddress());
                    rotations = hvk::walk_guard();
                    current = NodeTraits::get_right(current);
                    ++nodes;
                    passed = true;
                    continue;
                }
                rotations.step(current.getAddress());
                // rotate left's subtree up: left takes current's place, current becomes its
                // right child and takes left's former right subtree
                node_ptr middle = NodeTraits::get_right(left);
                node_ptr parent = NodeTraits::get_parent(current);
                NodeTraits::set_parent(left, parent);
                NodeTraits::set_right(parent, left);
                NodeTraits::set_parent(current, left);
                NodeTraits::set_right(left, current);
                NodeTraits::set_left(current, middle);
                if (!middle.isNull()) {
                    NodeTraits::set_parent(middle, current);
                }
                if (!passed) {
                    top = left;
                }
                current = std::move(left);
            }

            // the rotations at the top wrote above's right link whatever side the subtree hangs on
            if (whole_tree) {
                NodeTraits::set_right(above, saved_right);
                NodeTraits::set_parent(above, top);
            } else if (on_right) {
                NodeTraits::set_right(above, top);
            } else {
                NodeTraits::set_right(above, saved_right);
                NodeTraits::set_left(above, top);
            }
            if (count) {
                *count = nodes;
            }
            return reloaded(top);
        }

        // One pass of the folding: count left rotations down the right chain from node, each
        // making the next node the parent of the one before. Returns the chain's new top (the
        // second node when count >= 1), node itself for 0 rotations, null for a null node.
        // Requires: the chain holds at least 2 * count nodes.
        static node_ptr compress_subtree(const node_ptr &node, std::uint64_t count)
        {
            if (node.isNull()) {
                return node;
            }
            node_ptr above = NodeTraits::get_parent(node);
            const node_ptr saved_right = NodeTraits::get_right(above);
            const bool whole_tree = is_header(above);
            const bool on_right = is_right_child(node);

            // above's right link scans the chain; when the chain hangs on the left, above's
            // own right subtree waits aside
            NodeTraits::set_right(above, node);
            node_ptr top = node;
            node_ptr scanner = above;
            for (std::uint64_t i = 0; i < count; ++i) {
                node_ptr child = NodeTraits::get_right(scanner);
                node_ptr next = NodeTraits::get_right(child);
                node_ptr inner = NodeTraits::get_left(next);
                NodeTraits::set_right(child, inner);
                if (!inner.isNull()) {
                    NodeTraits::set_parent(inner, child);
                }
                NodeTraits::set_right(scanner, next);
                NodeTraits::set_parent(next, scanner);
                NodeTraits::set_left(next, child);
                NodeTraits::set_parent(child, next);
                if (i == 0) {
                    top = next;
                }
                scanner = std::move(next);
            }

            if (whole_tree) {
                NodeTraits::set_parent(above, top);
                NodeTraits::set_right(above, saved_right);
            } else if (on_right) {
                NodeTraits::set_right(above, top);
            } else {
                NodeTraits::set_left(above, top);
                NodeTraits::set_right(above, saved_right);
            }
            return top;
        }

        // Folds a vine of count nodes from its top into a complete subtree in the same place:
        // every level full but the lowest, whose nodes sit as far left as possible, height
        // floor(log2 count) + 1. Returns the subtree's top (null for a null node).
        // Requires: count is the vine's length, as subtree_to_vine reports it.
        static node_ptr vine_to_subtree(const node_ptr &node, std::uint64_t count)
        {
            const std::uint64_t full = std::bit_floor(count + 1);
            const std::uint64_t leaves = count + 1 - full;
            std::uint64_t inner = count - leaves;
            node_ptr top = compress_subtree(node, leaves);
            while (inner >= 2) {
                top = compress_subtree(top, inner >> 1);
                if (inner <= 3) {
                    break;
                }
                inner >>= 1;
            }
            return top;
        }

        // Rebuilds the whole tree under the header as a complete tree (nothing for an empty
        // tree); the node counts in the head are the caller's.
        static void rebalance(const node_ptr &header)
        {
            std::uint64_t nodes = 0;
            const node_ptr top = subtree_to_vine(NodeTraits::get_parent(header), &nodes);
            vine_to_subtree(top, nodes);
        }

    private:
        using Address = hvk::Address;
        using Memspace = hvk::Memspace;
        using cursor = typename NodeTraits::cursor;

        static bool same(const node_ptr &lhs, const node_ptr &rhs) { return hvk::same_node(lhs, rhs); }

        // A node's links as a cursor reads them now.
        struct links_at
        {
            Address m_parent;
            Address m_left;
            Address m_right;
        };
        static links_at read_links(Memspace &ms, Address address)
        {
            const cursor c(ms, address);
            return {c.getParent(), c.getLeft(), c.getRight()};
        }

        // The leftmost (rightmost) node under the one at the address.
        static Address minimum_at(Memspace &ms, Address address)
        {
            for (cursor c(ms, address);; NodeTraits::to_left(c)) {
                if (!c.getLeft().isValid()) {
                    return c.getAddress();
                }
            }
        }
        static Address maximum_at(Memspace &ms, Address address)
        {
            for (cursor c(ms, address);; NodeTraits::to_right(c)) {
                if (!c.getRight().isValid()) {
                    return c.getAddress();
                }
            }
        }

        // An unmapped handle on the node at the address (0: a null pointer with the memspace).
        static node_ptr ptr_at(Memspace &ms, Address address) { return node_ptr(ms, address); }

        // replace_own by addresses: the header's root link or own's parent's child link.
        template <typename HeaderT> static void replace_own_at(Memspace &ms, Address own, Address x, HeaderT &header)
        {
            if (NodeTraits::get_parent(header).getAddress() == own) {
                NodeTraits::set_parent(header, ptr_at(ms, x));
                return;
            }
            const Address parent = read_links(ms, own).m_parent;
            if (read_links(ms, parent).m_left == own) {
                NodeTraits::set_left_at(ms, parent, x);
            } else {
                NodeTraits::set_right_at(ms, parent, x);
            }
        }

        template <node_ptr (*Step)(const node_ptr &)> static node_ptr extreme(node_ptr p)
        {
            if (p.isNull()) {
                return p;
            }
            hvk::walk_guard guard;
            for (node_ptr next = Step(p); !next.isNull(); next = Step(p)) {
                guard.step(next.getAddress());
                p = std::move(next);
            }
            return p;
        }
    };

}
