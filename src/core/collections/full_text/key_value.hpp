// key_value<K, V>: an index item of a key followed directly by a value, no padding, stored as it
// is. Its order, both std::less of the item and key_value::comparer, compares the keys alone (by
// the key type's own order), so items with equal keys are equivalent whatever their values;
// either also compares an item with a bare key (a value that converts to K, so a signed key
// is taken as its two's-complement bits) in both orders. A b-index of such items joins by key.
// A plain value; thread-safe to read.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <type_traits>

#include <core/collections/b_index/bindex_item_traits.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename K, typename V> struct key_value
    {
        static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);

        K m_key;
        V m_value;

        // All bytes zero.
        key_value() : m_key(zero<K>()), m_value(zero<V>()) {}
        key_value(const K &key, const V &value) : m_key(key), m_value(value) {}

        K key() const { return m_key; }

        // Orders items and bare keys by key.
        struct comparer
        {
            using is_transparent = void;

            template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const
            {
                return keyOf(lhs) < keyOf(rhs);
            }

            static K keyOf(const key_value &item) { return item.m_key; }
            template <typename X> static K keyOf(const X &key) { return K(key); }
        };

    private:
        template <typename X> static X zero() { return std::bit_cast<X>(std::array<std::uint8_t, sizeof(X)>{}); }
    };
#pragma pack(pop)

    static_assert(sizeof(key_value<std::uint64_t, std::uint64_t>) == 16);
    static_assert(sizeof(key_value<std::uint32_t, std::uint32_t>) == 8);

    template <typename K, typename V> struct bindex_item_traits<key_value<K, V>>
    {
        using join_key_type = K;
        using limit_type = key_value<K, V>;

        static K joinKeyOf(const key_value<K, V> &item) { return item.m_key; }
    };

}

// std::less of an item is its comparer, bare keys included.
template <typename K, typename V> struct std::less<hvk::key_value<K, V>> : hvk::key_value<K, V>::comparer
{
};
