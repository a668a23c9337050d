/*
 * Checks a sparse matrix of bits addressed by {index, offset} pairs, through set, get, findColumn
 * and clear. Two tests use fixed locations, covering offset zero against the other offsets and the
 * refusal of a bit past a column limit. The last applies the same random sets and clears to the
 * matrix and to a std::set of locations, compares one location per step and finally sweeps the
 * whole grid.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <object_model/object/SparseBoolMatrix.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    using testing::expectError;

    TEST(SparseBoolMatrixTest, KeepsOffsetZeroDenseAndOtherOffsetsInRows)
    {
        // No column limit is given, which the later write at offset 60 relies on.
        SparseBoolMatrix matrix(std::nullopt, 8);
        matrix.set({1000, 0}, true);
        matrix.set({3, 5}, true);
        EXPECT_TRUE(matrix.get({1000, 0}));
        EXPECT_FALSE(matrix.get({999, 0}));
        EXPECT_FALSE(matrix.get({2000, 0}));
        EXPECT_TRUE(matrix.get({3, 5}));
        EXPECT_FALSE(matrix.get({3, 4}));
        EXPECT_FALSE(matrix.get({3, 0}));
        EXPECT_FALSE(matrix.get({4, 5}));
        // A growable row grows to the highest offset.
        matrix.set({3, 60}, true);
        EXPECT_TRUE(matrix.get({3, 60}));
        // The argument is the index of the pair: 3 has bits at offsets 5 and 60, while 4 was read
        // but never set, and reading must not create a row.
        ASSERT_NE(matrix.findColumn(3), nullptr);
        EXPECT_EQ(matrix.findColumn(4), nullptr);
        matrix.clear();
        EXPECT_FALSE(matrix.get({1000, 0}));
        EXPECT_EQ(matrix.findColumn(3), nullptr);
    }

    TEST(SparseBoolMatrixTest, ARowWithAColumnLimitRefusesBitsBeyondIt)
    {
        SparseBoolMatrix matrix(21, 8);
        // The limit is inclusive, so 21 is the last offset accepted and 22 the first refused.
        matrix.set({2, 21}, true);
        EXPECT_TRUE(matrix.get({2, 21}));
        expectError<InternalException>([&] { matrix.set({2, 22}, true); },
                                       "SparseBoolMatrix: bit beyond the column limit");
        EXPECT_FALSE(matrix.get({2, 22}));
        // Clearing past the limit is accepted, since such a bit already reads as false.
        matrix.set({2, 22}, false);
        EXPECT_TRUE(matrix.get({2, 21}));
    }

    // Random sets and clears against a set of locations, with rows well past the threshold at
    // which they become sorted.
    TEST(SparseBoolMatrixTest, AgreesWithASetModelAcrossTheRowSortThreshold)
    {
        for (const unsigned seed : {1u, 7u, 42u, 1234u, 99991u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            SparseBoolMatrix matrix(21, 8);
            std::set<std::pair<std::uint32_t, std::uint32_t>> model;
            for (unsigned step = 0; step < 3000; ++step) {
                // Keys spread at first, so that rows pass the threshold one at a time.
                const std::uint32_t index = static_cast<std::uint32_t>(rng() % (step < 200 ? 12 : 40));
                // Offsets run from 0 to 21, the limit itself, so no set here can throw.
                const std::uint32_t offset = static_cast<std::uint32_t>(rng() % 22);
                const std::pair<std::uint32_t, std::uint32_t> location{index, offset};
                if (rng() % 3 != 0) {
                    const bool value = rng() % 3 != 0;
                    matrix.set(location, value);
                    if (value) {
                        model.insert(location);
                    } else {
                        model.erase(location);
                    }
                }
                ASSERT_EQ(matrix.get(location), model.count(location) == 1) << "step " << step;
            }
            // Index 40 is never drawn above, so the sweep also covers an untouched row.
            for (std::uint32_t index = 0; index < 41; ++index) {
                for (std::uint32_t offset = 0; offset < 22; ++offset) {
                    ASSERT_EQ(matrix.get({index, offset}), model.count({index, offset}) == 1);
                }
            }
        }
    }

}
