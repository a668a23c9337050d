// object_model::o_typed_item: a 9-byte typed value stored as it is: the u8 storage class at 0 and
// the u64 value at 1. Ordered by the value alone (unsigned); == compares every byte.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct o_typed_item
    {
        std::uint8_t m_storage_class = 0;
        std::uint64_t m_value = 0;

        bool operator<(const o_typed_item &other) const { return m_value < other.m_value; }
        bool operator==(const o_typed_item &other) const = default;
    };
#pragma pack(pop)

    static_assert(sizeof(o_typed_item) == 9);

}
