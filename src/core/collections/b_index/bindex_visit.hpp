// bindex_visit<IndexT>: what the node visits of v_bindex's bulk operations (bindex_insert_iterator,
// bindex_erase_iterator) share: the index's types, its order and the steps between nodes.
// Stateless; thread-safety as the index.
#pragma once

#include <core/collections/b_index/bindex_types.hpp>

namespace hvk
{

    template <typename IndexT> struct bindex_visit
    {
        using tree = typename IndexT::tree;
        using T = typename IndexT::value_type;
        using Cmp = typename IndexT::comp_type;
        using tree_iterator = typename tree::tree_iterator;
        using block_type = typename tree::block_type;
        using ItemCallback = typename IndexT::ItemCallback;

        static bool less(const T &a, const T &b) { return Cmp{}(a, b); }
        static T keyOf(const tree_iterator &node) { return tree::keyOf(*node); }

        static tree_iterator nextOf(const tree_iterator &node)
        {
            tree_iterator next = node;
            ++next;
            return next;
        }

        // The last of the nodes from node on that share its key (an appended run of equal items
        // can key neighbours alike; a visit stopping at such a limit would never move on).
        static tree_iterator pastEqualKeys(tree_iterator node, const tree_iterator &end)
        {
            for (tree_iterator next = nextOf(node); next != end && !less(keyOf(node), keyOf(next)); next = nextOf(node)) {
                node = next;
            }
            return node;
        }
    };

}
