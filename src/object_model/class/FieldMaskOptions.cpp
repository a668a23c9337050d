/*
 * Converts one access right to and from its text name, both ways through a single name table.
 */
#include "FieldMaskOptions.hpp"

#include <array>

#include <core/utils/FlagNames.hpp>

namespace hvk::object_model
{

    namespace
    {
        // The position gives the bit: index 2, "update", is 1 << 2 = 0x4, so the order must follow
        // the enum.
        constexpr std::array<const char *, 4> c_option_names = {"create", "read", "update", "delete"};
    }

    std::ostream &operator<<(std::ostream &os, FieldMaskOptions option)
    {
        return writeFlagName(os, static_cast<std::uint8_t>(option), c_option_names,
                             "hvk::object_model::FieldMaskOptions");
    }

    std::istream &operator>>(std::istream &is, FieldMaskOptions &option)
    {
        option = static_cast<FieldMaskOptions>(readFlag(is, c_option_names));
        return is;
    }

}
