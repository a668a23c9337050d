/*
 * Exercises an iterator over a fixed list of integer keys, which it sorts, keeping duplicates, and
 * walks up or down as its direction says. Positions are checked through the dump, whose tail gives
 * the index and the size, so a test can tell two equal keys apart. Joins, peeks and bounds are
 * checked against that position, also from an ended iterator. The last test spells out the stored
 * record byte by byte and ties signature and comparison to it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/serialization/type_id.hpp>

#include "QueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Fixed = FT_FixedKeyIterator<std::uint64_t>;

        // Cuts off the tagged head of the dump and keeps the tail, such as "[2/4]" for index 2 of
        // 4 keys. A dump without a bracket would make substr throw, not return an empty text.
        std::string position(const FT_IteratorBase &it)
        {
            const std::string text = dumpOf(it);
            return text.substr(text.find('['));
        }
    }

    TEST(FT_FixedKeyIteratorTest, SortsTheKeysAndWalksInItsDirection)
    {
        const auto down = fixed({5, 3, 5, 9}, -1);
        EXPECT_EQ(walkNext(*fixed({5, 3, 5, 9}, -1)), (Keys{9, 5, 5, 3}));
        EXPECT_EQ(walkNext(*fixed({5, 3, 5, 9}, 1)), (Keys{3, 5, 5, 9}));
        // operator++ up and operator-- down, whatever the direction
        EXPECT_EQ(walkSteps(*fixed({5, 3, 5, 9}, -1), 1), (Keys{9}));
        // The ascending iterator starts on 3, the smallest key, so a single step down already
        // takes it past the front.
        EXPECT_EQ(walkSteps(*fixed({5, 3, 5, 9}, 1), -1), (Keys{3}));
        down->next(nullptr);
        // One step from 9 reaches the upper of the two 5s, whose next key is again 5; from the
        // lower one the next key is 3.
        EXPECT_EQ(down->getKey(), 5u);
        EXPECT_TRUE(down->isNextKeyDuplicated());
        down->next(nullptr);
        EXPECT_FALSE(down->isNextKeyDuplicated());
        const auto up = fixed({5, 3, 5, 9}, 1);
        up->next(nullptr);
        // Going up from 3 it stands on the lower 5, and the duplicate is now the one above it.
        EXPECT_TRUE(up->isNextKeyDuplicated());
        // begin keeps the iterator's own direction
        EXPECT_EQ(walkNext(*up->begin()), (Keys{3, 5, 5, 9}));
    }

    TEST(FT_FixedKeyIteratorTest, JoinsNeverMoveBack)
    {
        {
            const auto it = fixed({5, 3, 5, 9}, -1);
            // The sorted keys are 3, 5, 5, 9. The last one not above 6 is at index 2, so of the
            // equal keys the first in walking order is taken.
            EXPECT_TRUE(it->join(6, -1));
            EXPECT_EQ(position(*it), "[2/4]") << "the 5 next to 9";
            EXPECT_TRUE(it->join(8, -1));
            EXPECT_EQ(position(*it), "[2/4]");
            // No key is at or below 2, so the join runs off the end and reports it.
            EXPECT_FALSE(it->join(2, -1));
            EXPECT_TRUE(it->isEnd());
            // a descending join moves an ended iterator onto a key again
            EXPECT_TRUE(it->join(4, -1));
            EXPECT_EQ(it->getKey(), 3u);
        }
        {
            const auto it = fixed({1, 3, 5, 7, 9, 11}, 1);
            EXPECT_TRUE(it->join(4, 1));
            EXPECT_EQ(it->getKey(), 5u);
            // 2 lies behind the 5 it stands on, so the join succeeds without moving.
            EXPECT_TRUE(it->join(2, 1));
            EXPECT_EQ(it->getKey(), 5u);
            EXPECT_TRUE(it->join(11, 1));
            EXPECT_FALSE(it->join(12, 1));
            EXPECT_FALSE(it->join(2, 1)) << "an ascending join leaves an ended iterator ended";
        }
        // With no keys the iterator is ended from the start in both directions, and a join has
        // nothing to land on.
        const auto empty = fixed({}, 1);
        EXPECT_TRUE(empty->isEnd());
        EXPECT_TRUE(fixed({}, -1)->isEnd());
        EXPECT_FALSE(empty->join(1, 1));
        EXPECT_FALSE(empty->join(1, -1));
        EXPECT_EQ(position(*empty), "[0/0]");
    }

    TEST(FT_FixedKeyIteratorTest, PeekLooksBehindInItsDirection)
    {
        struct Case
        {
            int direction;
            // Calls of next before the peek; four of them use up the four keys and leave the
            // iterator ended.
            int steps;
            std::uint64_t key;
            bool found;
            std::uint64_t peeked;
        };
        // keys 2, 4, 6, 8
        const Case cases[] = {
            {-1, 0, 5, true, 4}, {-1, 0, 100, true, 8}, {-1, 2, 5, true, 4}, {-1, 2, 7, true, 4},
            {-1, 0, 1, false, 0}, {-1, 4, 9, true, 8}, {1, 0, 5, true, 6}, {1, 2, 5, true, 6},
            {1, 3, 5, true, 8},   {1, 0, 9, false, 0}, {1, 4, 1, false, 0},
        };
        // The position limits the answer: after two steps down the iterator stands on 4, so
        // peeking at 7 gives 4 and not 6. Once ended, a descending iterator looks through its keys
        // again, so 9 finds 8, while an ascending one finds nothing.
        for (const auto &c : cases) {
            const auto it = fixed({2, 4, 6, 8}, c.direction);
            for (int i = 0; i < c.steps; ++i) {
                it->next(nullptr);
            }
            const auto [peeked, found] = it->peek(c.key);
            EXPECT_EQ(found, c.found) << c.direction << " " << c.steps << " " << c.key;
            if (found) {
                EXPECT_EQ(peeked, c.peeked) << c.direction << " " << c.steps << " " << c.key;
            }
            // Peeking must not move it. Going up the index equals the steps; going down it starts
            // at 3 and falls, so two steps give "[1/4]", and an ended iterator shows 4 either way.
            EXPECT_EQ(position(*it), "[" + std::to_string(c.direction > 0 ? c.steps : c.steps == 4 ? 4 : 3 - c.steps) +
                                         "/4]");
        }
    }

    TEST(FT_FixedKeyIteratorTest, StopsBoundsAndRefusesLimits)
    {
        const auto it = fixed({1, 2}, -1);
        // The descending iterator stands on 2, and a bound at 1 ends it although 1 is among its
        // keys. The dump below then shows the end as "[2/2]".
        it->joinBound(1);
        EXPECT_TRUE(it->isEnd());
        const auto other = fixed({1, 2}, -1);
        other->stop();
        EXPECT_TRUE(other->isEnd());
        try {
            fixed({1}, -1)->limitBy(1);
            ADD_FAILURE() << "limitBy accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented");
        }
        EXPECT_EQ(dumpOf(*it), tagged("FIXED", *it) + "[2/2]");
    }

    TEST(FT_FixedKeyIteratorTest, RecordSignatureAndDistance)
    {
        const auto up = fixed({12, 3, 9}, 1);
        const std::vector<std::uint8_t> bytes = bytesOf(*up);
        // The record is two leading bytes, the key type's id of 8 bytes, one direction byte, a
        // 4-byte count and the keys: 2 + 8 + 1 + 4 + 3 * 8 = 39.
        std::vector<std::uint8_t> expected = {6, 0};
        serial::write(expected, serial::typeId<std::uint64_t>());
        expected.push_back(0x01);
        serial::write(expected, std::uint32_t(3));
        // The keys are stored sorted, not in the order 12, 3, 9 they were given in.
        for (const std::uint64_t key : {3u, 9u, 12u}) {
            serial::write(expected, key);
        }
        ASSERT_EQ(bytes.size(), 39u);
        EXPECT_EQ(bytes, expected);
        // The direction follows the first ten bytes, so it is at index 10; -1 as a single byte is
        // 0xFF.
        EXPECT_EQ(bytesOf(*fixed({3}, -1))[10], 0xFF);

        const auto down = fixed({3, 9, 12}, -1);
        EXPECT_EQ(up->compareTo(*down), 0.0) << "directions do not count";
        EXPECT_NE(signatureOf(*up), signatureOf(*down)) << "the direction is in the record";
        EXPECT_EQ(signatureOf(*up).size(), 32u);
        EXPECT_EQ(up->compareTo(*fixed({3, 9}, 1)), 1.0);
        EXPECT_EQ(fixed({}, 1)->compareTo(*fixed({}, -1)), 0.0);
        // The leaf holds the same three keys, but another kind of iterator compares as different
        // whatever it holds.
        EXPECT_EQ(up->compareTo(*leaf("a", {3, 9, 12}, 1)), 1.0);
        EXPECT_FALSE(up->isSimple());
        EXPECT_EQ(static_cast<const Fixed &>(*up).size(), 3u);
    }

}
