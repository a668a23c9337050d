// sgb_types<...>: the type bundle of a plain sorted-group tree: the item type, its order CompT
// (which also orders items against the lookup keys of the kind), the item equality EqualT that
// finds the item to erase, the count type (u16), the type the node links are handed out as,
// the node header and the tree header (none in plain trees). From them follow the node layout,
// the head layout, the node handle and the scapegoat tree of nodes.
// Types only.
#pragma once

#include <cstdint>

#include <core/collections/SGB_Tree/o_sgb_tree_head.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_node.hpp>
#include <core/collections/intrusive_tree/SGB_IntrusiveNode.hpp>
#include <core/collections/intrusive_tree/h_alpha_sqrt2_t.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

    template <typename ItemT, typename CompT, typename EqualT, typename CountT = std::uint16_t,
              typename AddressT = Address, typename NodeHeaderT = o_null, typename TreeHeaderT = o_null>
    struct sgb_types
    {
        using item_t = ItemT;
        using comp_t = CompT;
        using equal_t = EqualT;
        using count_t = CountT;
        using address_t = AddressT;
        using node_header_t = NodeHeaderT;
        using tree_header_t = TreeHeaderT;

        using o_sgb_node_t = o_sgb_tree_node<sgb_types>;
        using o_tree_head_t = o_sgb_tree_head<TreeHeaderT>;
        using heap_comp_t = sgb_heap_comp<CompT>;
        using NodeT = SGB_IntrusiveNode<o_sgb_node_t, ItemT, CompT>;
        using TreeT = v_sgtree<NodeT, intrusive::detail::h_alpha_sqrt2_t>;

        static heap_comp_t makeHeapComp(const CompT &comp) { return heap_comp_t(comp); }
    };

}
