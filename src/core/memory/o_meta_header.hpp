// o_meta_header: the 46 bytes at address 0 of every prefix, little-endian:
//   0 u16 version (0)   2 u32 page size   6 u32 slab size   10 realm 0   28 realm 1
// o_realm, 18 bytes: u16 version (0), u64 head address of the realm's SlabDef tree, u64 head
// address of its CapacityItem tree. Written once by the prefix's formatting; a header of only
// zeros is a prefix whose formatting never reached a commit.
// Packed overlays (alignment 1); fields read by value.
#pragma once

#include <cstdint>

#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    struct o_realm
    {
        std::uint16_t m_version = 0;
        std::uint64_t m_slab_defs = 0;
        std::uint64_t m_capacities = 0;
    };

    class o_meta_header : public o_fixed<o_meta_header>
    {
    public:
        o_meta_header(std::uint32_t page_size, std::uint32_t slab_size) : m_page_size(page_size), m_slab_size(slab_size) {}

        bool isZero() const
        {
            const o_realm r0 = m_realms[0];
            const o_realm r1 = m_realms[1];
            return m_version == 0 && m_page_size == 0 && m_slab_size == 0 && r0.m_slab_defs == 0 &&
                   r0.m_capacities == 0 && r1.m_slab_defs == 0 && r1.m_capacities == 0;
        }

        std::uint16_t m_version = 0;
        std::uint32_t m_page_size;
        std::uint32_t m_slab_size;
        o_realm m_realms[2] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(o_realm) == 18 && sizeof(o_meta_header) == 46);

}
