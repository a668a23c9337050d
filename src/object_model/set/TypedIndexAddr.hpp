// object_model::TypedIndexAddr<AddrT, IndexT>: the value of a set's or dict's hash entry, stored
// as it is: the bucket index's address value (AddrT) and the u8 form of that index; IndexT only
// names the bucket's index type. 10 bytes for set buckets, 19 for dict buckets.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>

namespace hvk::object_model
{

#pragma pack(push, 1)
    template <typename AddrT, typename IndexT> struct TypedIndexAddr
    {
        AddrT m_address;
        std::uint8_t m_type = 0;
    };
#pragma pack(pop)

}
