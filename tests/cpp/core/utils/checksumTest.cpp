/*
 * Compares the checksum of a range with an XOR taken one 8-byte word at a time, for random data
 * and for single-word and empty ranges.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <core/utils/checksum.hpp>

namespace hvk
{

    TEST(ChecksumTest, EqualsTheWordByWordXor)
    {
        std::mt19937_64 random(17);
        // The spare byte lets a full 40-word range start at offset 1 as well.
        std::vector<std::uint8_t> bytes(8 * 40 + 1);
        for (auto &byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        // from an odd address too, and across lengths below, at and above a full fold of 8 words
        for (std::size_t offset : {0u, 1u}) {
            for (std::size_t words = 0; words <= 40; ++words) {
                SCOPED_TRACE(words);
                const std::uint8_t *begin = bytes.data() + offset;
                std::uint64_t expected = 0;
                for (std::size_t i = 0; i < words; ++i) {
                    std::uint64_t word;
                    // At offset 1 the word is unaligned, so it is copied out instead of being read
                    // through a cast pointer.
                    std::memcpy(&word, begin + 8 * i, 8);
                    expected ^= word;
                }
                EXPECT_EQ(checksum(begin, begin + 8 * words), expected);
            }
        }
        const std::uint64_t one = 0x0123456789ABCDEF;
        EXPECT_EQ(checksum(&one, &one + 1), one);
        EXPECT_EQ(checksum(&one, &one), 0u);
    }

}
