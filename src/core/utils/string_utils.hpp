// Small text conversions shared by the whole system. Reentrant, no state.
#pragma once

#include <string>

namespace hvk
{

    // Decimal text of the value, as a standard output stream writes it.
    std::string toString(int value);

}
