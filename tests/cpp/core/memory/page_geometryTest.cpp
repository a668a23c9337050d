/*
 * Pins the results of the page shift, mask and alignment helpers with fixed inputs, including zero
 * sizes and sizes that are no power of 2.
 */
#include <gtest/gtest.h>

#include <core/memory/page_geometry.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(PageGeometryTest, PageShift)
    {
        EXPECT_EQ(getPageShift(0, true), 0u);
        EXPECT_EQ(getPageShift(1, true), 0u);
        EXPECT_EQ(getPageShift(2, true), 1u);
        EXPECT_EQ(getPageShift(4096, true), 12u);
        // With false the size 6 yields 0 where true makes it throw.
        EXPECT_EQ(getPageShift(6, false), 0u);
        testing::expectError<InternalException>([] { getPageShift(6, true); }, "Page size is not a power of 2: 6");
        EXPECT_EQ(getPageMask(4096), 4095u);
    }

    TEST(PageGeometryTest, Alignment)
    {
        // Directions 0 and -1 round down, 1 rounds up.
        EXPECT_EQ(alignAddress(4097, 4096, 0), 4096u);
        EXPECT_EQ(alignAddress(4097, 4096, -1), 4096u);
        EXPECT_EQ(alignAddress(4097, 4096, 1), 8192u);
        EXPECT_EQ(alignAddress(8192, 4096, -1), 8192u);
        EXPECT_EQ(alignAddress(8192, 4096, 1), 8192u);
        EXPECT_EQ(alignAddress(12345, 0, 1), 0u);
        EXPECT_EQ(alignAddress(0, 0, 1), 0u);
        EXPECT_EQ(alignWideRange(100, 8192, 4096, 1), 100u);
        // One byte past two pages turns alignment on.
        EXPECT_EQ(alignWideRange(100, 8193, 4096, 1), 4096u);
        EXPECT_EQ(alignWideRange(100, 8193, 4096, -1), 0u);
    }

}
