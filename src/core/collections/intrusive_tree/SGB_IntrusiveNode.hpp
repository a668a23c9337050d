// SGB_IntrusiveNode<NodeT, ItemT, ItemCompT, NodeCompT, HeaderT>: the node handle of the SGB
// trees: a v_object over the SGB node layout NodeT (o_sgb_tree_node or
// o_sgb_compressed_lookup_tree_node), whose items are ItemT ordered by ItemCompT, with the node
// comparator NodeCompT (sgb_node_traits::comp_t) and the node header layout HeaderT. It has the
// fields of a node pointer and no others; destroying it only drops its share of the mapping.
// Thread-safety: as vtypeless.
#pragma once

#include <core/collections/intrusive_tree/sgb_node_traits.hpp>
#include <core/serialization/base.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename NodeT, typename ItemT, typename ItemCompT,
              typename NodeCompT = typename sgb_node_traits<NodeT, ItemCompT>::comp_t, typename HeaderT = o_null>
    class SGB_IntrusiveNode : public v_object<NodeT>
    {
    public:
        using item_type = ItemT;
        using item_comp_t = ItemCompT;
        using comp_t = NodeCompT;
        using header_type = HeaderT;
        using node_ptr = v_ptr<NodeT>;

        using v_object<NodeT>::v_object;
        SGB_IntrusiveNode() = default;
    };

}
