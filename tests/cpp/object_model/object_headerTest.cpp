/*
 * Checks the reference counts kept in an 8-byte object header, where a tag count and an object
 * count share the last six bytes as packed integers. The tests compare raw bytes as well as the
 * counts, because a count that grows by a byte moves the one behind it. Increments that do not fit
 * have to throw and leave the header as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <object_model/object_header.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Bytes = std::array<std::uint8_t, 8>;

        Bytes bytesOf(const o_object_header &header)
        {
            Bytes bytes;
            std::memcpy(bytes.data(), &header, 8);
            return bytes;
        }

        // A header holding the two counts (they must fit).
        o_object_header headerWith(std::uint32_t tags, std::uint32_t objects)
        {
            o_object_header header;
            const o_ref_counter<std::uint32_t, 6> counter(tags, objects);
            // The counter starts at byte 2; the first two bytes keep what the default header has,
            // which is zero.
            std::memcpy(reinterpret_cast<std::uint8_t *>(&header) + 2, &counter, 6);
            return header;
        }
    }

    TEST(object_headerTest, CountsBothKindsAndTellsWhenTheLastReferenceGoes)
    {
        o_object_header header;
        EXPECT_EQ(bytesOf(header), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(header.hasRefs());
        header.incRef(true);
        header.incRef(false);
        EXPECT_TRUE(header.hasRefs());
        // decRef returns true only when both counts have reached zero, so dropping the tag
        // reference is not enough while the object reference remains.
        EXPECT_FALSE(header.decRef(true));
        EXPECT_TRUE(header.hasRefs());
        EXPECT_TRUE(header.decRef(false));
        EXPECT_FALSE(header.hasRefs());
    }

    TEST(object_headerTest, ALongerTagCountMovesTheObjectCountAndAShorterOneMovesItBack)
    {
        o_object_header header = headerWith(127, 5);
        EXPECT_EQ(bytesOf(header), (Bytes{0, 0, 127, 5, 0, 0, 0, 0}));
        header.incRef(true);
        // 128 needs two packed bytes, 81 00, so the object count 5 moves from byte 3 to byte 4.
        // Without the move the tag count would overwrite it.
        EXPECT_EQ(bytesOf(header), (Bytes{0, 0, 0x81, 0x00, 5, 0, 0, 0}));
        EXPECT_EQ(header.getTagRefs(), 128u);
        EXPECT_EQ(header.getObjectRefs(), 5u);
        EXPECT_FALSE(header.decRef(true));
        EXPECT_EQ(header.getTagRefs(), 127u);
        EXPECT_EQ(header.getObjectRefs(), 5u);
        // The object count grows and shrinks in place.
        header = headerWith(0, 127);
        header.incRef(false);
        EXPECT_EQ(header.getObjectRefs(), 128u);
        EXPECT_FALSE(header.decRef(false));
        EXPECT_EQ(header.getObjectRefs(), 127u);
        EXPECT_EQ(header.getTagRefs(), 0u);
    }

    TEST(object_headerTest, RefusesAnIncrementPastTheCounterOrTheSixBytesAndKeepsTheHeader)
    {
        constexpr std::uint32_t max = 0xFFFFFFFF;
        // The largest value that packs into three bytes, 2097151. Two of them fill the six bytes,
        // so one more on either side needs a seventh.
        constexpr std::uint32_t three_bytes = (1u << 21) - 1;
        struct Case
        {
            std::uint32_t tags;
            std::uint32_t objects;
            bool tag;
            const char *message;
        };
        // The first two cases stop at the uint32 limit: a count of five bytes and a zero of one
        // byte still fit. The last two are small enough to count on but lack the room.
        const Case cases[] = {
            {max, 0, true, "Too many tag references"},
            {0, max, false, "Too many object references"},
            {three_bytes, three_bytes, true, "ref_counter overflow"},
            {three_bytes, three_bytes, false, "packed_int overflow"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.message);
            o_object_header header = headerWith(c.tags, c.objects);
            const Bytes before = bytesOf(header);
            expectError<InternalException>([&] { header.incRef(c.tag); }, c.message);
            EXPECT_EQ(bytesOf(header), before);
        }
    }

}
