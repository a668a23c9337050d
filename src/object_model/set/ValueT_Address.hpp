// object_model::ValueT_Address<ItemT>: the address value of a set or dict bucket, exactly as wide
// as its item: it holds either one item or, in its first 8 bytes, a u64 storage address (the
// other bytes 0). Made from an address or an item; turned back into the address.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/memory/Address.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    template <typename ItemT> struct ValueT_Address
    {
        static_assert(sizeof(ItemT) >= 8);

        std::uint8_t m_bytes[sizeof(ItemT)] = {};

        ValueT_Address() = default;
        ValueT_Address(Address address) { std::memcpy(m_bytes, &address.m_value, 8); }
        explicit ValueT_Address(const ItemT &item) { std::memcpy(m_bytes, &item, sizeof(ItemT)); }

        operator Address() const
        {
            std::uint64_t address;
            std::memcpy(&address, m_bytes, 8);
            return Address(address);
        }
    };
#pragma pack(pop)

}
