// set_bytes and get_bytes: one bit field of a packed u64 value, bit 0 the least significant.
// A field is written as (field AND its mask) at its position, so a value wider than the field
// is cut to it; the value's other bits are kept. Plain functions over values: thread-safe.
#pragma once

#include <cstdint>

namespace hvk::python
{

    constexpr std::uint64_t bitMask(unsigned width) noexcept
    {
        return width >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
    }

    // Requires: position + width <= 64.
    constexpr std::uint64_t set_bytes(std::uint64_t value, unsigned position, unsigned width, std::uint64_t field) noexcept
    {
        const std::uint64_t mask = bitMask(width) << position;
        return (value & ~mask) | ((field << position) & mask);
    }

    // Requires: position + width <= 64.
    constexpr std::uint64_t get_bytes(std::uint64_t value, unsigned position, unsigned width) noexcept
    {
        return (value >> position) & bitMask(width);
    }

}
