#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <core/utils/cityhash.hpp>

namespace hvk
{

    namespace
    {
        // 130 bytes: two 64-byte rounds of the long path.
        std::string longText()
        {
            std::string text;
            for (int i = 0; i < 130; ++i) {
                text.push_back(static_cast<char>('a' + (i * 7) % 26));
            }
            return text;
        }
    }

    // Answers of this implementation, one per length path (empty, 1-3, 4-8, 9-16, 17-32, 33-64,
    // and the long path with one and two rounds); they are stored in enum keys and records, so a
    // change to any of them is a format change. The empty text gives the function's seed k2.
    TEST(CityhashTest, KeepsItsAnswersOnEveryLengthPath)
    {
        struct Case
        {
            std::string text;
            std::uint64_t expected;
        };
        const Case cases[] = {
            {"", 0x9ae16a3b2f90404full},
            {"a", 0x2420662cd003acfaull},
            {"ab", 0x17f0a30ff3cc3f3eull},
            {"abc", 0x3a912f483a4ece31ull},
            {"abcd", 0xf75a3b8a1499428dull},
            {"Color", 0x32c38d9990823176ull},
            {"enum_value", 0xb4d2e9f270bf8ad6ull},
            {"0123456789abcdef", 0x099d21e99dac3317ull},
            {"0123456789abcdefg", 0x0affc467e579303aull},
            {"The quick brown fox jumps over", 0x63efffe9741fb54dull},
            {"The quick brown fox jumps over the lazy dog", 0xe7ba87d247c31277ull},
            {"The quick brown fox jumps over the lazy dog. The quick brown fox.", 0x2825b908d3ec821dull},
            {"The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog. 0123456789",
             0x08ca36cb5810347aull},
            {longText(), 0x99853a75f68fc87aull},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(cityhash64(c.text.data(), c.text.size()), c.expected) << "length " << c.text.size();
        }
    }

    // Every length up to 200 reads only its own bytes (an exact-size heap copy, at every
    // alignment) and gives the same answer wherever the bytes lie.
    TEST(CityhashTest, ReadsOnlyItsBytesAtAnyAlignment)
    {
        const std::string text = longText() + longText();
        for (std::size_t length = 0; length <= 200; ++length) {
            const std::uint64_t expected = cityhash64(text.data(), length);
            for (std::size_t offset = 1; offset < 8; ++offset) {
                auto buffer = std::make_unique<std::uint8_t[]>(offset + length);
                std::memcpy(buffer.get() + offset, text.data(), length);
                ASSERT_EQ(cityhash64(buffer.get() + offset, length), expected) << length << " at " << offset;
            }
        }
    }

}
