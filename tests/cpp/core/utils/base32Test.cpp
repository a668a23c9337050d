/*
 * Encodes bytes to unpadded, NUL-terminated base32 text and decodes such text back, checking the
 * results, the returned counts and the edges of the output buffers. Two helpers carry most tests:
 * one encodes into an oversized buffer and trims it, the other asks the decoder for the size
 * before it allocates. Decoding rounds a partial last byte up, so the expected bytes often end in
 * an extra zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <core/utils/base32.hpp>

namespace hvk
{

    namespace
    {
        std::vector<std::uint8_t> bytesOf(const std::string &s) { return {s.begin(), s.end()}; }

        std::string encode(const std::vector<std::uint8_t> &data)
        {
            // The division rounds down, so one extra place covers a partial character and one the
            // NUL: 1 byte gives 8 / 5 + 2 = 3 places, for two characters and the NUL.
            std::string out(data.size() * 8 / 5 + 2, '#');
            const std::uint64_t n = base32_encode(data.data(), data.size(), out.data());
            EXPECT_EQ(out[n], '\0');
            EXPECT_EQ(std::strlen(out.c_str()), n);
            out.resize(n);
            return out;
        }

        // Decodes into a buffer of exactly the result's size, so that ASan sees any overrun.
        std::vector<std::uint8_t> decode(const char *text)
        {
            // With a capacity of 0 this call only measures; the second call fills the buffer and
            // must report the same count.
            const std::uint64_t n = base32_decode(text, nullptr, 0);
            auto out = std::make_unique<std::uint8_t[]>(n);
            EXPECT_EQ(base32_decode(text, out.get(), n), n);
            return {out.get(), out.get() + n};
        }

        constexpr std::uint8_t FILL = 0xAA;
    }

    TEST(Base32Test, EncodesAndDecodesTheStandardVectors)
    {
        struct Case
        {
            const char *bytes;
            const char *text;
        };
        const Case cases[] = {
            {"", ""},
            {"f", "MY"},
            {"fo", "MZXQ"},
            {"foo", "MZXW6"},
            {"foob", "MZXW6YQ"},
            {"fooba", "MZXW6YTB"},
            {"foobar", "MZXW6YTBOI"},
        };
        for (const auto &c : cases) {
            const std::vector<std::uint8_t> bytes = bytesOf(c.bytes);
            EXPECT_EQ(encode(bytes), c.text);
            // A text whose bits do not end on a byte yields one more byte, the zero leftover.
            std::vector<std::uint8_t> expected = bytes;
            // Five bytes are 40 bits, exactly 8 characters. One byte needs 2 characters, or 10
            // bits, and the 2 spare bits decode to a second byte.
            if (bytes.size() % 5 != 0) {
                expected.push_back(0);
            }
            EXPECT_EQ(decode(c.text), expected) << c.text;
        }
    }

    // 32 bytes are 256 bits, and 52 characters carry 260; the 4 spare bits become the 33rd byte on
    // decoding.
    TEST(Base32Test, ThirtyTwoBytesMakeFiftyTwoCharactersAndDecodeToThirtyThree)
    {
        std::vector<std::uint8_t> bytes(32);
        for (int i = 0; i < 32; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        const std::string text = encode(bytes);
        EXPECT_EQ(text, "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ");
        ASSERT_EQ(text.size(), 52u);
        std::vector<std::uint8_t> expected = bytes;
        expected.push_back(0);
        EXPECT_EQ(decode(text.c_str()), expected);
    }

    TEST(Base32Test, RoundTripsEveryLengthAndByteValue)
    {
        std::vector<std::uint8_t> bytes;
        for (std::size_t length = 0; length <= 300; ++length) {
            const std::string text = encode(bytes);
            // The bit count divided by 5, rounded up: 7 bytes give (56 + 4) / 5 = 12 characters.
            EXPECT_EQ(text.size(), (length * 8 + 4) / 5);
            const std::vector<std::uint8_t> decoded = decode(text.c_str());
            ASSERT_EQ(decoded.size(), length + (length % 5 != 0)) << length;
            // Only the original bytes are compared, because the decoded data may be one byte
            // longer.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded.begin())) << length;
            // Appended after the checks, so the next round sees exactly its own length. The factor
            // 97 is odd, so any 256 appended bytes in a row cover every byte value.
            bytes.push_back(static_cast<std::uint8_t>(length * 97 + 13));
        }
    }

    TEST(Base32Test, EncodingNothingWritesTheNulAlone)
    {
        const std::uint8_t byte = 0xFF;
        for (const std::uint8_t *data : {static_cast<const std::uint8_t *>(nullptr), &byte}) {
            char out[2] = {'#', '#'};
            // Null data encodes nothing whatever the length; so does a length of 0.
            EXPECT_EQ(base32_encode(data, data ? 0 : 5, out), 0u);
            EXPECT_EQ(out[0], '\0');
            // The second mark survives, so a single NUL was written.
            EXPECT_EQ(out[1], '#');
        }
    }

    TEST(Base32Test, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet)
    {
        struct Case
        {
            const char *text;
            std::vector<std::uint8_t> expected;
        };
        // "MZ" is 12 and 25, or the bits 01100 11001: the first eight make 0x66 and the last two
        // top the byte 0x40. A non-empty text that starts outside the alphabet still yields one
        // zero byte.
        const Case cases[] = {
            {"MZXW6", {'f', 'o', 'o', 0}},
            {"MZXW6a", {'f', 'o', 'o', 0}},
            {"MZXW6=YQ", {'f', 'o', 'o', 0}},
            {"MZXW60", {'f', 'o', 'o', 0}},
            {"MZXW61", {'f', 'o', 'o', 0}},
            {"MZXW68", {'f', 'o', 'o', 0}},
            {"MZXW69", {'f', 'o', 'o', 0}},
            {"MZXW6 YQ", {'f', 'o', 'o', 0}},
            // The leftover bits of the last character fill the high bits of the last byte.
            {"MZ", {0x66, 0x40}},
            {"77777777", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
            {"7", {0xF8}},
            {"a", {0}},
            {"=MZXW6", {0}},
        };
        for (const auto &c : cases) {
            std::uint8_t out[16];
            std::memset(out, FILL, sizeof(out));
            ASSERT_EQ(base32_decode(c.text, out, sizeof(out)), c.expected.size()) << c.text;
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + c.expected.size()), c.expected) << c.text;
            // The byte after the result keeps its fill, so spare capacity is left alone.
            EXPECT_EQ(out[c.expected.size()], FILL) << c.text;
        }
    }

    TEST(Base32Test, DecodingNoTextWritesNothing)
    {
        for (const char *text : {static_cast<const char *>(nullptr), ""}) {
            std::uint8_t out = FILL;
            EXPECT_EQ(base32_decode(text, &out, 1), 0u);
            EXPECT_EQ(out, FILL);
        }
    }

    TEST(Base32Test, DecodingNeverWritesPastTheCapacityAndReportsTheFullCount)
    {
        // 'B' is index 1: every 8 of them decode to 08 42 10 84 21.
        const std::string long_text(1000, 'B');
        const std::vector<std::uint8_t> full = decode(long_text.c_str());
        // 1000 characters of 5 bits are 5000 bits, or 625 bytes.
        ASSERT_EQ(full.size(), 625u);
        EXPECT_EQ(std::vector<std::uint8_t>(full.begin(), full.begin() + 5),
                  (std::vector<std::uint8_t>{0x08, 0x42, 0x10, 0x84, 0x21}));

        struct Case
        {
            std::string text;
            std::uint64_t capacity;
        };
        const Case cases[] = {
            {long_text, 0}, {long_text, 1}, {long_text, 7}, {long_text, 624}, {"BB", 1}, {"a", 0},
        };
        for (const auto &c : cases) {
            const std::vector<std::uint8_t> expected = decode(c.text.c_str());
            // Each capacity is below the full size, so each case really cuts the output short.
            ASSERT_GT(expected.size(), c.capacity);
            // An exact heap buffer: ASan reports a write past it.
            auto out = std::make_unique<std::uint8_t[]>(c.capacity);
            // The return value is the size the whole result needs, not the number of bytes
            // written; callers can detect truncation by comparing it with the capacity.
            EXPECT_EQ(base32_decode(c.text.c_str(), out.get(), c.capacity), expected.size());
            EXPECT_TRUE(std::equal(out.get(), out.get() + c.capacity, expected.begin()))
                << c.text.size() << " characters, capacity " << c.capacity;
        }
    }

}
