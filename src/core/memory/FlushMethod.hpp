// FlushMethod: how a dirty page lock is written. diff writes only the changed bytes as a page
// diff and may decline; full writes the whole range. A plain value.
#pragma once

#include <cstdint>

namespace hvk
{

    enum class FlushMethod : std::uint8_t
    {
        diff = 1,
        full = 2,
    };

}
