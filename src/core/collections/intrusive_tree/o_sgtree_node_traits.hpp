// o_sgtree_node_traits<PayloadT, ItemCompT, LinkT>: one b-index node kind: the node layout
// o_sgtree_node of the payload, its node pointer, its comparator comp_t (the b-index's item
// comparator applied to the node's key, get_key(), and a probe: a whole item or, where the
// item comparator takes one, a bare key) and its node handle (intrusive_node).
// Stateless types; thread-safety as the handles.
#pragma once

#include <core/collections/intrusive_tree/intrusive_node.hpp>
#include <core/collections/intrusive_tree/node_comp.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node.hpp>

namespace hvk
{

    template <typename PayloadT, typename ItemCompT, typename LinkT = tree_ptr_set<Address>>
    struct o_sgtree_node_traits
    {
        using node_type = o_sgtree_node<PayloadT, LinkT>;
        using node_ptr = v_ptr<node_type>;

        struct key_of
        {
            template <typename N> static auto key(const N &node) { return node->get_key(); }
        };

        using comp_t = node_comp_t<node_ptr, key_of, ItemCompT>;
        using node = intrusive_node<node_type, comp_t, LinkT>;
    };

}
