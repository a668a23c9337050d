// o_tag_index: the stored root of a tag index (a prefix's or a nested one of composite tags),
// 50 bytes: u16 0, the head addresses of the short-tag and the long-tag inverted indexes, the
// head address of the composite map (0 = none yet), then 24 zero bytes. Allocated all zero;
// the index addresses are written once, the map's when the map is made.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_tag_index : public o_fixed<o_tag_index>
    {
    public:
        Address getShortIndex() const { return loadUnaligned<std::uint64_t>(m_short_index, 0); }
        Address getLongIndex() const { return loadUnaligned<std::uint64_t>(m_long_index, 0); }
        Address getIndexMap() const { return loadUnaligned<std::uint64_t>(m_index_map, 0); }

        void setShortIndex(Address address) { storeUnaligned<std::uint64_t>(m_short_index, 0, address); }
        void setLongIndex(Address address) { storeUnaligned<std::uint64_t>(m_long_index, 0, address); }
        void setIndexMap(Address address) { storeUnaligned<std::uint64_t>(m_index_map, 0, address); }

    private:
        std::uint16_t m_reserved = 0;
        std::uint8_t m_short_index[8] = {};
        std::uint8_t m_long_index[8] = {};
        std::uint8_t m_index_map[8] = {};
        std::uint8_t m_zero[24] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(o_tag_index) == 50);

}
