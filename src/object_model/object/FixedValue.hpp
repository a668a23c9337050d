// object_model::FixedValue: a fixed member value as read from a value table of an immutable
// record, its storage class and 64-bit value. A PACK_2 value holds 21 sub-slots of 3 bits:
// for sub-slot k, bits 3k and 3k+1 the code (0 None, 1 False, 2 True, 3 deleted), bit 3k+2
// set when the sub-slot holds a value.
// A plain value; thread-safe as any. unpack2 lives with the embedded object that reads it.
#pragma once

#include <cstdint>
#include <optional>

#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    class FixedValue
    {
    public:
        static constexpr std::uint32_t c_pack2_slots = 21;

        FixedValue(StorageClass storage_class, std::uint64_t value) : m_storage_class(storage_class), m_value(value) {}

        StorageClass getStorageClass() const { return m_storage_class; }
        std::uint64_t getValue() const { return m_value; }
        bool isPack2() const { return m_storage_class == StorageClass::PACK_2; }

        // The value of sub-slot offset of a PACK_2 value, (NONE, 0) or (BOOLEAN, 0 or 1), none
        // for an absent or deleted sub-slot; any other value as it is. InternalException
        // "2-bit embedded value offset exceeds uint64 storage" for an offset of 21 or more.
        std::optional<FixedValue> unpack2(std::uint32_t offset) const;

    private:
        StorageClass m_storage_class;
        std::uint64_t m_value;
    };

}
