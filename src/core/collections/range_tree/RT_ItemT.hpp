// RT_ItemT<K, AddrT>: an item of a range tree's block index, 24 bytes stored as they are: the
// first item of the block (a BlockItemT: key at 0, UniqueAddress at 8) and the u64 address of
// the block's b-index at 16. std::less orders by key first (signed for a signed K), then by
// address; the block address is not compared.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>

#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename K, typename AddrT = UniqueAddress> struct RT_ItemT
    {
        BlockItemT<K, AddrT> m_first;
        std::uint64_t m_block = 0;

        friend bool operator<(const RT_ItemT &lhs, const RT_ItemT &rhs)
        {
            const K a = lhs.m_first.m_key;
            const K b = rhs.m_first.m_key;
            if (a != b) {
                return a < b;
            }
            return lhs.m_first.m_address < rhs.m_first.m_address;
        }
    };
#pragma pack(pop)

    static_assert(sizeof(RT_ItemT<std::int64_t>) == 24);

}
