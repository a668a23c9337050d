// object_model::TypedAddress: a u64 naming a stored record and its kind: the storage class in
// bits 50-63 over an address in bits 0-49 (addresses of a prefix fit in 50 bits). Stored as it
// is (the collector's list keeps these words). A plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <utility>

#include <core/memory/Address.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    struct TypedAddress
    {
        static constexpr unsigned TYPE_SHIFT = 50;
        static constexpr std::uint64_t ADDRESS_MASK = (std::uint64_t(1) << TYPE_SHIFT) - 1;

        std::uint64_t m_value = 0;

        constexpr Address getAddress() const { return Address(m_value & ADDRESS_MASK); }
        constexpr StorageClass getType() const { return static_cast<StorageClass>(m_value >> TYPE_SHIFT); }

        // Requires: the address fits in 50 bits.
        constexpr void setAddress(Address address) { m_value = (m_value & ~ADDRESS_MASK) | address.m_value; }
        constexpr void setType(StorageClass storage_class)
        {
            m_value = (std::uint64_t(storage_class) << TYPE_SHIFT) | (m_value & ADDRESS_MASK);
        }

        constexpr bool operator==(const TypedAddress &) const = default;
    };

    static_assert(sizeof(TypedAddress) == 8);

    // The storage class over the unique address's record address; the instance id is dropped.
    constexpr TypedAddress toTypedAddress(const std::pair<UniqueAddress, StorageClass> &typed)
    {
        return TypedAddress{(std::uint64_t(typed.second) << TypedAddress::TYPE_SHIFT) |
                            (typed.first.getValue() >> UniqueAddress::INSTANCE_ID_BITS)};
    }

}
