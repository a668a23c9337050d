/*
 * Text forms of ClassOptions, both driven by one name table: writeFlagName and readFlag get the
 * same array, so a printed name reads back as its bit.
 */
#include "ClassOptions.hpp"

#include <array>

#include <core/utils/FlagNames.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Position is the bit number: PROTECT_FIELDS = 0x8 is bit 3, index 3.
        constexpr std::array<const char *, 6> c_option_names = {"SINGLETON",      "NO_DEFAULT_TAGS", "IMMUTABLE",
                                                                "PROTECT_FIELDS", "INTERN",          "ACCESS_CONTROL"};
    }

    std::ostream &operator<<(std::ostream &os, ClassOptions option)
    {
        return writeFlagName(os, static_cast<std::uint32_t>(option), c_option_names, "hvk::ClassOptions");
    }

    std::istream &operator>>(std::istream &is, ClassOptions &option)
    {
        option = static_cast<ClassOptions>(readFlag(is, c_option_names));
        return is;
    }

}
