// object_model::FieldMaskOptions: the four access rights an account may hold on one protected
// field, kept in the low 4 bits of a FieldMaskFlags (one nibble of a FieldMask).
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>

#include <core/utils/FlagSet.hpp>

namespace hvk::object_model
{

    enum class FieldMaskOptions : std::uint8_t
    {
        CREATE = 0x1,
        READ = 0x2,
        UPDATE = 0x4,
        DELETE = 0x8,
    };

    using FieldMaskFlags = FlagSet<FieldMaskOptions>;

    // Writes the name of the lowest set bit ("create", "read", "update", "delete"); nothing for 0.
    // InternalException "Invalid value for hvk::object_model::FieldMaskOptions: N" for a bit
    // above delete.
    std::ostream &operator<<(std::ostream &os, FieldMaskOptions option);
    // Reads one line and matches it, ignoring case, against the four names;
    // InputException "Unrecognized flag: " + the line when none matches.
    std::istream &operator>>(std::istream &is, FieldMaskOptions &option);

}
