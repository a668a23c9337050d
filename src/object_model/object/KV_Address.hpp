// object_model::KV_Address: the address value of an object's key-value member index, 12 bytes:
// a u64 first word and a u32 second word. Made from an address: the first word takes it, the
// second is 0; turned back into an address: the first word. Two values differ when either word
// does.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct KV_Address
    {
        std::uint64_t m_first = 0;
        std::uint32_t m_second = 0;

        KV_Address() = default;
        KV_Address(Address address) : m_first(address.m_value) {}

        operator Address() const { return Address(m_first); }
        explicit operator bool() const { return m_first != 0; }
        bool operator==(const KV_Address &) const = default;
    };
#pragma pack(pop)

    static_assert(sizeof(KV_Address) == 12);

}
