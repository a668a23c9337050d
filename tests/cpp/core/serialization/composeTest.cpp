/*
 * Checks that two overlay types can be stored back to back as one record, with the second found
 * right behind the first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/compose.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    // An address followed by a string, as a pool item stores it.
    TEST(ComposeTest, AddressThenString)
    {
        using item_t = o_compose<Address, o_base_string<>>;
        using Bytes = std::vector<std::uint8_t>;
        const std::string text = "ab";
        // 8 address bytes, 1 length byte and 2 characters make 11. The literal and the std::string
        // below must both be accepted for the second part.
        EXPECT_EQ(item_t::measure(Address(1), "ab"), 11u);
        Bytes bytes(item_t::measure(Address(0x0102), text));
        const item_t &item = item_t::__new(bytes.data(), Address(0x0102), text);
        EXPECT_EQ(bytes, (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x02, 'a', 'b'}));
        EXPECT_EQ(item.sizeOf(), 11u);
        EXPECT_EQ(item.first().value(), Address(0x0102));
        EXPECT_EQ(std::string(item.second().data(), item.second().size()), text);
        // Ending at 10 cuts off the last character, so the address and the string's length are
        // readable and the failure arises inside the second part.
        testing::expectError<IOException>(
            [&] { item_t::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + 10)); },
            "Data decoding error: corrupt data detected");
    }

}
