// object_model::FieldID: the name of one member slot of a class, the cell (index, offset) of its
// members matrix as index * 64 + offset + 1; 0 is the null id. The field index is also the
// value slot of an object record; offsets above 20 are never handed out. FieldIDs of one field
// index form a cluster of 64 for the field id mapper.
// A plain u32 value; thread-safe to read.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <utility>

namespace hvk::object_model
{

    class FieldID
    {
    public:
        static constexpr std::uint32_t c_cluster_size = 64;

        constexpr FieldID() = default;
        constexpr explicit FieldID(std::uint32_t value) : m_value(value) {}

        static constexpr FieldID fromIndexAndOffset(std::uint32_t index, std::uint32_t offset)
        {
            return FieldID(index * c_cluster_size + offset + 1);
        }

        constexpr std::uint32_t getLongIndex() const { return m_value; }
        constexpr bool isNull() const { return m_value == 0; }
        constexpr explicit operator bool() const { return m_value != 0; }

        // Requires: not null.
        constexpr std::uint32_t getIndex() const { return (m_value - 1) / c_cluster_size; }
        // Requires: not null.
        constexpr std::uint32_t getOffset() const { return (m_value - 1) % c_cluster_size; }
        // Requires: not null.
        constexpr std::pair<std::uint32_t, std::uint32_t> getIndexAndOffset() const { return {getIndex(), getOffset()}; }
        // The offset, 0 for the null id.
        constexpr std::uint32_t maybeOffset() const { return m_value == 0 ? 0 : getOffset(); }

        constexpr auto operator<=>(const FieldID &) const = default;

    private:
        std::uint32_t m_value = 0;
    };

    static_assert(sizeof(FieldID) == 4);

    // "null" for the null id, else index "/" offset (66 prints "1/1").
    std::ostream &operator<<(std::ostream &os, FieldID field_id);

}
