// object_model::XValue: a 12-byte member entry stored as it is: a 24-bit field index at 0 (three
// bytes, little-endian), the u8 storage class at 3 and the u64 value at 4. operator< compares
// the field indexes alone, so entries of one field are equivalent whatever their class and value;
// == agrees with it. equalTo compares the whole entry, or for two PACK_2 entries one packed slot.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <cstring>

#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    struct XValue
    {
        std::uint8_t m_index[3] = {};
        std::uint8_t m_storage_class = 0;
        std::uint64_t m_value = 0;

        XValue() = default;
        XValue(std::uint32_t index, std::uint8_t storage_class, std::uint64_t value)
            : m_index{std::uint8_t(index), std::uint8_t(index >> 8), std::uint8_t(index >> 16)},
              m_storage_class(storage_class), m_value(value)
        {
        }

        std::uint32_t getIndex() const
        {
            return m_index[0] | (std::uint32_t(m_index[1]) << 8) | (std::uint32_t(m_index[2]) << 16);
        }

        StorageClass getStorageClass() const { return static_cast<StorageClass>(m_storage_class); }

        bool operator<(const XValue &other) const { return getIndex() < other.getIndex(); }
        bool operator<(std::uint32_t index) const { return getIndex() < index; }
        // As the order: the field indexes alone.
        bool operator==(const XValue &other) const { return getIndex() == other.getIndex(); }
        bool operator==(std::uint32_t index) const { return getIndex() == index; }

        // All 12 bytes.
        bool equalTo(const XValue &other) const { return std::memcmp(this, &other, sizeof(XValue)) == 0; }

        // For two PACK_2 entries: the field indexes and the 3-bit slot at offset (presence bit
        // included); otherwise all 12 bytes. Requires: offset < 21.
        bool equalTo(const XValue &other, unsigned offset) const
        {
            if (getStorageClass() != StorageClass::PACK_2 || other.getStorageClass() != StorageClass::PACK_2) {
                return equalTo(other);
            }
            const std::uint64_t mask = std::uint64_t(7) << (3 * offset);
            return getIndex() == other.getIndex() && (m_value & mask) == (other.m_value & mask);
        }
    };
#pragma pack(pop)

    static_assert(sizeof(XValue) == 12);

}
