// Input shared by the benchmarks: a fixed, non-repeating byte pattern of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk::bench
{

    inline std::vector<std::uint8_t> patternBytes(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 131 + 17);
        }
        return bytes;
    }

}
