// AddressType: a byte offset inside a prefix, kept apart from plain integers.
// UniqueAddress: an address shifted left by 14 bits with a 14-bit instance id in the low
// bits, so that an address reused after a free still yields a new identity.
// Both are trivially copyable 8-byte values stored as they are in records.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>

namespace hvk
{

    template <typename T> struct AddressType
    {
        T m_value = 0;

        constexpr AddressType() = default;
        constexpr AddressType(T value) : m_value(value) {}
        constexpr operator T() const { return m_value; }
        constexpr bool isValid() const { return m_value != 0; }
    };

    template <typename T> std::ostream &operator<<(std::ostream &os, const AddressType<T> &address)
    {
        return os << address.m_value;
    }

    using Address = AddressType<std::uint64_t>;
    static_assert(sizeof(Address) == 8);

    struct UniqueAddress
    {
        static constexpr unsigned INSTANCE_ID_BITS = 14;
        static constexpr std::uint64_t INSTANCE_ID_MASK = (std::uint64_t(1) << INSTANCE_ID_BITS) - 1;

        std::uint64_t m_value = 0;

        constexpr UniqueAddress() = default;
        constexpr UniqueAddress(Address address, std::uint16_t instance_id)
            : m_value((address.m_value << INSTANCE_ID_BITS) | (instance_id & INSTANCE_ID_MASK))
        {
        }

        static constexpr UniqueAddress fromValue(std::uint64_t value)
        {
            UniqueAddress result;
            result.m_value = value;
            return result;
        }

        constexpr Address getAddress() const { return Address(m_value >> INSTANCE_ID_BITS); }
        constexpr std::uint16_t getInstanceId() const { return static_cast<std::uint16_t>(m_value & INSTANCE_ID_MASK); }
        constexpr std::uint64_t getValue() const { return m_value; }
        constexpr auto operator<=>(const UniqueAddress &) const = default;
    };

    static_assert(sizeof(UniqueAddress) == 8);

}
