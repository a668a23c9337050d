/*
 * Checks the helpers that append values and records to a byte vector and read them back through a
 * moving iterator. write and read handle fixed-size values as raw bytes, while emplaceBack and pop
 * handle overlay records whose size depends on their content. The failure tests pin down that a
 * refused operation leaves the vector, the iterator and the target value as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/serialization/bytes.hpp>
#include <core/serialization/ref_counter.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;

        // The two bytes differ, so the stored form reveals their order: 02 01.
        enum class Kind : std::uint16_t
        {
            a = 0x0102
        };
    }

    TEST(BytesTest, FixedSizeValuesAreTheirRawBytes)
    {
        Bytes bytes;
        serial::write(bytes, std::uint32_t(1));
        serial::write(bytes, true);
        serial::write(bytes, Kind::a);
        serial::write(bytes, std::uint64_t(0x0807060504030201));
        // 4 + 1 + 2 + 8 = 15 bytes with no padding and no type tags, so the reads below must use
        // the same types in the same order.
        EXPECT_EQ(bytes, (Bytes{0x01, 0, 0, 0, 0x01, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));

        auto position = bytes.cbegin();
        std::uint32_t u32 = 0;
        bool flag = false;
        Kind kind{};
        std::uint64_t u64 = 0;
        serial::read(position, bytes.cend(), u32);
        serial::read(position, bytes.cend(), flag);
        serial::read(position, bytes.cend(), kind);
        serial::read(position, bytes.cend(), u64);
        EXPECT_EQ(u32, 1u);
        EXPECT_TRUE(flag);
        EXPECT_EQ(kind, Kind::a);
        EXPECT_EQ(u64, 0x0807060504030201u);
        EXPECT_EQ(position, bytes.cend());
    }

    TEST(BytesTest, ReadNeedsAllTheValuesBytes)
    {
        const Bytes bytes(8, 0xAB);
        auto position = bytes.cbegin();
        std::uint64_t value = 0;
        serial::read(position, bytes.cend(), value);
        EXPECT_EQ(value, 0xABABABABABABABABu);
        EXPECT_EQ(position, bytes.cend());

        // From offset 1 just 7 of the 8 bytes needed remain. The value is preset to 5 so that a
        // partial read would be seen.
        position = bytes.cbegin() + 1;
        value = 5;
        testing::expectError<InternalException>([&] { serial::read(position, bytes.cend(), value); },
                                                "Not enough bytes to read");
        EXPECT_EQ(position, bytes.cbegin() + 1);
        EXPECT_EQ(value, 5u);
    }

    TEST(BytesTest, RecordsAreEmplacedAndPoppedBack)
    {
        using string_t = o_base_string<>;
        Bytes bytes = {0x11, 0x22};
        const string_t &emplaced = serial::emplaceBack<string_t>(bytes, std::string("abc"));
        // Compare the address before the next emplaceBack: growing the vector may reallocate it
        // and leave this reference dangling.
        EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&emplaced), bytes.data() + 2);
        serial::emplaceBack<string_t>(bytes, "de");
        EXPECT_EQ(bytes, (Bytes{0x11, 0x22, 0x03, 'a', 'b', 'c', 0x02, 'd', 'e'}));

        // Skips the two raw bytes. The first pop then moves 4 bytes to offset 6, and the second
        // moves 3 to the end at 9. The popped strings are views into the vector, not copies.
        auto position = bytes.cbegin() + 2;
        const string_t &first = serial::pop<string_t>(position, bytes.cend());
        EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&first), bytes.data() + 2);
        EXPECT_EQ(std::string(first.data(), first.size()), "abc");
        EXPECT_EQ(position, bytes.cbegin() + 6);
        const string_t &second = serial::pop<string_t>(position, bytes.cend());
        EXPECT_EQ(std::string(second.data(), second.size()), "de");
        EXPECT_EQ(position, bytes.cend());
    }

    TEST(BytesTest, FailedEmplaceKeepsTheBytes)
    {
        Bytes bytes = {0x11, 0x22};
        // The record's construction is refused with an overflow error, after which the vector must
        // hold its two original bytes with no leftover tail.
        testing::expectError<InternalException>(
            [&] { serial::emplaceBack<o_ref_counter<std::uint32_t, 6>>(bytes, 1u << 28, 300u); }, "packed_int overflow");
        EXPECT_EQ(bytes, (Bytes{0x11, 0x22}));
    }

    TEST(BytesTest, PopOfARecordCutShortFails)
    {
        const Bytes bytes = {0x03, 'a', 'b', 'c'};
        // End 0 lacks even the length byte; ends 1 to 3 have a length of 3 but too few characters.
        // The iterator must not move in either case.
        for (std::size_t end = 0; end < bytes.size(); ++end) {
            SCOPED_TRACE(end);
            auto position = bytes.cbegin();
            testing::expectError<InputException>(
                [&] { serial::pop<o_base_string<>>(position, bytes.cbegin() + static_cast<std::ptrdiff_t>(end)); },
                "Buffer underflow");
            EXPECT_EQ(position, bytes.cbegin());
        }
    }

}
