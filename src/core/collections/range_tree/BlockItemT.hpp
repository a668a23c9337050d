// BlockItemT<K, AddrT>: an item of a range-tree block, 16 bytes stored as they are: the key (u64
// or i64) at 0, the object's UniqueAddress at 8. CompT orders by address first (unsigned), then
// by key (signed for a signed K), so a block is in object-address order. Compared with a bare
// address, CompT looks at the item's address alone: a b-index of block items joins, bounds,
// peeks and limits by address. operator< is the pair order, by key, then by address, in which
// a range tree lays its ranges out; Hash is key XOR address.
// A plain value; thread-safe to read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <core/collections/b_index/bindex_item_traits.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename K, typename AddrT = UniqueAddress> struct BlockItemT
    {
        K m_key = 0;
        AddrT m_address;

        friend bool operator==(const BlockItemT &, const BlockItemT &) = default;

        // By value: a packed item may lie at any byte, so no reference binds to its members.
        template <typename A, typename B> static bool lexLess(A a1, A b1, B a2, B b2)
        {
            return a1 != b1 ? a1 < b1 : a2 < b2;
        }

        friend bool operator<(const BlockItemT &lhs, const BlockItemT &rhs)
        {
            return lexLess<K, AddrT>(lhs.m_key, rhs.m_key, lhs.m_address, rhs.m_address);
        }

        struct Hash
        {
            std::size_t operator()(const BlockItemT &item) const
            {
                const AddrT address = item.m_address;
                return static_cast<std::size_t>(static_cast<std::uint64_t>(item.m_key) ^ address.getValue());
            }
        };

        struct CompT
        {
            bool operator()(const BlockItemT &lhs, const BlockItemT &rhs) const
            {
                return lexLess<AddrT, K>(lhs.m_address, rhs.m_address, lhs.m_key, rhs.m_key);
            }
            bool operator()(const BlockItemT &lhs, const AddrT &rhs) const
            {
                const AddrT x = lhs.m_address;
                return x < rhs;
            }
            bool operator()(const AddrT &lhs, const BlockItemT &rhs) const
            {
                const AddrT y = rhs.m_address;
                return lhs < y;
            }
            bool operator()(const AddrT &lhs, const AddrT &rhs) const { return lhs < rhs; }
        };
    };
#pragma pack(pop)

    static_assert(sizeof(BlockItemT<std::int64_t>) == 16);

    template <typename K, typename AddrT> struct bindex_item_traits<BlockItemT<K, AddrT>>
    {
        using join_key_type = AddrT;
        using limit_type = AddrT;

        static AddrT joinKeyOf(const BlockItemT<K, AddrT> &item) { return item.m_address; }
    };

}
