// intrusive_node<NodeT, CompT, LinkT>: the node handle of the b-index node trees and the maps: a
// v_object over the node layout NodeT (so a container creates nodes through it), bound by
// type to the kind's comparator CompT and to the link record LinkT at the layout's start. It
// has the fields of a node pointer and no others; destroying it only drops its share of the
// mapping, the node stays stored and linked.
// Thread-safety: as vtypeless.
#pragma once

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/memory/Address.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename NodeT, typename CompT, typename LinkT = tree_ptr_set<Address>>
    class intrusive_node : public v_object<NodeT>
    {
    public:
        using comp_t = CompT;
        using link_type = LinkT;
        using node_ptr = v_ptr<NodeT>;

        using v_object<NodeT>::v_object;
        intrusive_node() = default;
    };

}
