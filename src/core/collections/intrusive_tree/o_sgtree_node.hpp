// o_sgtree_node<PayloadT, LinkT>: a b-index tree node: the links (LinkT, 24 bytes) and then the
// payload from byte 24 (a bindex_types::bindex_node: the item, which is the node's key, then
// the u64 address of the node's data block). Fixed size 24 + sizeof(PayloadT); the payload
// gives the key through get_key(). A new node has all links 0; its payload is built from the
// constructor's arguments.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <type_traits>

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename PayloadT, typename LinkT = tree_ptr_set<Address>>
    class o_sgtree_node : public o_fixed<o_sgtree_node<PayloadT, LinkT>>
    {
    public:
        using payload_type = PayloadT;

        template <typename... Args>
            requires std::is_constructible_v<PayloadT, const Args &...>
        explicit o_sgtree_node(const Args &...args) : m_data(args...)
        {
        }

        auto get_key() const { return m_data.get_key(); }

        LinkT m_links;
        PayloadT m_data;
    };
#pragma pack(pop)

    static_assert(sizeof(o_sgtree_node<std::uint64_t>) == 32);

}
