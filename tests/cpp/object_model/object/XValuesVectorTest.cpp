/*
 * Checks a vector of XValue entries that takes new writes in a tail and folds them into a part
 * sorted by index. A write with mask 0 replaces the whole value, while a non-zero mask replaces
 * just the bits it covers. Reads have to give the same answer before and after sortAndMerge, which
 * leaves one entry per index. Fixed cases cover the order of writes, packed sub-slots and the
 * merge threshold, and a random run compares the vector with a std::map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <object_model/object/XValuesVector.hpp>

namespace hvk::object_model::x_values_vector_test
{

    namespace
    {
        constexpr std::uint8_t INT64 = std::uint8_t(StorageClass::INT64);
        constexpr std::uint8_t PACK_2 = std::uint8_t(StorageClass::PACK_2);

        // A sub-slot takes three bits, two for the code and the top one for presence. slotMask(5)
        // is 7 << 15, and k may go up to 20, whose bits are 60 to 62.
        constexpr std::uint64_t slotMask(unsigned k) { return std::uint64_t(7) << (3 * k); }
        // Sub-slot k present with the code (0 None, 1 False, 2 True).
        constexpr std::uint64_t slotValue(unsigned k, std::uint64_t code) { return (code | 4) << (3 * k); }

        // A missing index records a failure and returns 0, because the pair starts out zeroed. The
        // calling test goes on after that.
        std::uint64_t valueAt(const XValuesVector &values, std::uint32_t index)
        {
            std::pair<StorageClass, std::uint64_t> out;
            EXPECT_TRUE(values.tryGetAt(index, out));
            return out.second;
        }
    }

    TEST(XValuesVectorTest, TheNewestWholeWriteWinsBeforeAndAfterTheMerge)
    {
        // The argument is the tail length at which a push merges by itself, so these few writes
        // stay in the tail until sortAndMerge is called.
        XValuesVector values(32);
        values.push_back(XValue(5, INT64, 1), 0);
        values.push_back(XValue(2, INT64, 7), 0);
        values.push_back(XValue(5, INT64, 2), 0);
        // Index 5 has two entries in the unsorted tail here, and the read must pick the later one.
        EXPECT_EQ(valueAt(values, 5), 2u);
        std::pair<StorageClass, std::uint64_t> out;
        EXPECT_FALSE(values.tryGetAt(3, out));
        values.sortAndMerge();
        // Three writes went to two indexes, so the duplicate of 5 has to be gone.
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values.begin()[0].getIndex(), 2u);
        EXPECT_EQ(values.begin()[1].getIndex(), 5u);
        EXPECT_EQ(std::uint64_t(values.begin()[1].m_value), 2u);
        // A newer write after the merge still wins.
        values.push_back(XValue(5, INT64, 3), 0);
        EXPECT_EQ(valueAt(values, 5), 3u);
    }

    // A tail of whole writes in rising order joins the sorted part as it is only when it starts
    // above the sorted part's last index; otherwise the merge orders it and the newest wins.
    TEST(XValuesVectorTest, ATailInRisingOrderMergesLikeAnyOther)
    {
        struct Case
        {
            std::vector<std::uint32_t> sorted;
            std::vector<std::uint32_t> tail;
            std::vector<std::uint32_t> merged;
        };
        // The third case is the boundary: its tail rises, but starts at 3, equal to the sorted
        // part's last index, so appending it unchanged would leave two entries for 3. The fifth
        // repeats an index inside the tail itself.
        const Case cases[] = {
            {{}, {1, 4, 9}, {1, 4, 9}},
            {{1, 3}, {4, 6}, {1, 3, 4, 6}},
            {{1, 3}, {3, 5}, {1, 3, 5}},
            {{1, 3}, {2, 5}, {1, 2, 3, 5}},
            {{}, {2, 2}, {2}},
            {{4}, {0, 1}, {0, 1, 4}},
        };
        for (const Case &c : cases) {
            XValuesVector values(32);
            // values: 100 + index for the sorted part, 200 + index for the tail
            for (const std::uint32_t index : c.sorted) {
                values.push_back(XValue(index, INT64, 100 + index), 0);
            }
            // Merging here fixes the sorted part before the tail is written. In the cases with no
            // sorted indexes it runs on an empty vector.
            values.sortAndMerge();
            for (const std::uint32_t index : c.tail) {
                values.push_back(XValue(index, INT64, 200 + index), 0);
            }
            values.sortAndMerge();
            ASSERT_EQ(values.size(), c.merged.size());
            for (std::size_t i = 0; i < c.merged.size(); ++i) {
                const std::uint32_t index = c.merged[i];
                // The value tells which write survived: for {1, 3} with tail {3, 5}, index 3 must
                // hold 203, while index 1 keeps 101.
                const bool rewritten = std::find(c.tail.begin(), c.tail.end(), index) != c.tail.end();
                EXPECT_EQ(values.begin()[i].getIndex(), index);
                EXPECT_EQ(std::uint64_t(values.begin()[i].m_value), (rewritten ? 200u : 100u) + index);
            }
        }
    }

    TEST(XValuesVectorTest, PackedSlotsOfOneValueStayIndependentThroughMergesAndRemoves)
    {
        XValuesVector values(32);
        values.push_back(XValue(4, PACK_2, slotValue(3, 2)), slotMask(3));
        // Code 0 still sets the presence bit, giving 4 << 15, so a stored None differs from a slot
        // that was never written.
        values.push_back(XValue(4, PACK_2, slotValue(5, 0)), slotMask(5));
        // Two tail entries each hold part of the value, so the read has to combine them: 0xC00
        // from slot 3 and 0x20000 from slot 5 give 0x20C00.
        EXPECT_EQ(valueAt(values, 4), slotValue(3, 2) | slotValue(5, 0));
        values.sortAndMerge();
        EXPECT_EQ(valueAt(values, 4), slotValue(3, 2) | slotValue(5, 0));
        // A masked write over a merged value keeps the other slot.
        values.push_back(XValue(4, PACK_2, slotValue(3, 1)), slotMask(3));
        EXPECT_EQ(valueAt(values, 4), slotValue(3, 1) | slotValue(5, 0));
        values.sortAndMerge();
        EXPECT_EQ(valueAt(values, 4), slotValue(3, 1) | slotValue(5, 0));

        // The index exists but slot 7 was never written, so there is nothing to remove and the
        // result is false.
        EXPECT_FALSE(values.remove(4, slotMask(7)));
        EXPECT_TRUE(values.remove(4, slotMask(3)));
        EXPECT_EQ(valueAt(values, 4), slotValue(5, 0));
        // Slot 5 is the last one present, so clearing it must drop the entry rather than leave a
        // zero value behind.
        EXPECT_TRUE(values.remove(4, slotMask(5)));
        EXPECT_TRUE(values.empty());
        EXPECT_FALSE(values.remove(4, slotMask(5)));
        // A zero mask asks for the whole value, and an index that was never written still reports
        // false.
        EXPECT_FALSE(values.remove(9, 0));
    }

    TEST(XValuesVectorTest, MaskedWritesAcrossTheThresholdKeepTheNewestBitsOfEachSlot)
    {
        XValuesVector values(32);
        // 33 writes to one value: the 32nd merges the tail, the 33rd starts a new one.
        for (unsigned i = 0; i < 33; ++i) {
            const unsigned k = i % 4;
            values.push_back(XValue(1, PACK_2, slotValue(k, i % 3)), slotMask(k));
        }
        // Slots 0..3 last written by i = 32, 29, 30, 31.
        const std::uint64_t expected = slotValue(0, 32 % 3) | slotValue(1, 29 % 3) | slotValue(2, 30 % 3) | slotValue(3, 31 % 3);
        // Slot 0 was last written by the 33rd push, which is in the new tail, and the other three
        // come from the merged entry. The codes are 2, 2, 0 and 1, so the combined value is 0xB36.
        EXPECT_EQ(valueAt(values, 1), expected);
        values.sortAndMerge();
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(std::uint64_t(values.begin()->m_value), expected);
    }

    // Random whole and masked writes, removes and reads against a map of index -> bits.
    TEST(XValuesVectorTest, AgreesWithAMapModel)
    {
        for (const unsigned seed : {1u, 7u, 42u, 1234u, 99991u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            XValuesVector values(32);
            std::map<std::uint32_t, std::uint64_t> model;
            auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
            for (unsigned step = 0; step < 4000; ++step) {
                // Even indexes hold regular members, odd ones packed values.
                const std::uint32_t index = pick(40);
                const bool packed = index % 2 == 1;
                // Drawn for regular members too, though just the packed ones use it.
                const unsigned k = pick(21);
                const std::uint64_t mask = packed ? slotMask(k) : 0;
                // Removes and merges are rare enough for the tail to reach the threshold.
                const unsigned op = pick(200);
                if (op < 120) {
                    // Codes run from 0 to 3 and slotValue adds the presence bit, so a packed write
                    // is never zero. The model depends on this when it treats zero as an absent
                    // entry.
                    const std::uint64_t value = packed ? slotValue(k, pick(4)) : rng();
                    values.push_back(XValue(index, packed ? PACK_2 : INT64, value), mask);
                    // For an absent index operator[] supplies zero, so the first masked write
                    // yields just its own slot. A regular write replaces the value outright.
                    model[index] = packed ? ((model[index] & ~mask) | value) : value;
                } else if (op < 124) {
                    auto it = model.find(index);
                    // A packed remove succeeds when the chosen slot is present. A regular one goes
                    // by the entry alone, since zero is a valid stored value there.
                    bool expected = it != model.end() && (!packed || (it->second & mask) != 0);
                    if (expected) {
                        it->second &= packed ? ~mask : 0;
                        // A regular value was just set to zero and is erased here, while a packed
                        // one goes away once its last slot is cleared.
                        if (it->second == 0) {
                            model.erase(it);
                        }
                    }
                    ASSERT_EQ(values.remove(index, mask), expected) << "step " << step;
                } else if (op < 125) {
                    values.sortAndMerge();
                    // The sizes are comparable right after a merge, because before it the tail may
                    // hold several entries for one index.
                    ASSERT_EQ(values.size(), model.size());
                    for (const XValue *it = values.begin(); it != values.end(); ++it) {
                        ASSERT_EQ(model.at(it->getIndex()), std::uint64_t(it->m_value)) << "step " << step;
                    }
                } else {
                    std::pair<StorageClass, std::uint64_t> out;
                    const auto it = model.find(index);
                    ASSERT_EQ(values.tryGetAt(index, out), it != model.end()) << "step " << step;
                    if (it != model.end()) {
                        ASSERT_EQ(out.second, it->second) << "step " << step;
                        ASSERT_EQ(out.first, packed ? StorageClass::PACK_2 : StorageClass::INT64);
                    }
                }
            }
        }
    }

}
