/*
 * Checks an iterator that holds tag addresses but yields no keys: it is at its end from the start,
 * and each attempt to position it fails. What it does carry is its serialized form, which is
 * compared byte by byte. In comparisons its contents play no part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_MissingIndexIterator.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include "LeafTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Missing = FT_MissingIndexIterator<UniqueAddress, TagAddress>;
    }

    TEST(FT_MissingIndexIteratorTest, YieldsNothingAndStoresItsTagPath)
    {
        Missing it(77, -1, {TagAddress(5), TagAddress(9)});
        EXPECT_TRUE(it.isEnd());
        EXPECT_FALSE(it.join(ua(1), -1));
        EXPECT_FALSE(it.limitBy(ua(1)));
        EXPECT_FALSE(it.peek(ua(1)).second);
        EXPECT_FALSE(it.isNextKeyDuplicated());
        // Stepping and stopping are allowed on an ended iterator and leave it ended; only reading
        // a key throws.
        ++it;
        it.stop();
        EXPECT_TRUE(it.isEnd());
        expectError<InputException>([&] { it.getKey(); }, "Missing index iterator has no key");
        EXPECT_TRUE(it.isSimple());
        EXPECT_EQ(dumpOf(it), tagged("FTMissingIndex", it));

        std::vector<std::uint8_t> expected;
        serial::write(expected, std::uint16_t(1));
        serial::write(expected, std::uint64_t(42950262785));
        serial::write(expected, std::uint64_t(10));
        serial::write(expected, std::uint64_t(14));
        serial::write(expected, std::uint64_t(77));
        // Direction -1 as one byte; the copy below is built with 1 and differs here alone.
        serial::write(expected, std::uint8_t(0xFF));
        // The number of tags comes before the tags, which follow in constructor order.
        serial::write(expected, std::uint32_t(2));
        serial::write(expected, std::uint64_t(5));
        serial::write(expected, std::uint64_t(9));
        EXPECT_EQ(bytesOf(it), expected);

        const auto copy = it.beginTyped(1);
        EXPECT_NE(copy->getUID(), it.getUID());
        // The direction sits at offset 34, after 2 + 4 * 8 bytes. The copy has a new uid and all
        // other bytes agree, so the uid is not part of the record.
        expected[34] = 0x01;
        EXPECT_EQ(bytesOf(*copy), expected);
        expectError<InternalException>([] { bytesOf(Missing(77, -1, {})); },
                                       "Missing index iterator is missing index keys");
    }

    TEST(FT_MissingIndexIteratorTest, AllMissingIndexesAreTheSameQuery)
    {
        const Missing a(1, -1, {TagAddress(5)});
        const Missing b(2, 1, {TagAddress(6), TagAddress(7)});
        const std::vector<UniqueAddress> keys{ua(5)};
        const FT_FixedKeyIterator<UniqueAddress> fixed(keys.data(), keys.data() + 1, -1, true);
        // First argument, direction and tags all differ, yet the distance is 0.
        EXPECT_EQ(a.compareTo(b), 0.0);
        EXPECT_EQ(a.compareTo(fixed), 1.0);
        EXPECT_EQ(fixed.compareTo(a), 1.0);
    }

}
