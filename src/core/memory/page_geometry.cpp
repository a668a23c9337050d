/*
 * Turns a page size into its shift by counting trailing zero bits.
 */
#include "page_geometry.hpp"

#include <bit>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    unsigned getPageShift(std::uint64_t page_size, bool check)
    {
        if (page_size <= 1) {
            return 0;
        }
        if (std::has_single_bit(page_size)) {
            // 4096 has twelve zeros below its single set bit, giving 12.
            return static_cast<unsigned>(std::countr_zero(page_size));
        }
        if (check) {
            THROWF(InternalException) << "Page size is not a power of 2: " << page_size;
        }
        // Without check, this looks the same as the result for size 1.
        return 0;
    }

}
