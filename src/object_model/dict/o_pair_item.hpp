// object_model::o_pair_item: an 18-byte key-value pair of typed values stored as they are: the
// key at 0, the value at 9. Ordered by the key's u64 value alone (bytes 1 to 8); == compares
// every byte.
// A plain value; thread-safe to read.
#pragma once

#include <object_model/set/o_typed_item.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct o_pair_item
    {
        o_typed_item m_first;
        o_typed_item m_second;

        bool operator<(const o_pair_item &other) const { return m_first < other.m_first; }
        bool operator==(const o_pair_item &other) const = default;
    };
#pragma pack(pop)

    static_assert(sizeof(o_pair_item) == 18);

}
