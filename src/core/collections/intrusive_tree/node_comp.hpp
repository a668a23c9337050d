// node_comp_t<NodePtrT, KeyOfT, ItemCompT>: the strict less-than of a tree kind, between a
// node and a probe in either order and between two nodes. KeyOfT::key(node) reads the node's
// ordering key through its node pointer (mapping the node for reading); ItemCompT orders such
// keys and the probes that the kind is searched with (whole items or bare keys). Handles of
// any type derived from vtypeless and node cursors are nodes, everything else is a probe;
// KeyOfT::key takes either kind of node. When ItemCompT orders two keys in one comparison
// (order, giving std::weak_ordering), the comparator offers it too, which reads a node's key once.
// A small value passed by value into every search and expanded in place; it holds a copy of
// the item comparator, which is empty for all kinds but those whose order has parameters.
// Thread-safety: as the item comparator (the system's are stateless or read-only).
#pragma once

#include <compare>
#include <type_traits>

#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    template <typename NodePtrT, typename KeyOfT, typename ItemCompT> class node_comp_t
    {
        // handles, and the cursors searches walk with
        template <typename K>
        static constexpr bool is_node = std::is_base_of_v<vtypeless, K> || is_node_cursor<K>::value;

        template <typename K> static decltype(auto) keyOf(const K &value)
        {
            if constexpr (is_node<K>) {
                return KeyOfT::key(value);
            } else {
                return (value);
            }
        }

    public:
        node_comp_t() = default;
        explicit node_comp_t(const ItemCompT &item_comp) : m_item_comp(item_comp) {}

        // Either side a node (a handle or a cursor) or a probe; at least one a node.
        template <typename L, typename R>
            requires(is_node<L> || is_node<R>)
        bool operator()(const L &lhs, const R &rhs) const
        {
            return m_item_comp(keyOf(lhs), keyOf(rhs));
        }

        // The same order as one comparison (when ItemCompT offers order).
        template <typename L, typename R>
            requires((is_node<L> || is_node<R>) && requires(const ItemCompT &c, const L &l, const R &r) {
                        c.order(keyOf(l), keyOf(r));
                    })
        std::weak_ordering order(const L &lhs, const R &rhs) const
        {
            return m_item_comp.order(keyOf(lhs), keyOf(rhs));
        }

        const ItemCompT &item_comp() const { return m_item_comp; }

    private:
        [[no_unique_address]] ItemCompT m_item_comp{};
    };

}
