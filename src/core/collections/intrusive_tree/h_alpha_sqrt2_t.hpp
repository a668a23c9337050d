// intrusive::detail::h_alpha_sqrt2_t: the height limit of every persistent scapegoat tree,
// H(n) = floor(2 * log2 n) for n >= 1 and H(0) = 0, in u64 integer arithmetic: with
// L = floor(log2 n), H(n) = 2L, plus 1 when n exceeds floor(sqrt(2) * 2^L). So H(0..8) =
// 0 0 2 3 4 4 5 5 6 and H(2^64 - 1) = 127; the value 1 never occurs.
// An empty function object; thread-safe.
#pragma once

#include <cstdint>

namespace intrusive::detail
{

    struct h_alpha_sqrt2_t
    {
        // sqrt(2) as a u64 with 63 fraction bits, truncated: floor(sqrt(2) * 2^63)
        static constexpr std::uint64_t c_sqrt2 = 0xB504F333F9DE6484;

        constexpr std::uint64_t operator()(std::uint64_t n) const
        {
            const unsigned log2 = floor_log2(n);
            const std::uint64_t threshold = c_sqrt2 >> (63 - log2);
            return 2 * std::uint64_t(log2) + (threshold < n ? 1 : 0);
        }

        // The index of the highest set bit, by halving the range of positions; 0 for 0 and 1.
        static constexpr unsigned floor_log2(std::uint64_t n)
        {
            unsigned result = 0;
            for (const unsigned shift : {32u, 16u, 8u, 4u, 2u}) {
                const bool above = (n >> shift) != 0;
                result += above ? shift : 0;
                n >>= above ? shift : 0;
            }
            return result + (n > 1 ? 1 : 0);
        }
    };

}
