/*
 * Tests two packed integers stored one straight after the other, the second wide enough to exceed
 * 32 bits. The pair is built in a buffer sized by measure, then checked byte by byte, through its
 * getters and through the bounded size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/packed_int_pair.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::packed_int_pair_test
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;

        const_bounded_buf_t bounded(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }
    }

    TEST(PackedIntPairTest, BothValuesBackToBack)
    {
        Bytes bytes(o_packed_int_pair::measure(300u, std::uint64_t(1) << 35));
        // 300 takes two bytes and 1 << 35 takes six, so the second value starts at byte 2.
        const o_packed_int_pair &pair = o_packed_int_pair::__new(bytes.data(), 300u, std::uint64_t(1) << 35);
        EXPECT_EQ(bytes, (Bytes{0x82, 0x2C, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}));
        EXPECT_EQ(pair.sizeOf(), 8u);
        EXPECT_EQ(pair.getFirst(), 300u);
        EXPECT_EQ(pair.getSecond(), std::uint64_t(1) << 35);
        EXPECT_EQ(o_packed_int_pair::safeSizeOf(bounded(bytes, 8)), 8u);
        // Seven bytes hold the first value whole but cut the last byte of the second.
        testing::expectError<IOException>(
            [&] { o_packed_int_pair::safeSizeOf(bounded(bytes, 7)); },
            "Data decoding error: corrupt data detected");
    }

}
