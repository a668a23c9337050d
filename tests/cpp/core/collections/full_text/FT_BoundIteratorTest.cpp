/*
 * Exercises an iterator that walks a block of key and address items in address order and yields
 * just the addresses whose key lies in a range. The helpers build a block from literal pairs and
 * run tables of ranges, each walked once directly and once through a fresh copy. The remaining
 * tests check that joins, bounds and re-attaching also land inside the range, that comparison goes
 * by the block and not by the range, and that peeking and storing are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_BoundIterator.hpp>
#include <core/exception/Exceptions.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "LeafTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;

        template <typename K> using Items = std::vector<std::pair<K, std::uint64_t>>;

        // Returns a handle to a new block, which the iterators below take over. Calling it twice
        // with the same items gives two separate blocks, and the comparison test relies on that.
        template <typename K> FT_BlockIndex<K> blockOf(Memspace &memspace, const Items<K> &items)
        {
            FT_BlockIndex<K> block(memspace);
            for (const auto &[key, address] : items) {
                block.insert(BlockItemT<K>{key, ua(address)});
            }
            return block;
        }

        // An empty optional leaves that side open; the flag after each bound says whether the
        // bound itself belongs to the range.
        template <typename K> RT_Range<K> range(std::optional<K> min, bool min_in, std::optional<K> max, bool max_in)
        {
            return RT_Range<K>{min, min_in, max, max_in};
        }

        template <typename K> struct Case
        {
            RT_Range<K> range;
            int direction;
            // Listed in the order of the walk, so a descending case gives 30 before 10.
            Keys expected;
        };

        template <typename K> void runCases(const Items<K> &items, const std::vector<Case<K>> &cases)
        {
            TestMemspace space;
            for (const auto &c : cases) {
                // Each case gets a block of its own, since the iterator takes the handle over.
                FT_BoundIterator<K> it(blockOf(space.memspace(), items), c.direction, c.range);
                EXPECT_EQ(walkAddresses(it, c.direction), c.expected) << "direction " << c.direction;
                // Taken after the first walk has run to its end, so a full second walk shows that
                // the copy starts afresh and keeps the range.
                const auto copy = it.beginTyped(c.direction);
                EXPECT_NE(copy->getUID(), it.getUID());
                EXPECT_EQ(walkAddresses(*copy, c.direction), c.expected);
            }
        }

        // By address the keys run 5, 50, 7, so they are not in order. A range such as 5 to 10 has
        // to skip the middle item and go on, rather than stop at the first key outside.
        const Items<std::uint64_t> c_block = {{5, 10}, {50, 20}, {7, 30}};
    }

    TEST(FT_BoundIteratorTest, YieldsTheObjectsWhoseKeyIsInTheRange)
    {
        using K = std::uint64_t;
        runCases<K>(c_block, {
                                 {range<K>(5, true, 10, false), 1, {10, 30}},
                                 {range<K>(5, false, 10, false), 1, {30}},
                                 {range<K>({}, true, {}, true), 1, {10, 20, 30}},
                                 {range<K>(5, true, 10, false), -1, {30, 10}},
                                 {range<K>(50, true, {}, true), -1, {20}},
                                 {range<K>({}, true, 7, true), 1, {10, 30}},
                                 {range<K>({}, true, 7, false), 1, {10}},
                                 {range<K>(60, true, {}, true), 1, {}},
                             });
        // the same bit patterns: -3 and 2 as signed keys, and as unsigned ones
        const std::int64_t minus_one = -1;
        // As a signed key -1 lies between -3 and 2. Cast to unsigned it is the greatest key, so
        // the range from the cast -3 up to 2 holds nothing, while the one open above 2 takes both
        // items.
        runCases<std::int64_t>({{minus_one, 10}, {5, 20}}, {{range<std::int64_t>(-3, true, 2, true), 1, {10}}});
        runCases<K>({{static_cast<K>(minus_one), 10}, {5, 20}},
                    {{range<K>(static_cast<K>(std::int64_t(-3)), true, 2, true), 1, {}},
                     {range<K>(2, true, {}, true), 1, {10, 20}}});
    }

    TEST(FT_BoundIteratorTest, JoinsLandInsideTheRange)
    {
        TestMemspace space;
        using K = std::uint64_t;
        FT_BoundIterator<K> up(blockOf(space.memspace(), c_block), 1, range<K>(5, true, 10, false));
        // The first address at or above 15 is 20, but its key 50 is out of range, so the join has
        // to move on to 30.
        EXPECT_TRUE(up.join(ua(15), 1)) << "20 is outside, 30 inside";
        EXPECT_EQ(up.getKey(), ua(30));
        EXPECT_FALSE(up.join(ua(31), 1));
        FT_BoundIterator<K> down(blockOf(space.memspace(), c_block), -1, range<K>(50, true, {}, true));
        // Only address 20 has a key of at least 50. Going down from 15 leaves just 10, whose key 5
        // is too small, so the join fails.
        EXPECT_FALSE(down.join(ua(15), -1)) << "nothing in range at or below 15";
        FT_BoundIterator<K> bound(blockOf(space.memspace(), c_block), 1, range<K>(5, true, 10, false));
        bound.join(ua(30), 1);
        // The iterator already stands on 30, and a bound at 15, which lies behind it, must not
        // pull it back.
        bound.joinBound(ua(15));
        EXPECT_EQ(bound.getKey(), ua(30));

    }

    TEST(FT_BoundIteratorTest, ComparesAsTheBlockLeaf)
    {
        TestMemspace space;
        using K = std::uint64_t;
        const auto block = blockOf(space.memspace(), c_block);
        // Copying the handle gives a second view of the same block, so the iterators made from it
        // here compare as equal.
        FT_IndexIterator<FT_BlockIndex<K>, UniqueAddress, std::uint64_t> plain(FT_BlockIndex<K>(block), 1);
        EXPECT_EQ(walkAddresses(plain, 1), (Keys{10, 20, 30})) << "a plain block leaf yields every object";
        const FT_BoundIterator<K> narrow(FT_BlockIndex<K>(block), 1, range<K>(5, true, 6, true));
        const FT_BoundIterator<K> wide(FT_BlockIndex<K>(block), -1, range<K>({}, true, {}, true));
        // Holds the same items in another block, and that alone makes the comparison below give
        // 1.0, although range and direction match those of wide.
        const FT_BoundIterator<K> elsewhere(blockOf(space.memspace(), c_block), -1, range<K>({}, true, {}, true));
        EXPECT_EQ(narrow.compareTo(wide), 0.0);
        EXPECT_EQ(narrow.compareTo(plain), 0.0);
        EXPECT_EQ(narrow.compareTo(elsewhere), 1.0);
    }

    // A re-attached bound iterator lands inside its range again: detached on 30, with 30's item
    // removed, it goes on to 10, not to 20 (key 50), which the range excludes.
    TEST(FT_BoundIteratorTest, ReattachingKeepsItInsideTheRange)
    {
        TestMemspace space;
        using K = std::uint64_t;
        auto block = blockOf(space.memspace(), c_block);
        // Read before the handle is moved into the iterator; the second handle below is opened
        // from it to change the block while the iterator is detached.
        const Address address = block.getAddress();
        FT_BoundIterator<K> it(std::move(block), -1, range<K>(5, true, 10, false));
        ASSERT_EQ(it.getKey(), ua(30));
        it.detach();
        FT_BlockIndex<K> other{mptr(space.memspace(), address)};
        // An item is found by key and address together, so 30 has to be named with its key 7.
        auto item = other.find(BlockItemT<K>{7, ua(30)});
        ASSERT_FALSE(item == other.end());
        other.erase(item);
        EXPECT_EQ(walkAddresses(it, -1), (Keys{10}));
    }

    TEST(FT_BoundIteratorTest, CannotPeekOrBeStored)
    {
        TestMemspace space;
        using K = std::int64_t;
        FT_BoundIterator<K> it(blockOf<K>(space.memspace(), {{1, 10}}), -1, range<K>({}, true, {}, true));
        // The text is compared as well, so that a runtime_error raised for some other reason does
        // not pass for the refusal.
        try {
            it.peek(ua(10));
            ADD_FAILURE() << "peek";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented");
        }
        // The iterator was built from a block, a direction and a range, with no index key to
        // store, so writing it fails while dumping it still works.
        expectError<InternalException>([&] { bytesOf(it); }, "Index key is required for serialization");
        EXPECT_EQ(dumpOf(it), tagged("FTIndex", it));
    }

}
