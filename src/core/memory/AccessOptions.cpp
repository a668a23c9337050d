/*
 * Converts access options to and from text through one shared name table, and folds a string of
 * mode letters into an access type.
 */
#include "AccessOptions.hpp"

#include <array>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/FlagNames.hpp>

namespace hvk
{

    namespace
    {
        // Names stand in bit order: index 3, "no_cache", matches 0x8, so a new flag needs its name
        // at its bit's position.
        constexpr std::array<const char *, 7> c_option_names = {"read",     "write",  "create", "no_cache",
                                                                "no_flush", "unique", "no_cow"};
    }

    std::ostream &operator<<(std::ostream &os, AccessOptions option)
    {
        return writeFlagName(os, static_cast<std::uint16_t>(option), c_option_names, "hvk::AccessOptions");
    }

    std::istream &operator>>(std::istream &is, AccessOptions &option)
    {
        option = static_cast<AccessOptions>(readFlag(is, c_option_names));
        return is;
    }

    AccessType parseAccessType(const std::string &text)
    {
        // Letters can only raise the result: "rw", "wr" and "w" give read-write, while "r" and an
        // empty text stay read-only.
        AccessType result = AccessType::READ_ONLY;
        for (char c : text) {
            if (c == 'w') {
                result = AccessType::READ_WRITE;
            } else if (c != 'r') {
                THROWF(InternalException) << "Invalid access type: " << text;
            }
        }
        return result;
    }

}
