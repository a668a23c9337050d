/*
 * Tests an array stored in raw bytes as a packed count, an optional packed offset, then the items
 * with no padding. The tests size a buffer with measure, build the array in it with __new, and
 * compare either the exact bytes or what the accessors return. The size check over a bounded
 * buffer is then run on whole, cut and overclaiming input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/micro_array.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::micro_array_test
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;

#pragma pack(push, 1)
        // Packed to 3 bytes, so the size sums and byte tables below hold; with default alignment
        // it would take 4.
        struct Triple
        {
            std::uint8_t m_a;
            std::uint16_t m_b;
        };
#pragma pack(pop)

        using array_t = o_micro_array<Triple>;
        using offset_array_t = o_micro_array<std::uint8_t, true>;

        // end may lie before the end of the vector, so a test can cut the input short while the
        // bytes beyond the cut still exist in memory.
        const_bounded_buf_t bounded(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }
    }

    TEST(MicroArrayTest, CountOnlyLeavesItemsToTheCaller)
    {
        for (std::uint32_t count : {0u, 3u, 200u}) {
            SCOPED_TRACE(count);
            Bytes bytes(array_t::measure(count), 0xEE);
            // A count below 128 packs into one byte: 3 items take 1 + 9 = 10 bytes, 200 items take
            // 2 + 600 = 602.
            const std::size_t packed = count < 128 ? 1 : 2;
            ASSERT_EQ(bytes.size(), packed + 3 * count);
            array_t &array = array_t::__new(bytes.data(), count);
            EXPECT_EQ(array.size(), count);
            EXPECT_EQ(array.sizeOf(), bytes.size());
            EXPECT_EQ(reinterpret_cast<std::uint8_t *>(array.begin()), bytes.data() + packed);
            EXPECT_EQ(array.end() - array.begin(), static_cast<std::ptrdiff_t>(count));
            if (count > 0) {
                // The filler is still there, so the count-only __new wrote the count and left the
                // item bytes for the caller to fill.
                EXPECT_EQ(bytes[packed], 0xEE);
            }
        }
    }

    TEST(MicroArrayTest, CopiedItemsBothWays)
    {
        const Triple items[] = {{1, 0x0302}, {4, 0x0605}};
        Bytes bytes(array_t::measure(items, items + 2));
        const array_t &array = array_t::__new(bytes.data(), items, items + 2);
        // The count 2 comes first, then each item as m_a and the low and high byte of m_b, so
        // 0x0302 is stored as 02 03. This expects a little-endian host.
        EXPECT_EQ(bytes, (Bytes{0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
        ASSERT_EQ(array.size(), 2u);
        EXPECT_EQ(array.begin()[1].m_a, 4);
        // Copied to a temporary because EXPECT_EQ takes references and m_b can sit at an odd
        // address.
        EXPECT_EQ(std::uint16_t(array.begin()[1].m_b), 0x0605);
    }

    TEST(MicroArrayTest, FormWithOffset)
    {
        const std::vector<std::uint8_t> items = {7, 8, 9};
        Bytes bytes(offset_array_t::measure(items, 300));
        EXPECT_EQ(offset_array_t::measure(3, 300), bytes.size());
        const offset_array_t &array = offset_array_t::__new(bytes.data(), items, 300u);
        // The offset follows the count: 0x82 0x2C is 2 * 128 + 44 = 300.
        EXPECT_EQ(bytes, (Bytes{0x03, 0x82, 0x2C, 7, 8, 9}));
        EXPECT_EQ(array.sizeOf(), 6u);
        EXPECT_EQ(std::vector<std::uint8_t>(array.begin(), array.end()), items);
    }

    // Items are counted, not read, and must end within the buffer; so must both packed values.
    TEST(MicroArrayTest, BoundedSizeCountsItemsWithinTheBuffer)
    {
        const Bytes with_offset = {0x03, 0x82, 0x2C, 7, 8, 9};
        EXPECT_EQ(offset_array_t::safeSizeOf(bounded(with_offset, 6)), 6u);
        for (std::size_t end = 0; end < with_offset.size(); ++end) {
            SCOPED_TRACE(end);
            testing::expectError<IOException>([&] { offset_array_t::safeSizeOf(bounded(with_offset, end)); },
                                              "Data decoding error: corrupt data detected");
        }
        const Bytes claims_too_many = {0x81, 0x00, 1, 2, 3}; // 128 items of 3 bytes
        testing::expectError<IOException>([&] { array_t::safeSizeOf(bounded(claims_too_many, 5)); },
                                          "Data decoding error: corrupt data detected");
        // Without an end the size comes from the count alone: 2 + 128 * 3 = 386, though the vector
        // holds 5 bytes.
        EXPECT_EQ(array_t::safeSizeOf(claims_too_many.data()), 2u + 384u);
    }

}
