/*
 * Checks the byte form of a string type that stores a packed length followed by the text, in a
 * plain variant and in a nullable one that can also represent a missing text. Strings are
 * measured, written into a buffer of exactly that size and compared with bytes built by hand;
 * those bytes are then viewed through __const_ref, without a copy. Bounded size calculation and
 * stream output are covered as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Settings.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;

        template <typename S, typename... Args> Bytes store(const Args &...args)
        {
            // measure must predict exactly what __new writes. The buffer is prefilled with 0xEE so
            // that a byte left unwritten shows up in the comparison.
            Bytes bytes(S::measure(args...), 0xEE);
            EXPECT_EQ(S::__new(bytes.data(), args...).sizeOf(), bytes.size());
            return bytes;
        }

        // Exposes just the first end bytes, with Settings::m_decode_error as the handler for reads
        // past them. The view points into bytes, which must outlive it and hold at least end
        // bytes.
        const_bounded_buf_t bounded(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }

        Bytes header(std::initializer_list<std::uint8_t> length, std::size_t n)
        {
            Bytes bytes(length);
            bytes.insert(bytes.end(), n, 'x');
            return bytes;
        }
    }

    TEST(BaseStringTest, StoredFormsBothWays)
    {
        struct Case
        {
            std::size_t length;
            Bytes plain;    // the packed length of the plain form, the text follows
            Bytes nullable; // and of the nullable form
        };
        // The forms differ at 127 alone. A lone 0x7F marks null in the nullable form, so 127 gets
        // a leading zero group there: 80 7F is 0 * 128 + 127. 300 = 2 * 128 + 44 gives 82 2C in
        // both.
        const Case cases[] = {
            {0, {0x00}, {0x00}},
            {5, {0x05}, {0x05}},
            {127, {0x7F}, {0x80, 0x7F}},
            {128, {0x81, 0x00}, {0x81, 0x00}},
            {300, {0x82, 0x2C}, {0x82, 0x2C}},
            {16384, {0x81, 0x80, 0x00}, {0x81, 0x80, 0x00}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.length);
            const std::string text(c.length, 'x');
            Bytes expected = c.plain;
            expected.insert(expected.end(), text.begin(), text.end());
            EXPECT_EQ(store<o_base_string<>>(text), expected);
            EXPECT_EQ(store<o_base_string<>>(text.c_str()), expected);
            // Reads the hand-built bytes rather than the output of store, so an error shared by
            // writer and reader cannot cancel out.
            const auto &plain = o_base_string<>::__const_ref(expected.data());
            EXPECT_EQ(std::string(plain.data(), plain.size()), text);

            expected = c.nullable;
            expected.insert(expected.end(), text.begin(), text.end());
            EXPECT_EQ(store<o_base_string<true>>(text.data(), text.data() + text.size()), expected);
            const auto &nullable = o_base_string<true>::__const_ref(expected.data());
            EXPECT_FALSE(nullable.isNull());
            EXPECT_EQ(std::string(nullable.data(), nullable.size()), text);
        }
    }

    TEST(BaseStringTest, MissingAndEmptyTexts)
    {
        EXPECT_EQ(store<o_base_string<>>(static_cast<const char *>(nullptr)), Bytes{0x00});
        EXPECT_EQ(store<o_base_string<>>(std::string("a\0b", 3)), (Bytes{0x03, 'a', 0x00, 'b'}));
        const char text[] = "abc";
        using range_t = std::pair<const char *, const char *>;
        // One null pointer at either end is enough to make the text null. Two equal pointers that
        // are not null give an empty text instead, stored as 0x00.
        for (const auto &[begin, end] : {range_t{nullptr, nullptr}, range_t{text, nullptr}, range_t{nullptr, text}}) {
            const Bytes bytes = store<o_base_string<true>>(begin, end);
            EXPECT_EQ(bytes, Bytes{0x7F});
            EXPECT_TRUE(o_base_string<true>::__const_ref(bytes.data()).isNull());
            EXPECT_EQ(o_base_string<true>::__const_ref(bytes.data()).size(), 0u);
        }
        EXPECT_EQ(store<o_base_string<true>>(text, text), Bytes{0x00});
    }

    TEST(BaseStringTest, BoundedSizeCoversLengthAndText)
    {
        const Bytes bytes = header({0x81, 0x00}, 128);
        EXPECT_EQ(o_base_string<>::safeSizeOf(bounded(bytes, 130)), 130u);
        // The bounds stop before the length, between its two bytes, right after it, and one byte
        // short of the 2 + 128 = 130 needed.
        for (std::size_t end : {0u, 1u, 2u, 129u}) {
            SCOPED_TRACE(end);
            testing::expectError<IOException>(
                [&] { o_base_string<>::safeSizeOf(bounded(bytes, end)); },
                "Data decoding error: corrupt data detected");
        }
        // With one byte in bounds this passes only if 0x7F is taken as null; read as a length of
        // 127 it would run past the end.
        const Bytes null = {0x7F};
        EXPECT_EQ(o_base_string<true>::safeSizeOf(bounded(null, 1)), 1u);
    }

    TEST(BaseStringTest, StreamOutputWritesTheText)
    {
        std::ostringstream out;
        const Bytes bytes = store<o_base_string<>>(std::string("a\0z", 3));
        // The brackets show where the output starts and stops, so a text cut at its zero byte
        // would be noticed.
        out << '[' << o_base_string<>::__const_ref(bytes.data()) << ']';
        EXPECT_EQ(out.str(), std::string("[a\0z]", 5));
        std::ostringstream empty;
        // The temporary buffer lives until the end of the full expression, long enough for the
        // reference into it to be written out.
        empty << o_base_string<>::__const_ref(store<o_base_string<>>("").data());
        EXPECT_EQ(empty.str(), "");
    }

}
