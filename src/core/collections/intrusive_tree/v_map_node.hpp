// v_map_node<ValueT, LinkT>: the node of a persistent map: the links (24 bytes, 0 when built),
// then the key as an o_base_string (packed length, then the bytes), then the value (an overlay
// such as o_simple) directly after the key. Built from a key (a C string, null for the empty
// key, or a std::string) and the value's constructor argument; its size is 24 + the packed
// length + the key's length + the value's size, which storedSize reads from the node's first
// bytes.
// An overlay of alignment 1; not thread-safe. The key read by the tree comparator is decoded
// within the node's bytes (v_map_node_traits); key() and value() here walk unchecked.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include <core/collections/intrusive_tree/tree_ptr_set.hpp>
#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename ValueT, typename LinkT = tree_ptr_set<Address>>
    class v_map_node : public o_base<v_map_node<ValueT, LinkT>, 0, false>
    {
    public:
        using key_type = o_base_string<false>;
        using value_type = ValueT;
        using Members = Foundation::Chain<key_type, value_type>;

        template <typename K, typename V> static auto memberArgs(const K &key, const V &value)
        {
            return std::make_tuple(std::forward_as_tuple(key), std::forward_as_tuple(value));
        }

        template <typename K, typename V> v_map_node(const K &key, const V &value) { this->arrangeMembers(key, value); }

        // The most leading bytes storedSize reads: the links and the longest key length.
        static constexpr std::uint64_t c_size_probe = sizeof(LinkT) + o_packed_int<std::uint32_t>::c_max_bytes;

        // The node's size as its stored key length gives it, read from its first available
        // bytes; 0 when the length's bytes run past them. A length longer than 5 bytes is
        // InternalException "bad data".
        static std::uint64_t storedSize(const std::uint8_t *bytes, std::uint64_t available)
        {
            static_assert(std::is_base_of_v<o_fixed<ValueT>, ValueT>, "the value has a fixed size");
            using length_t = o_packed_int<std::uint32_t>;
            if (available <= sizeof(LinkT)) {
                return 0;
            }
            const std::uint8_t *length = bytes + sizeof(LinkT);
            const unsigned length_size = length_t::sizeWithin(length, bytes + available);
            if (length_size == 0) {
                return 0;
            }
            return sizeof(LinkT) + length_size + length_t::__const_ref(length).value() + sizeof(ValueT);
        }

        const key_type &key() const { return this->getDynFirst(Foundation::Type<key_type>(), 0); }
        const value_type &value() const { return this->getDynAfter(key(), Foundation::Type<value_type>(), 0); }
        value_type &value()
        {
            return this->getDynAfter(static_cast<const v_map_node *>(this)->key(), Foundation::Type<value_type>(), 0);
        }

        LinkT m_links;
    };
#pragma pack(pop)

    // The links; key and value are members.
    static_assert(detail::fixedSize<v_map_node<o_base_string<>>>() == 24);

}
