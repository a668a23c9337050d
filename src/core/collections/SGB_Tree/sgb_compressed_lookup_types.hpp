// sgb_compressed_lookup_types<...>: the type bundle of a compressed lookup tree: the item type
// T with its order CompT (against the index's lookup keys too), the compressed item C with its
// order CCompT (against compressed keys too), the block header H and the tree header data D.
// H is built from a node's first item and offers canFit (an item or key shares the node's
// high part), compress (an item or a key) and uncompress (C back to T).
// Types only.
#pragma once

#include <cstdint>

#include <core/collections/SGB_Tree/o_sgb_compressed_lookup_tree_node.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_head.hpp>
#include <core/collections/intrusive_tree/SGB_IntrusiveNode.hpp>
#include <core/collections/intrusive_tree/h_alpha_sqrt2_t.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>

namespace hvk
{

    template <typename ItemT, typename CompressedT, typename CompT, typename CCompT, typename HeaderT,
              typename TreeHeaderT>
    struct sgb_compressed_lookup_types
    {
        using item_t = ItemT;
        using compressed_t = CompressedT;
        using comp_t = CompT;
        using ccomp_t = CCompT;
        using header_t = HeaderT;
        using tree_header_t = TreeHeaderT;

        using o_sgb_node_t = o_sgb_compressed_lookup_tree_node<sgb_compressed_lookup_types>;
        using o_tree_head_t = o_sgb_tree_head<TreeHeaderT>;
        using heap_comp_t = sgb_heap_comp<CCompT>;
        using NodeT = SGB_IntrusiveNode<o_sgb_node_t, ItemT, CompT>;
        using TreeT = v_sgtree<NodeT, intrusive::detail::h_alpha_sqrt2_t>;

        static heap_comp_t makeHeapComp(const CompT &) { return heap_comp_t(); }
    };

}
