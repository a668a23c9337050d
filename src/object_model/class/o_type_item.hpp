// o_type_item: the 8-byte stored count of one schema type of a member: u16 0, u16 type, u32
// count. The items of a cell's vector of other types, ordered by type (less); a cell's
// secondary slot has the same layout, so a type moves between the two as one item.
// A plain packed value; thread-safe to read.
#pragma once

#include <cstdint>

#include <object_model/class/SchemaTypeId.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct o_type_item
    {
        std::uint16_t m_zero = 0;
        SchemaTypeId m_type = 0;
        std::uint32_t m_count = 0;

        o_type_item() = default;
        o_type_item(SchemaTypeId type, std::uint32_t count) : m_type(type), m_count(count) {}

        // Empty: no type, or a count of 0.
        bool operator!() const { return m_type == 0 || m_count == 0; }

        struct less
        {
            bool operator()(const o_type_item &lhs, const o_type_item &rhs) const { return lhs.m_type < rhs.m_type; }
        };
    };
#pragma pack(pop)

    static_assert(sizeof(o_type_item) == 8);

}
