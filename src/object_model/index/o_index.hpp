// o_index: the stored record of a range index, 24 bytes, little-endian:
//   0  u16 version (0)   2  object header (8 bytes)   10 u16 flags (bits 0-13 instance id)
//   12 u16 index type (1: range tree)   14 u16 IndexDataType   16 u64 address of the range
//   tree's o_range_tree, 0 until the tree is made
// An overlay of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/index/IndexKey.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_index : public o_fixed<o_index>
    {
    public:
        static constexpr std::uint16_t c_range_tree = 1;

        explicit o_index(IndexDataType data_type, std::uint16_t index_type = c_range_tree)
        {
            storeUnaligned(m_tail, c_index_type, index_type);
            setDataType(static_cast<std::uint16_t>(data_type));
        }

        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }
        std::uint16_t getIndexType() const { return loadUnaligned<std::uint16_t>(m_tail, c_index_type); }
        std::uint16_t getDataType() const { return loadUnaligned<std::uint16_t>(m_tail, c_data_type); }
        void setDataType(std::uint16_t data_type) { storeUnaligned(m_tail, c_data_type, data_type); }
        std::uint64_t getRangeTree() const { return loadUnaligned<std::uint64_t>(m_tail, c_range_tree_offset); }
        void setRangeTree(std::uint64_t address) { storeUnaligned(m_tail, c_range_tree_offset, address); }

    private:
        // offsets within m_tail
        static constexpr unsigned c_index_type = 2;
        static constexpr unsigned c_data_type = 4;
        static constexpr unsigned c_range_tree_offset = 6;

        std::uint16_t m_version = 0;
        o_object_header m_header;
        // the flags, then the fields above
        std::uint8_t m_tail[14] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(o_index) == 24);

}
