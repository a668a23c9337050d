// Small text conversions shared by the whole system. Reentrant, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hvk
{

    // Decimal text of the value, as a standard output stream writes it.
    std::string toString(int value);

    // True when both have the same length and equal lower-case forms byte by byte (the C
    // library's mapping); compares option names given as text.
    bool iequals(std::string_view a, std::string_view b);

    // Empty for a null pointer, else the string.
    std::optional<std::string> getOptionalString(const char *str);

}
