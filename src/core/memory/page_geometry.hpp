// Page geometry: the arithmetic that turns addresses into page numbers and aligns them.
// A page size is a power of two; its shift is log2 of it and its mask the size minus 1.
// Pure functions.
#pragma once

#include <cstdint>

namespace hvk
{

    // log2 of the page size; 0 for sizes 0 and 1. A size that is not a power of two gives 0,
    // or with check throws InternalException "Page size is not a power of 2: " + the size.
    unsigned getPageShift(std::uint64_t page_size, bool check);

    constexpr std::uint64_t getPageMask(std::uint64_t page_size) { return page_size - 1; }

    // The address rounded to a multiple of the alignment: down for direction <= 0, up for > 0.
    // An alignment of 0 takes every address to 0.
    constexpr std::uint64_t alignAddress(std::uint64_t address, std::uint64_t alignment, int direction)
    {
        const std::uint64_t r = alignment == 0 ? address : address % alignment;
        if (r == 0) {
            return address;
        }
        return direction <= 0 ? address - r : address + alignment - r;
    }

    // The address unchanged for a range of at most two pages; otherwise aligned to the page.
    constexpr std::uint64_t alignWideRange(std::uint64_t address, std::uint64_t size, std::uint64_t page_size,
                                           int direction)
    {
        return size <= 2 * page_size ? address : alignAddress(address, page_size, direction);
    }

}
