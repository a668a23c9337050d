// sgb_node_traits<NodeT, ItemCompT>: what the tree algorithms know of an SGB node layout NodeT:
// its node pointer and its comparator comp_t, which applies the SGB kind's item order ItemCompT
// to the node's lowest item and a probe (an item or a bare key, by kind). The layout gives that
// item as get_key() (uncompressed, for the compressed lookup nodes) and begins with the
// tree_ptr_set links.
// Stateless types; thread-safety as the handles.
#pragma once

#include <core/collections/intrusive_tree/node_comp.hpp>
#include <core/vspace/v_ptr.hpp>

namespace hvk
{

    template <typename NodeT, typename ItemCompT> struct sgb_node_traits
    {
        using node_type = NodeT;
        using node_ptr = v_ptr<NodeT>;

        struct key_of
        {
            template <typename N> static auto key(const N &node) { return node->get_key(); }
        };

        using comp_t = node_comp_t<node_ptr, key_of, ItemCompT>;
    };

}
