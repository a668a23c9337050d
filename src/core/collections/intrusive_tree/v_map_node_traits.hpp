// v_map_node_traits<ValueT, LinkT>: one map node kind: the node layout v_map_node, its node
// pointer, its comparator comp_t (string_key_less between the node's stored key and a probe: a
// C string or a std::string) and its node handle (intrusive_node).
// The stored key and the value behind it are decoded within the node's bytes: the size a
// search's cursor read (the node's stored size, or its allocation's when it had to map the
// node), a handle's allocation. The packed length, the key's bytes and the value must lie
// inside them, else IOException "Data decoding error: corrupt data detected"; a packed length
// longer than 5 bytes is InternalException "bad data". So a damaged node never makes a search
// read past the bytes it has at hand.
// Stateless types; thread-safety as the handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <core/collections/intrusive_tree/intrusive_node.hpp>
#include <core/collections/intrusive_tree/node_comp.hpp>
#include <core/collections/intrusive_tree/string_key_less.hpp>
#include <core/collections/intrusive_tree/v_map_node.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

    template <typename ValueT, typename LinkT = tree_ptr_set<Address>> struct v_map_node_traits
    {
        using node_type = v_map_node<ValueT, LinkT>;
        using node_ptr = v_ptr<node_type>;

        struct key_of
        {
            // The stored key's bytes, inside the node's bytes.
            template <typename N> static std::string_view key(const N &node) { return entry(node).first; }
        };

        // The stored value, inside the node's bytes.
        template <typename N> static const ValueT &value_of(const N &node) { return *entry(node).second; }

        // The key and the value of a node (a handle or a cursor), checked as the header says.
        template <typename N> static std::pair<std::string_view, const ValueT *> entry(const N &node)
        {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(node.getData());
            const std::optional<std::uint32_t> cached = node.getCachedSize();
            const std::uint64_t size =
                cached ? *cached : node.getMemspace().getAllocator().getAllocSize(node.getAddress(), node_ptr::c_realm);
            const_bounded_buf_t buf(Settings::m_decode_error, bytes, bytes + size);
            buf.advance(sizeof(node_type));
            using length_t = o_packed_int<std::uint32_t>;
            const std::uint64_t length_size = length_t::safeSizeOf(buf);
            const std::uint32_t length = length_t::__const_ref(buf.begin()).value();
            buf.require(length_size + length + sizeof(ValueT));
            const auto *key = reinterpret_cast<const char *>(buf.begin() + length_size);
            return {std::string_view(key, length), reinterpret_cast<const ValueT *>(key + length)};
        }

        using comp_t = node_comp_t<node_ptr, key_of, string_key_less<>>;
        using node = intrusive_node<node_type, comp_t, LinkT>;
    };

}
