// o_range_tree: the stored root of a range tree, 30 bytes, little-endian:
//   0  u16 (0)   2  u32 maximum block size   6  u64 block index head (a v_bindex)
//   14 u64 null block head (a v_bindex; 0 until the first object without a key)
//   22 u64 item count: the pairs of every range block plus the objects of the null block
// An overlay of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk
{

#pragma pack(push, 1)
    class o_range_tree : public o_fixed<o_range_tree>
    {
    public:
        explicit o_range_tree(std::uint32_t max_block_size, std::uint64_t count = 0)
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            storeUnaligned(m_bytes, c_max_block_size, max_block_size);
            setCount(count);
        }

        std::uint32_t getMaxBlockSize() const { return loadUnaligned<std::uint32_t>(m_bytes, c_max_block_size); }
        std::uint64_t getBlockIndex() const { return loadUnaligned<std::uint64_t>(m_bytes, c_block_index); }
        void setBlockIndex(std::uint64_t address) { storeUnaligned(m_bytes, c_block_index, address); }
        std::uint64_t getNullBlock() const { return loadUnaligned<std::uint64_t>(m_bytes, c_null_block); }
        void setNullBlock(std::uint64_t address) { storeUnaligned(m_bytes, c_null_block, address); }
        std::uint64_t getCount() const { return loadUnaligned<std::uint64_t>(m_bytes, c_count); }
        void setCount(std::uint64_t count) { storeUnaligned(m_bytes, c_count, count); }

    private:
        static constexpr unsigned c_max_block_size = 2;
        static constexpr unsigned c_block_index = 6;
        static constexpr unsigned c_null_block = 14;
        static constexpr unsigned c_count = 22;

        std::uint8_t m_bytes[30];
    };
#pragma pack(pop)

    static_assert(sizeof(o_range_tree) == 30);

}
