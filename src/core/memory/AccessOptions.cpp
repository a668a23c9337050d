#include "AccessOptions.hpp"

#include <array>
#include <bit>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/string_utils.hpp>

namespace hvk
{

    namespace
    {
        const std::array<std::string, 7> &optionNames()
        {
            static const std::array<std::string, 7> names = {"read",     "write",  "create", "no_cache",
                                                             "no_flush", "unique", "no_cow"};
            return names;
        }
    }

    std::ostream &operator<<(std::ostream &os, AccessOptions option)
    {
        const auto value = static_cast<std::uint16_t>(option);
        if (value == 0) {
            return os;
        }
        const int bit = std::countr_zero(value);
        if (bit >= static_cast<int>(optionNames().size())) {
            THROWF(InternalException) << "Invalid value for " << "hvk::AccessOptions" << ": " << value;
        }
        return os << optionNames()[bit];
    }

    std::istream &operator>>(std::istream &is, AccessOptions &option)
    {
        std::string line;
        std::getline(is, line);
        const auto &names = optionNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (iequals(line, names[i])) {
                option = static_cast<AccessOptions>(1u << i);
                return is;
            }
        }
        THROWF(InputException) << "Unrecognized flag: " << line;
        return is;
    }

    AccessType parseAccessType(const std::string &text)
    {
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
