/*
 * Checks that DiffRange keeps its half-open ranges sorted and merged, whether they are inserted
 * one by one or passed to the constructor. Each insert carries a limit on the number of ranges;
 * going past it puts the object into an overflow state in which getData throws until clear()
 * resets it.
 */
#include <gtest/gtest.h>

#include <vector>

#include <core/memory/DiffRange.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    using Ranges = std::vector<DiffRange::RangeT>;

    TEST(DiffRangeTest, NormalizeSortsAndMerges)
    {
        struct Case
        {
            const char *name;
            Ranges inserted;
            Ranges expected;
        };
        const Case cases[] = {
            {"touching ranges merge", {{40, 50}, {30, 40}}, {{30, 50}}},
            {"a gap of one byte keeps them apart", {{41, 50}, {30, 40}}, {{30, 40}, {41, 50}}},
            {"overlapping", {{35, 60}, {30, 40}}, {{30, 60}}},
            {"contained", {{10, 100}, {20, 30}, {50, 60}}, {{10, 100}}},
            {"duplicates", {{5, 9}, {5, 9}, {5, 9}}, {{5, 9}}},
            {"chain through several", {{70, 80}, {10, 20}, {20, 30}, {25, 70}, {90, 91}}, {{10, 80}, {90, 91}}},
            {"same begin, longer end wins", {{10, 12}, {10, 40}, {10, 11}}, {{10, 40}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            DiffRange inserted;
            for (const auto &r : c.inserted) {
                // No row has more than five ranges, so the limit of 64 cannot interfere.
                inserted.insert(r.first, r.second, 64);
            }
            EXPECT_EQ(inserted.getData(), c.expected);
            DiffRange constructed(c.inserted);
            EXPECT_EQ(constructed.getData(), c.expected);
        }
    }

    TEST(DiffRangeTest, OverflowAtTheLimit)
    {
        DiffRange range;
        EXPECT_TRUE(range.empty());
        for (std::uint16_t i = 0; i < 64; ++i) {
            // The ranges 0-5, 10-15 up to 630-635 leave gaps of five, so none merge and exactly 64
            // remain, which is still allowed.
            range.insert(i * 10, i * 10 + 5, 64);
        }
        EXPECT_FALSE(range.isOverflow());
        EXPECT_EQ(range.getData().size(), 64u);

        // This is the 65th separate range.
        range.insert(1000, 1001, 64);
        EXPECT_TRUE(range.isOverflow());
        EXPECT_FALSE(range.empty());
        testing::expectError<InternalException>([&] { range.getData(); }, "DiffRange overflow");
        // A further insert must not bring the object out of overflow.
        range.insert(2000, 2001, 64);
        EXPECT_TRUE(range.isOverflow());

        range.clear();
        EXPECT_TRUE(range.empty());
        EXPECT_FALSE(range.isOverflow());
        EXPECT_TRUE(range.getData().empty());
        range.insert(7, 9, 64);
        EXPECT_EQ(range.getData(), (Ranges{{7, 9}}));

        // Overflow can also be set directly, with room left for more ranges.
        range.setOverflow();
        EXPECT_TRUE(range.isOverflow());
        testing::expectError<InternalException>([&] { range.getData(); }, "DiffRange overflow");
    }

}
