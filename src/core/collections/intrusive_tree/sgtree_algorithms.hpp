// intrusive::sgtree_algorithms<NodeTraits>: the scapegoat rule of the persistent trees, on top
// of tree_algorithms (whose members it offers as well). After a node is linked and counted,
// rebalance_after_insertion checks its depth against the height limit of the tree size and,
// when it is too deep, climbs to the nearest ancestor whose subtree is too high for its size
// (the scapegoat) and rebuilds that subtree in place, complete. Balance costs no space in the
// nodes: subtree sizes are counted on the way up; the counts in the head are the caller's.
// Stateless; thread-safety as tree_algorithms.
#pragma once

#include <cstdint>

#include <core/collections/intrusive_tree/tree_algorithms.hpp>

namespace intrusive
{

    template <typename NodeTraits> class sgtree_algorithms : public detail::tree_algorithms<NodeTraits>
    {
        using base = detail::tree_algorithms<NodeTraits>;

    public:
        using node_ptr = typename NodeTraits::node_ptr;

        // The place of a unique insertion (insert_unique_check) and the depth it reported.
        struct insert_commit_data : base::insert_commit_data
        {
            std::uint64_t depth = 0;
        };

        // x: the new node, already linked as a leaf at the given depth (links from the root
        // counted); tree_size: the node count the caller passes. The candidates are x's
        // ancestors from its parent up to, not including, the root: the nearest whose path
        // count (nodes from it down to x) exceeds H of its subtree size is rebuilt. Nothing
        // is read when depth <= H(tree_size) or tree_size is 1.
        template <typename HeightT>
        static void rebalance_after_insertion(const node_ptr &x, std::uint64_t depth, std::uint64_t tree_size,
                                              HeightT h_alpha)
        {
            if (tree_size == 1 || depth <= h_alpha(tree_size)) {
                return;
            }
            node_ptr candidate = x;
            std::uint64_t size = 1;
            std::uint64_t path = 1;
            for (std::uint64_t steps = depth; steps > 0; --steps) {
                if (path > 1 && path > h_alpha(size)) {
                    std::uint64_t nodes = 0;
                    const node_ptr top = base::subtree_to_vine(candidate, &nodes);
                    base::vine_to_subtree(top, nodes);
                    return;
                }
                node_ptr parent = NodeTraits::get_parent(candidate);
                node_ptr sibling = NodeTraits::get_left(parent);
                if (hvk::same_node(sibling, candidate)) {
                    sibling = NodeTraits::get_right(parent);
                }
                size += base::count(sibling) + 1;
                candidate = std::move(parent);
                ++path;
            }
        }
    };

}
