// FlushMethod: how a dirty page lock is written: as a diff of its changed bytes (which may
// decline) or in full.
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
