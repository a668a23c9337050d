// writeFlagName / readFlag: the text forms of the single bits of a flag set, whose names are
// given in bit order: a value prints the name of its lowest set bit (nothing for 0), and one
// line of text reads, ignoring case, as the bit whose name it matches.
// Reentrant: they touch only the streams given.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>

namespace hvk
{

    // InternalException "Invalid value for " + type name + ": " + value when the lowest set bit
    // has no name.
    std::ostream &writeFlagName(std::ostream &os, std::uint64_t value, std::span<const char *const> names,
                                const char *type_name);

    // Reads one line; the value of the matching bit. InputException "Unrecognized flag: " + the
    // line when no name matches.
    std::uint64_t readFlag(std::istream &is, std::span<const char *const> names);

}
