// o_limited_matrix: the stored head of a limited matrix, 50 bytes, little-endian:
//   0  u16 (0)    2  u64 column-0 vector head    10  u64 row index    18  u64 other-columns
//   vector head   26  u64 item count (set cells)   34  16 bytes reserved (zeros)
// o_dim2_index_item: one row-index entry, 12 bytes: u32 row, then u64 base, the slot of the
// row's column 1 in the other-columns vector; entries are ordered by row (unsigned).
// Overlays of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk
{

#pragma pack(push, 1)
    class o_limited_matrix : public o_fixed<o_limited_matrix>
    {
    public:
        o_limited_matrix() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

        std::uint64_t getColumn0() const { return loadUnaligned<std::uint64_t>(m_bytes, c_column0); }
        void setColumn0(std::uint64_t address) { storeUnaligned(m_bytes, c_column0, address); }
        std::uint64_t getIndex() const { return loadUnaligned<std::uint64_t>(m_bytes, c_index); }
        void setIndex(std::uint64_t address) { storeUnaligned(m_bytes, c_index, address); }
        std::uint64_t getOtherColumns() const { return loadUnaligned<std::uint64_t>(m_bytes, c_other); }
        void setOtherColumns(std::uint64_t address) { storeUnaligned(m_bytes, c_other, address); }
        std::uint64_t getItemCount() const { return loadUnaligned<std::uint64_t>(m_bytes, c_count); }
        void setItemCount(std::uint64_t count) { storeUnaligned(m_bytes, c_count, count); }

    private:
        static constexpr unsigned c_column0 = 2;
        static constexpr unsigned c_index = 10;
        static constexpr unsigned c_other = 18;
        static constexpr unsigned c_count = 26;

        std::uint8_t m_bytes[50];
    };

    struct o_dim2_index_item
    {
        std::uint32_t m_row;
        std::uint64_t m_base;

        // Orders entries by row alone.
        struct less
        {
            bool operator()(const o_dim2_index_item &lhs, const o_dim2_index_item &rhs) const
            {
                return lhs.m_row < rhs.m_row;
            }
        };

        friend bool operator==(const o_dim2_index_item &lhs, const o_dim2_index_item &rhs)
        {
            return lhs.m_row == rhs.m_row && lhs.m_base == rhs.m_base;
        }
    };
#pragma pack(pop)

    static_assert(sizeof(o_limited_matrix) == 50);
    static_assert(sizeof(o_dim2_index_item) == 12);

}
