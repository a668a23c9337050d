// The item types the sorted-vector tests run over (the integers, the two address types and
// the tag address with its passive-tag order), each with a maker from a small number and the
// key that its order compares, so a plain model can stand beside a block; a reader of a
// block's items and a maker of number runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/memory/Address.hpp>

namespace hvk::testing
{

    // first, first + step, ... (count numbers).
    inline std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t count, std::uint64_t step = 1)
    {
        std::vector<std::uint64_t> items;
        for (std::uint64_t i = 0; i < count; ++i) {
            items.push_back(first + i * step);
        }
        return items;
    }

    // A passive tag: bits 50-63 hold 0x1000; it compares as the address in its low 50 bits.
    inline TagAddress passiveTag(std::uint64_t address) { return TagAddress((std::uint64_t(0x1000) << 50) | address); }

    template <typename T> std::uint64_t rawOf(const T &item)
    {
        std::uint64_t raw = 0;
        std::memcpy(&raw, &item, sizeof(T));
        return raw;
    }

    // make(n) orders as n does; variant(n, pick) is an item equivalent to make(n), for the tag
    // address a passive tag when pick is odd (the others have no second form); key(item) is
    // what the order compares.
    template <typename T> struct ItemKind;

    template <> struct ItemKind<std::uint64_t>
    {
        static std::uint64_t make(int n) { return std::uint64_t(n); }
        static std::uint64_t variant(int n, unsigned) { return make(n); }
        static std::int64_t key(std::uint64_t item) { return std::int64_t(item); }
    };

    template <> struct ItemKind<std::int64_t>
    {
        // negative below 32, so the signed order shows
        static std::int64_t make(int n) { return std::int64_t(n) - 32; }
        static std::int64_t variant(int n, unsigned) { return make(n); }
        static std::int64_t key(std::int64_t item) { return item; }
    };

    template <> struct ItemKind<std::uint32_t>
    {
        static std::uint32_t make(int n) { return std::uint32_t(n); }
        static std::uint32_t variant(int n, unsigned) { return make(n); }
        static std::int64_t key(std::uint32_t item) { return item; }
    };

    template <> struct ItemKind<UniqueAddress>
    {
        static UniqueAddress make(int n) { return UniqueAddress(Address(std::uint64_t(n) + 1), 7); }
        static UniqueAddress variant(int n, unsigned) { return make(n); }
        static std::int64_t key(UniqueAddress item) { return std::int64_t(item.getValue()); }
    };

    template <> struct ItemKind<Address>
    {
        static Address make(int n) { return Address(std::uint64_t(n) * 16); }
        static Address variant(int n, unsigned) { return make(n); }
        static std::int64_t key(Address item) { return std::int64_t(item.m_value); }
    };

    template <> struct ItemKind<TagAddress>
    {
        static TagAddress make(int n) { return TagAddress(std::uint64_t(n)); }
        static TagAddress variant(int n, unsigned pick) { return pick % 2 ? passiveTag(std::uint64_t(n)) : make(n); }
        static std::int64_t key(TagAddress item)
        {
            const std::uint64_t raw = item.m_value;
            return std::int64_t((raw >> 50) == 0x1000 ? raw & ((std::uint64_t(1) << 50) - 1) : raw);
        }
    };

    // The items of a sorted-vector handle, in slot order.
    template <typename V> auto itemsOf(const V &vector)
    {
        std::vector<typename V::Block::item_type> items;
        for (const std::uint8_t *at = vector.begin(); at != vector.end(); at += V::Block::c_item_size) {
            items.push_back(V::itemAt(at));
        }
        return items;
    }

    template <typename V> std::vector<std::int64_t> keysOf(const V &vector)
    {
        std::vector<std::int64_t> keys;
        for (const auto &item : itemsOf(vector)) {
            keys.push_back(ItemKind<typename V::Block::item_type>::key(item));
        }
        return keys;
    }

}
