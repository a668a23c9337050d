// object_model::ClassOptions: the option bits of a stored class (u32 in its record), and their
// text forms: a value prints the name of its lowest set bit, a line reads as one bit.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>

#include <core/utils/FlagSet.hpp>

namespace hvk::object_model
{

    enum class ClassOptions : std::uint32_t
    {
        SINGLETON = 0x1,
        NO_DEFAULT_TAGS = 0x2,
        IMMUTABLE = 0x4,
        PROTECT_FIELDS = 0x8,
        INTERN = 0x10,
        ACCESS_CONTROL = 0x20,
    };

    using ClassFlags = FlagSet<ClassOptions>;

    // The name of the lowest set bit ("SINGLETON" ... "ACCESS_CONTROL"); nothing for 0.
    // InternalException "Invalid value for hvk::ClassOptions: N" when that bit is above
    // ACCESS_CONTROL.
    std::ostream &operator<<(std::ostream &os, ClassOptions options);
    // Reads one line and matches it, ignoring case, against the six names; InputException
    // "Unrecognized flag: " + the line when none matches.
    std::istream &operator>>(std::istream &is, ClassOptions &option);

}
