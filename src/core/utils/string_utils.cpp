/*
 * Converts integers and C strings to string objects and compares text without regard to case.
 */
#include "string_utils.hpp"

#include <cctype>

namespace hvk
{

    std::string toString(int value) { return std::to_string(value); }

    bool iequals(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            // std::tolower is undefined for negative values other than EOF, which a plain char can
            // hold, hence the casts.
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> getOptionalString(const char *str)
    {
        if (!str) {
            return std::nullopt;
        }
        return std::string(str);
    }

}
