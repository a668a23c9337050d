/*
 * Tests two packed counters that share a fixed area of 6 bytes, the second stored straight after
 * the first and the rest filled with zeros. A counter may use whatever room the other leaves, so
 * growing or shrinking the first moves the second. The setters must leave the area untouched when
 * the new values do not fit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/serialization/ref_counter.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using counter_t = o_ref_counter<std::uint32_t, 6>;

        // Copies the whole area, including the unused tail, so a snapshot also shows stray writes
        // behind the counters.
        Bytes area(const counter_t &counter)
        {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&counter);
            return Bytes(bytes, bytes + sizeof(counter));
        }
    }

    // The object is laid over raw bytes, so it may hold nothing besides the area itself.
    static_assert(sizeof(counter_t) == 6);

    TEST(RefCounterTest, CountersShareTheArea)
    {
        Bytes bytes(counter_t::measure(), 0xEE);
        counter_t &counter = counter_t::__new(bytes.data(), 0u, 0u);
        EXPECT_EQ(area(counter), (Bytes{0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(counter.sizeOf(), 6u);

        // Builds again in the same bytes, so the existing reference sees the new values.
        counter_t::__new(bytes.data(), 300u, 5u);
        EXPECT_EQ(area(counter), (Bytes{0x82, 0x2C, 0x05, 0, 0, 0}));
        EXPECT_EQ(counter.getFirst(), 300u);
        EXPECT_EQ(counter.getSecond(), 5u);

        // 0x4000 takes three bytes; after the two of 300 that leaves one zero byte.
        counter.setSecond(0x4000);
        EXPECT_EQ(area(counter), (Bytes{0x82, 0x2C, 0x81, 0x80, 0x00, 0}));
        EXPECT_EQ(counter.getSecond(), 0x4000u);
        EXPECT_EQ(counter.getFirst(), 300u);
    }

    TEST(RefCounterTest, SetFirstMovesTheSecond)
    {
        Bytes bytes(6);
        counter_t &counter = counter_t::__new(bytes.data(), 1u, 1u);
        counter.setFirst(1u << 28); // 5 bytes
        EXPECT_EQ(area(counter), (Bytes{0x81, 0x80, 0x80, 0x80, 0x00, 0x01}));
        EXPECT_EQ(counter.getSecond(), 1u);
        counter.setFirst(0xFFFFFFFF); // still 5 bytes: written in place
        EXPECT_EQ(area(counter), (Bytes{0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}));
        // The first counter shrinks from five bytes to one, so the second must move back from byte
        // 5 to byte 1.
        counter.setFirst(0);
        EXPECT_EQ(counter.getFirst(), 0u);
        EXPECT_EQ(counter.getSecond(), 1u);
        EXPECT_EQ(bytes[1], 0x01);
    }

    TEST(RefCounterTest, UpdatesThatDoNotFitChangeNothing)
    {
        Bytes bytes(6);
        counter_t &counter = counter_t::__new(bytes.data(), 1u, 300u);
        const Bytes before = area(counter);
        // 1 << 28 needs five bytes and 300 needs two, one more than the area holds. The sum must
        // be checked before the second counter is moved.
        testing::expectError<InternalException>([&] { counter.setFirst(1u << 28); }, "ref_counter overflow");
        EXPECT_EQ(area(counter), before);
        counter.setFirst(0x4000); // 3 + 2 bytes still fit
        EXPECT_EQ(counter.getFirst(), 0x4000u);
        EXPECT_EQ(counter.getSecond(), 300u);
        const Bytes grown = area(counter);
        // The first counter now takes three bytes, which leaves three for a value that needs five.
        // Here the error is that of the packed write, not of the counter.
        testing::expectError<InternalException>([&] { counter.setSecond(1u << 28); }, "packed_int overflow");
        EXPECT_EQ(area(counter), grown);
        testing::expectError<InternalException>([&] { counter_t::__new(bytes.data(), 1u << 28, 300u); },
                                                "packed_int overflow");
    }

}
