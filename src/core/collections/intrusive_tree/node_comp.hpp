// node_comp_t<NodePtrT, KeyOfT, ItemCompT>: the strict less-than of a tree kind, between a
// node and a probe in either order and between two nodes. KeyOfT::key(node) reads the node's
// ordering key through its node pointer (mapping the node for reading); ItemCompT orders such
// keys and the probes that the kind is searched with (whole items or bare keys). Handles of
// any type derived from vtypeless are nodes, everything else is a probe.
// A small value passed by value into every search and expanded in place; it holds a copy of
// the item comparator, which is empty for all kinds but those whose order has parameters.
// Thread-safety: as the item comparator (the system's are stateless or read-only).
#pragma once

#include <type_traits>

#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    template <typename NodePtrT, typename KeyOfT, typename ItemCompT> class node_comp_t
    {
        template <typename K> static constexpr bool is_probe = !std::is_base_of_v<vtypeless, K>;

    public:
        node_comp_t() = default;
        explicit node_comp_t(const ItemCompT &item_comp) : m_item_comp(item_comp) {}

        bool operator()(const NodePtrT &lhs, const NodePtrT &rhs) const
        {
            return m_item_comp(KeyOfT::key(lhs), KeyOfT::key(rhs));
        }

        template <typename K>
            requires is_probe<K>
        bool operator()(const NodePtrT &node, const K &probe) const
        {
            return m_item_comp(KeyOfT::key(node), probe);
        }

        template <typename K>
            requires is_probe<K>
        bool operator()(const K &probe, const NodePtrT &node) const
        {
            return m_item_comp(probe, KeyOfT::key(node));
        }

        const ItemCompT &item_comp() const { return m_item_comp; }

    private:
        [[no_unique_address]] ItemCompT m_item_comp{};
    };

}
