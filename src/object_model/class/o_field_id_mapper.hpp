// object_model::o_field_id_mapper: the stored root of a FieldIDMapper, 38 bytes, little-endian:
//   0  u16 (0)   2  u64 cluster-offset b-index (0: not created)
//   10 u64 exception-offset b-index (0: not created)   18 u64 name-offset map (0: not created)
//   26 u32 next name offset (64)   30 u32 next cluster offset (64)
//   34 u32 field offset range: the highest offset an assign operation returned (0)
// An overlay of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_field_id_mapper : public o_fixed<o_field_id_mapper>
    {
    public:
        static constexpr std::uint32_t c_first_free_offset = 64;

        o_field_id_mapper()
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            setNextNameOffset(c_first_free_offset);
            setNextClusterOffset(c_first_free_offset);
        }

        std::uint64_t getClusterOffsets() const { return loadUnaligned<std::uint64_t>(m_bytes, c_clusters); }
        void setClusterOffsets(std::uint64_t address) { storeUnaligned(m_bytes, c_clusters, address); }
        std::uint64_t getExceptionOffsets() const { return loadUnaligned<std::uint64_t>(m_bytes, c_exceptions); }
        void setExceptionOffsets(std::uint64_t address) { storeUnaligned(m_bytes, c_exceptions, address); }
        std::uint64_t getNameOffsets() const { return loadUnaligned<std::uint64_t>(m_bytes, c_names); }
        void setNameOffsets(std::uint64_t address) { storeUnaligned(m_bytes, c_names, address); }
        std::uint32_t getNextNameOffset() const { return loadUnaligned<std::uint32_t>(m_bytes, c_next_name); }
        void setNextNameOffset(std::uint32_t offset) { storeUnaligned(m_bytes, c_next_name, offset); }
        std::uint32_t getNextClusterOffset() const { return loadUnaligned<std::uint32_t>(m_bytes, c_next_cluster); }
        void setNextClusterOffset(std::uint32_t offset) { storeUnaligned(m_bytes, c_next_cluster, offset); }
        std::uint32_t getFieldOffsetRange() const { return loadUnaligned<std::uint32_t>(m_bytes, c_range); }
        void setFieldOffsetRange(std::uint32_t offset) { storeUnaligned(m_bytes, c_range, offset); }

    private:
        static constexpr unsigned c_clusters = 2;
        static constexpr unsigned c_exceptions = 10;
        static constexpr unsigned c_names = 18;
        static constexpr unsigned c_next_name = 26;
        static constexpr unsigned c_next_cluster = 30;
        static constexpr unsigned c_range = 34;

        std::uint8_t m_bytes[38];
    };
#pragma pack(pop)

    static_assert(sizeof(o_field_id_mapper) == 38);

}
