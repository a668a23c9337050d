/*
 * Checks a 64-bit hash against fixed answers, against a plain reference version over many lengths,
 * offsets and seeds, and for its reaction to small input changes. The reference assembles words
 * byte by byte, so it depends on neither the alignment of the data nor the byte order of the host.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/utils/murmurhash.hpp>

namespace hvk
{

    namespace
    {
        // The algorithm written out plainly: words assembled from their bytes, tail bytes
        // folded in one by one.
        std::uint64_t referenceHash(const std::uint8_t *data, std::uint64_t length, std::uint64_t seed)
        {
            const std::uint64_t m = 0xc6a4a7935bd1e995ull;
            // The length enters before any data. With length 0 and seed 0 the state is 0, and the
            // final mixing keeps it 0, which is the first known value below.
            std::uint64_t h = seed ^ (length * m);
            const std::uint64_t words = length / 8;
            for (std::uint64_t w = 0; w < words; ++w) {
                std::uint64_t k = 0;
                // Going from byte 7 down to byte 0 leaves byte 0 in the lowest bits, a
                // little-endian word.
                for (int b = 7; b >= 0; --b) {
                    k = k << 8 | data[w * 8 + b];
                }
                k *= m;
                k ^= k >> 47;
                k *= m;
                h ^= k;
                h *= m;
            }
            const std::uint64_t tail = length % 8;
            // Without a tail the extra multiplication must not happen: 8 bytes go straight from
            // the word loop to the final mixing.
            if (tail != 0) {
                for (std::uint64_t b = 0; b < tail; ++b) {
                    // Tail byte b fills bits 8b to 8b + 7, so three bytes occupy the low 24 bits.
                    h ^= std::uint64_t(data[words * 8 + b]) << (8 * b);
                }
                h *= m;
            }
            h ^= h >> 47;
            h *= m;
            h ^= h >> 47;
            return h;
        }
    }

    TEST(MurmurhashTest, MatchesKnownValues)
    {
        struct Case
        {
            const char *text;
            std::uint64_t seed;
            std::uint64_t hash;
        };
        const Case cases[] = {
            {"", 0, 0},
            {"", 1, 0xc6a4a7935bd064dcull},
            {"a", 0, 0x071717d2d36b6b11ull},
            {"abc", 0, 0x9cc9c33498a95efbull},
            {"hello", 0, 0x1e68d17c457bf117ull},
            {"hello world", 0, 0xd3ba2368a832afceull},
            {"The quick brown fox jumps over the lazy dog", 0, 0x5589ca33042a861bull},
            {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x029a7747a564bd84ull},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(murmurhash64A(c.text, std::strlen(c.text), c.seed), c.hash) << '"' << c.text << "\" " << c.seed;
        }
        std::uint8_t counting[16];
        for (int i = 0; i < 16; ++i) {
            counting[i] = static_cast<std::uint8_t>(i);
        }
        // Sixteen bytes are two whole words, so this answer covers the path without a tail.
        EXPECT_EQ(murmurhash64A(counting, 16, 42), 0xaf41b78118ccbae5ull);
    }

    TEST(MurmurhashTest, MatchesThePlainAlgorithmForEveryLengthTailAndAlignment)
    {
        // Bytes with the top bit set catch a tail read through signed characters.
        std::vector<std::uint8_t> buffer(64 + 8);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<std::uint8_t>(i * 151 + 200);
        }
        const std::uint64_t seeds[] = {0, 1, 0x9747b28c, 0xffffffffffffffffull};
        // The largest offset and length, 7 + 64, reach 71 bytes, inside the 72 of the buffer.
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::uint64_t length = 0; length <= 64; ++length) {
                for (std::uint64_t seed : seeds) {
                    const std::uint8_t *data = buffer.data() + offset;
                    ASSERT_EQ(murmurhash64A(data, length, seed), referenceHash(data, length, seed))
                        << "offset " << offset << ", length " << length << ", seed " << seed;
                }
            }
        }
    }

    TEST(MurmurhashTest, EveryByteAndTheSeedChangeTheHash)
    {
        // Thirteen bytes make one whole word and a tail of five, so the loop below changes bytes
        // on both paths.
        std::uint8_t bytes[13] = {};
        const std::uint64_t base = murmurhash64A(bytes, sizeof(bytes), 0);
        EXPECT_NE(murmurhash64A(bytes, sizeof(bytes), 1), base);
        // The bytes are all zero here, so only the length tells the two inputs apart.
        EXPECT_NE(murmurhash64A(bytes, sizeof(bytes) - 1, 0), base);
        for (std::size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = 1;
            EXPECT_NE(murmurhash64A(bytes, sizeof(bytes), 0), base) << i;
            // Restored so that each round differs from the base input in one byte only.
            bytes[i] = 0;
        }
    }

}
