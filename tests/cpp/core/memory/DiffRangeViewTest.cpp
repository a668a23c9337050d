/*
 * Checks that a view over a set of 16-bit ranges yields, in ascending order, the parts that fall
 * inside a window, cut to the window and counted from its begin. windowOf reads a view out index
 * by index, and the table of cases compares the result with literal lists. The last test covers a
 * view without a set and a set marked as overflowed.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <core/memory/DiffRangeView.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {

        using Pair16 = std::pair<std::uint16_t, std::uint16_t>;

        std::vector<Pair16> windowOf(const DiffRangeView &view)
        {
            std::vector<Pair16> result;
            for (std::size_t i = 0; i < view.size(); ++i) {
                result.push_back(view[i]);
                // Every view read through here also has sizeOf checked against the pair at the
                // same index.
                EXPECT_EQ(view.sizeOf(i), static_cast<std::uint64_t>(view[i].second - view[i].first));
            }
            return result;
        }

    }

    TEST(DiffRangeViewTest, Windows)
    {
        struct Case
        {
            const char *name;
            std::uint16_t begin, end;
            std::vector<Pair16> expected;
        };
        // For the window 4096..8192 the range 4000..4200 is cut to 4096..4200 and becomes 0..104,
        // while 5000..5100 becomes 904..1004.
        const Case cases[] = {
            {"second page", 4096, 8192, {{0, 104}, {904, 1004}}},
            {"first page", 0, 4096, {{100, 200}, {4000, 4096}}},
            {"range ending at the view begin is left out", 200, 4000, {}},
            {"range beginning at the view end is left out", 201, 5000, {{3799, 3999}}},
            {"inside one range", 4100, 4150, {{0, 50}}},
            {"view end 0 is empty", 61440, 0, {}},
            {"past every range", 5100, 0xFFFF, {}},
        };
        // Given out of order on purpose: the expected lists are ascending.
        DiffRange range({{5000, 5100}, {100, 200}, {4000, 4200}});
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const DiffRangeView view(range, c.begin, c.end);
            EXPECT_EQ(windowOf(view), c.expected);
            EXPECT_EQ(view.empty(), c.expected.empty());
            EXPECT_EQ(static_cast<bool>(view), !c.expected.empty());
        }

        const DiffRangeView all(range);
        EXPECT_EQ(windowOf(all), (std::vector<Pair16>{{100, 200}, {4000, 4200}, {5000, 5100}}));
    }

    TEST(DiffRangeViewTest, NoSetAndOverflow)
    {
        const DiffRangeView none;
        EXPECT_TRUE(none.empty());
        EXPECT_FALSE(none);
        // Index 0 is already past the end here, and reading it yields a zero pair instead of an
        // error.
        EXPECT_EQ(none[0], Pair16(0, 0));
        EXPECT_EQ(none.sizeOf(0), 0u);

        DiffRange range;
        range.setOverflow();
        // The constructor itself has to throw, with and without a window.
        testing::expectError<InternalException>([&] { DiffRangeView view(range); }, "DiffRange overflow");
        testing::expectError<InternalException>([&] { DiffRangeView view(range, 0, 4096); }, "DiffRange overflow");
    }

}
