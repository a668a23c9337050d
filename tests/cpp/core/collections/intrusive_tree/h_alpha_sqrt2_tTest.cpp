/*
 * Checks the height limit H(n) = floor(2 * log2 n) of the scapegoat tree, from 0 up to the largest
 * 64-bit count. Fixed tables pin known values and the counts at which the limit steps up, then a
 * sweep and random counts are compared with a slow reference that squares n and counts bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <core/collections/intrusive_tree/h_alpha_sqrt2_t.hpp>

namespace intrusive::detail
{

    namespace
    {
        // floor(2 * log2 n) = floor(log2 n^2), computed wide.
        std::uint64_t reference(std::uint64_t n)
        {
            if (n == 0) {
                return 0;
            }
            // The square of a 64-bit count can need 128 bits. For n = 6 it is 36, which shifts to
            // 18, 9, 4, 2, 1, so the result is 5.
            unsigned __int128 square = static_cast<unsigned __int128>(n) * n;
            std::uint64_t bits = 0;
            while (square >>= 1) {
                ++bits;
            }
            return bits;
        }

        static_assert(h_alpha_sqrt2_t()(8) == 6 && h_alpha_sqrt2_t()(~std::uint64_t(0)) == 127);
    }

    TEST(HAlphaSqrt2Test, TableOfSmallCounts)
    {
        const std::uint64_t expected[] = {0, 0, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8};
        for (std::uint64_t n = 0; n < std::size(expected); ++n) {
            EXPECT_EQ(h_alpha_sqrt2_t()(n), expected[n]) << "H(" << n << ")";
        }
    }

    TEST(HAlphaSqrt2Test, ThresholdsAndLargeCounts)
    {
        struct Case
        {
            std::uint64_t n;
            std::uint64_t h;
        };
        // the smallest n with each limit, then larger values up to the top of the range
        const Case cases[] = {
            {23, 9},         {32, 10},         {46, 11},         {64, 12},          {91, 13},
            {128, 14},       {182, 15},        {256, 16},        {363, 17},         {512, 18},
            {725, 19},       {1024, 20},       {100, 13},        {1000, 19},        {1u << 16, 32},
            {0xFFFFFFFF, 63}, {1ull << 32, 64}, {1ull << 63, 126}, {~0ull, 127},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(h_alpha_sqrt2_t()(c.n), c.h) << "H(" << c.n << ")";
        }
        // Just the first 12 entries are listed as thresholds: 22 gives 8 where 23 gives 9. Later
        // ones need not be, as 99 and 100 both give 13. A threshold added to that group must raise
        // this 12.
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(h_alpha_sqrt2_t()(cases[i].n - 1), cases[i].h - 1) << "below " << cases[i].n;
        }
    }

    TEST(HAlphaSqrt2Test, MatchesTwiceTheLogarithmRoundedDown)
    {
        for (std::uint64_t n = 0; n < 70000; ++n) {
            ASSERT_EQ(h_alpha_sqrt2_t()(n), reference(n)) << "H(" << n << ")";
        }
        std::mt19937_64 random(20240517);
        for (int i = 0; i < 20000; ++i) {
            // The random shift spreads the counts over all bit lengths; unshifted values would
            // nearly all be huge.
            const std::uint64_t n = random() >> (random() % 64);
            ASSERT_EQ(h_alpha_sqrt2_t()(n), reference(n)) << "H(" << n << ")";
            // around each odd threshold, floor(sqrt(2) * 2^L) and the next count
            const unsigned log2 = h_alpha_sqrt2_t::floor_log2(n);
            // For n = 20, log2 is 4 and this gives 22, the last count with limit 8; 23 has 9.
            const std::uint64_t threshold = h_alpha_sqrt2_t::c_sqrt2 >> (63 - log2);
            ASSERT_EQ(h_alpha_sqrt2_t()(threshold), reference(threshold)) << "H(" << threshold << ")";
            if (threshold != ~std::uint64_t(0)) {
                ASSERT_EQ(h_alpha_sqrt2_t()(threshold + 1), reference(threshold + 1)) << "H(" << threshold + 1 << ")";
            }
        }
    }

}
