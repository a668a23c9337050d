/*
 * A bit's position is its index in the name table, both when writing and when reading, so a
 * printed name reads back as the same bit while the names differ by more than case.
 */
#include "FlagNames.hpp"

#include <bit>
#include <istream>
#include <ostream>
#include <string>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/string_utils.hpp>

namespace hvk
{

    std::ostream &writeFlagName(std::ostream &os, std::uint64_t value, std::span<const char *const> names,
                                const char *type_name)
    {
        if (value == 0) {
            return os;
        }
        // For 12 (binary 1100) this is 2, so names[2] is printed and bit 3 is passed over.
        const auto bit = static_cast<std::size_t>(std::countr_zero(value));
        if (bit >= names.size()) {
            THROWF(InternalException) << "Invalid value for " << type_name << ": " << value;
        }
        return os << names[bit];
    }

    std::uint64_t readFlag(std::istream &is, std::span<const char *const> names)
    {
        std::string line;
        std::getline(is, line);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (iequals(line, names[i])) {
                return std::uint64_t(1) << i;
            }
        }
        THROWF(InputException) << "Unrecognized flag: " << line;
        return 0;
    }

}
