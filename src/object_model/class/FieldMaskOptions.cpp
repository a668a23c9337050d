#include "FieldMaskOptions.hpp"

#include <array>
#include <bit>
#include <istream>
#include <ostream>
#include <string>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/string_utils.hpp>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::array<const char *, 4> c_option_names = {"create", "read", "update", "delete"};
    }

    std::ostream &operator<<(std::ostream &os, FieldMaskOptions option)
    {
        const auto value = static_cast<std::uint8_t>(option);
        if (value == 0) {
            return os;
        }
        const int bit = std::countr_zero(value);
        if (bit >= static_cast<int>(c_option_names.size())) {
            THROWF(InternalException) << "Invalid value for " << "hvk::object_model::FieldMaskOptions" << ": "
                                      << static_cast<unsigned>(value);
        }
        return os << c_option_names[bit];
    }

    std::istream &operator>>(std::istream &is, FieldMaskOptions &option)
    {
        std::string line;
        std::getline(is, line);
        for (std::size_t i = 0; i < c_option_names.size(); ++i) {
            if (iequals(line, c_option_names[i])) {
                option = static_cast<FieldMaskOptions>(1u << i);
                return is;
            }
        }
        THROWF(InputException) << "Unrecognized flag: " << line;
        return is;
    }

}
