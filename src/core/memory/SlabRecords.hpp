// The slab manager's stored records, 12 bytes each, items of the two sorted-group trees of a
// realm in the prefix's meta pages, little-endian:
//   SlabDef       u32 slab id, u32 remaining capacity, u32 lost capacity: one per existing slab
//                 of the realm; ordered and equal by slab id, also against a bare u32 id.
//   CapacityItem  u32 remaining capacity, u32 lost capacity, u32 slab id: one per SlabDef with
//                 the same values; ordered by descending capacity, then ascending slab id, also
//                 against a u64 key capacity × 2^32 + slab id; equal by capacity and slab id.
// The values are those last saved; a reserved slab is recorded with capacity 0 and lost 0.
// Packed values (alignment 1): fields are read by value.
#pragma once

#include <cstdint>
#include <ostream>

namespace hvk
{

#pragma pack(push, 1)
    struct SlabDef
    {
        std::uint32_t m_slab = 0;
        std::uint32_t m_capacity = 0;
        std::uint32_t m_lost_capacity = 0;

        SlabDef() = default;
        SlabDef(std::uint32_t slab, std::uint64_t capacity, std::uint64_t lost_capacity)
            : m_slab(slab), m_capacity(static_cast<std::uint32_t>(capacity)),
              m_lost_capacity(static_cast<std::uint32_t>(lost_capacity))
        {
        }

        std::uint32_t slab() const { return m_slab; }
        std::uint32_t capacity() const { return m_capacity; }
        std::uint32_t lostCapacity() const { return m_lost_capacity; }

        struct CompT
        {
            bool operator()(const SlabDef &lhs, const SlabDef &rhs) const { return lhs.m_slab < rhs.m_slab; }
            bool operator()(const SlabDef &lhs, std::uint32_t slab) const { return lhs.m_slab < slab; }
            bool operator()(std::uint32_t slab, const SlabDef &rhs) const { return slab < rhs.m_slab; }
        };

        struct EqualT
        {
            bool operator()(const SlabDef &lhs, const SlabDef &rhs) const { return lhs.m_slab == rhs.m_slab; }
            bool operator()(const SlabDef &lhs, std::uint32_t slab) const { return lhs.m_slab == slab; }
        };
    };

    struct CapacityItem
    {
        std::uint32_t m_capacity = 0;
        std::uint32_t m_lost_capacity = 0;
        std::uint32_t m_slab = 0;

        CapacityItem() = default;
        CapacityItem(std::uint64_t capacity, std::uint64_t lost_capacity, std::uint32_t slab)
            : m_capacity(static_cast<std::uint32_t>(capacity)),
              m_lost_capacity(static_cast<std::uint32_t>(lost_capacity)), m_slab(slab)
        {
        }

        std::uint32_t capacity() const { return m_capacity; }
        std::uint32_t lostCapacity() const { return m_lost_capacity; }
        std::uint32_t slab() const { return m_slab; }

        struct CompT
        {
            bool operator()(const CapacityItem &lhs, const CapacityItem &rhs) const
            {
                return less(lhs.m_capacity, lhs.m_slab, rhs.m_capacity, rhs.m_slab);
            }
            bool operator()(const CapacityItem &lhs, std::uint64_t key) const
            {
                return less(lhs.m_capacity, lhs.m_slab, std::uint32_t(key >> 32), std::uint32_t(key));
            }
            bool operator()(std::uint64_t key, const CapacityItem &rhs) const
            {
                return less(std::uint32_t(key >> 32), std::uint32_t(key), rhs.m_capacity, rhs.m_slab);
            }
            static bool less(std::uint32_t a_capacity, std::uint32_t a_slab, std::uint32_t b_capacity,
                             std::uint32_t b_slab)
            {
                return a_capacity != b_capacity ? a_capacity > b_capacity : a_slab < b_slab;
            }
        };

        struct EqualT
        {
            bool operator()(const CapacityItem &lhs, const CapacityItem &rhs) const
            {
                return lhs.m_capacity == rhs.m_capacity && lhs.m_slab == rhs.m_slab;
            }
        };
    };
#pragma pack(pop)

    static_assert(sizeof(SlabDef) == 12 && sizeof(CapacityItem) == 12);

    // "SlabDef(slab=" slab ", capacity=" capacity ")"
    inline std::ostream &operator<<(std::ostream &os, const SlabDef &def)
    {
        return os << "SlabDef(slab=" << def.slab() << ", capacity=" << def.capacity() << ")";
    }

    // "CapacityItem(capacity=" capacity ", slab=" slab ")"
    inline std::ostream &operator<<(std::ostream &os, const CapacityItem &item)
    {
        return os << "CapacityItem(capacity=" << item.capacity() << ", slab=" << item.slab() << ")";
    }

}
