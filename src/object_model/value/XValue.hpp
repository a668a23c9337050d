// object_model::XValue: a 12-byte member entry stored as it is: a 24-bit field index at 0 (three
// bytes, little-endian), the u8 storage class at 3 and the u64 value at 4. operator< compares
// the field indexes alone, so entries of one field are equivalent whatever their class and value;
// == agrees with it.
// A plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <cstring>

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

        bool operator<(const XValue &other) const { return getIndex() < other.getIndex(); }
        // As the order: the field indexes alone.
        bool operator==(const XValue &other) const { return getIndex() == other.getIndex(); }
    };
#pragma pack(pop)

    static_assert(sizeof(XValue) == 12);

}
