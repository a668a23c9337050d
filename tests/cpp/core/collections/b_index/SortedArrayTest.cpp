/*
 * Checks where SortedArray::join lands when it looks from a start position for the nearest item at
 * or beyond a key in one direction. A fixed table runs over four item kinds, random runs are
 * compared with the standard bounds, and smaller cases cover equivalent items and a key that is
 * only part of the item. Each test puts its items in order before making the array over their
 * begin and end. A search that finds nothing returns the end position in both directions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <core/collections/b_index/SortedArray.hpp>
#include <support/SortedTestItems.hpp>

namespace hvk::sorted_array_test
{

    namespace
    {
        using testing::IdItem;
        using testing::UnalignedItems;

        // Marks a search that finds nothing; the comparison turns it into stored.end(), since -1
        // is no slot.
        constexpr int END = -1;

        // Runs the searches of the table over items 10, 20, 30, 40, 50 (or none) of one kind.
        template <typename Kind> void checkJoinPositions()
        {
            using T = typename Kind::item_type;
            struct Case
            {
                bool empty;
                // A slot from 0 to 5, where 5 is the end position. Forward, the start slot takes
                // part; backward it does not, so key 35 from slot 2 (holding 30) gives slot 1.
                int from;
                std::uint64_t key;
                std::int32_t direction;
                int expected;
            };
            // Slot i holds 10 * (i + 1), so 35 falls between slots 2 and 3: forward from 0 gives
            // 3, backward from 5 gives 2. The start bounds the search as well: key 10 forward from
            // slot 3 gives slot 3, although slot 0 holds the key.
            const Case cases[] = {
                {true, 0, 10, 1, END},
                {true, 0, 10, -1, END},
                {false, 5, 10, 1, END},
                {false, 0, 50, -1, END},
                {false, 0, 35, 1, 3},
                {false, 5, 35, -1, 2},
                {false, 2, 35, -1, 1},
                {false, 0, 20, 1, 1},
                {false, 2, 20, 1, 2},
                {false, 5, 20, -1, 1},
                {false, 1, 20, -1, 0},
                {false, 0, 5, 1, 0},
                {false, 5, 5, -1, END},
                {false, 0, 60, 1, END},
                {false, 5, 60, -1, 4},
                // direction 0 searches backward
                {false, 5, 35, 0, 2},
                {false, 4, 50, 1, 4},
                {false, 3, 10, 1, 3},
            };
            std::vector<T> items;
            for (std::uint64_t v : {10, 20, 30, 40, 50}) {
                items.push_back(Kind::item(v));
            }
            const UnalignedItems<T> full(items), none({});
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << Kind::name << ": from " << c.from << " key " << c.key
                                                  << " direction " << c.direction);
                // The empty cases start at 0, the one position an empty run has.
                const UnalignedItems<T> &stored = c.empty ? none : full;
                const SortedArray<T> array(stored.begin(), stored.end());
                const T *found = array.join(stored.at(c.from), Kind::key(c.key), c.direction);
                EXPECT_EQ(found, c.expected == END ? stored.end() : stored.at(c.expected));
            }
        }
    }

    TEST(SortedArrayTest, JoinFindsTheNearestItemOnEitherSide)
    {
        // The expected slots depend on order alone, so one table must hold for every kind,
        // whatever its item and key types are.
        checkJoinPositions<testing::IntegerKind>();
        checkJoinPositions<testing::AddressKind>();
        checkJoinPositions<testing::PassiveItemTagKind>();
        checkJoinPositions<testing::PassiveKeyTagKind>();
    }

    // Against std::lower_bound and std::upper_bound over random runs with duplicates: forward,
    // the result is the lower bound, or one of the items equivalent to the key; backward, the
    // item before the lower bound, or one of the equivalent items.
    TEST(SortedArrayTest, JoinAgreesWithTheStandardBounds)
    {
        // Fixed seeds make a failing run repeatable, and the trace names the one to rerun.
        for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 random(seed);
            // Gives 0 to 39 values, the empty run included, drawn from only 30 numbers so that
            // duplicates are common.
            std::vector<std::uint64_t> values(random() % 40);
            for (auto &value : values) {
                value = random() % 30;
            }
            std::sort(values.begin(), values.end());
            const UnalignedItems<std::uint64_t> stored(values);
            const SortedArray<std::uint64_t> array(stored.begin(), stored.end());
            for (int probe = 0; probe < 200; ++probe) {
                // The added one lets a search start at the end, and keeps the modulus above zero
                // when there are no values.
                const std::size_t from = random() % (values.size() + 1);
                // Values stop at 29, so keys 30 and 31 lie above every item.
                const std::uint64_t key = random() % 32;
                const auto first = values.begin() + static_cast<std::ptrdiff_t>(from);
                const std::size_t end = values.size();

                const std::size_t forward = array.join(stored.at(from), key, 1) - stored.begin();
                // The search begins at the start slot but the index counts from the beginning, so
                // it compares directly with join's offset. With no item left, both are the size.
                const auto lower = std::lower_bound(first, values.end(), key) - values.begin();
                const auto upper = std::upper_bound(first, values.end(), key) - values.begin();
                // Equal bounds mean no item from the start on is equivalent to the key, which
                // leaves exactly one right answer.
                if (lower == upper) {
                    EXPECT_EQ(forward, static_cast<std::size_t>(lower)) << "key " << key << " from " << from;
                } else {
                    EXPECT_TRUE(forward >= static_cast<std::size_t>(lower) && forward < static_cast<std::size_t>(upper))
                        << "key " << key << " from " << from;
                }

                const std::size_t backward = array.join(stored.at(from), key, -1) - stored.begin();
                // Stops before the start slot, as a backward join does.
                const auto low = std::lower_bound(values.begin(), first, key) - values.begin();
                const auto high = std::upper_bound(values.begin(), first, key) - values.begin();
                if (low != high) {
                    EXPECT_TRUE(backward >= static_cast<std::size_t>(low) && backward < static_cast<std::size_t>(high))
                        << "key " << key << " from " << from;
                } else {
                    // With items 3 and 7 searched from the end, key 5 has low 1 and gives slot 0;
                    // key 2 has low 0, so nothing precedes it and the end is due.
                    EXPECT_EQ(backward, low == 0 ? end : static_cast<std::size_t>(low - 1))
                        << "key " << key << " from " << from;
                }
            }
        }
    }

    // A halving probe that meets an equivalent item takes it: within a run the result is the one
    // the probes meet, while the final scan takes the run's first (forward) or last (backward).
    TEST(SortedArrayTest, EquivalentItemsGoToTheFirstOneMet)
    {
        struct Case
        {
            std::vector<std::uint64_t> items;
            int from;
            std::int32_t direction;
            int expected;
        };
        // Slot 2 is the middle of the five-item run, so it wins in both directions over the other
        // 5s in slots 1 and 3.
        const Case cases[] = {
            {{1, 5, 5, 5, 9}, 0, 1, 2},
            {{1, 5, 9}, 0, 1, 1},
            {{5, 5}, 0, 1, 0},
            {{1, 5, 5, 5, 9}, 5, -1, 2},
            {{5, 5}, 2, -1, 1},
            {{5, 5, 9}, 2, -1, 1},
            {{1, 5, 5, 9}, 4, -1, 2},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
            const UnalignedItems<std::uint64_t> stored(c.items);
            const SortedArray<std::uint64_t> array(stored.begin(), stored.end());
            EXPECT_EQ(array.join(stored.at(c.from), std::uint64_t(5), c.direction), stored.at(c.expected));
        }
    }

    // Items ordered by identity, then key, are searched by identity alone.
    TEST(SortedArrayTest, NarrowKeyComparesWithItsPartOfTheItem)
    {
        const UniqueAddress a = UniqueAddress::fromValue(100), b = UniqueAddress::fromValue(200);
        // The identities ascend (100, 200, 200) while the keys 7, 3, 9 do not, so the run is
        // sorted only when identity is compared first.
        const UnalignedItems<IdItem> stored({{7, a}, {3, b}, {9, b}});
        const SortedArray<IdItem, IdItem::Comp> array(stored.begin(), stored.end());
        EXPECT_EQ(array.join(stored.begin(), b, 1), stored.at(1));
        EXPECT_EQ(array.join(stored.end(), a, -1), stored.at(0));
        // No item has identity 150; backward, the nearest one below it is 100 in slot 0.
        EXPECT_EQ(array.join(stored.end(), UniqueAddress::fromValue(150), -1), stored.at(0));
        EXPECT_EQ(array.join(stored.begin(), UniqueAddress::fromValue(250), 1), stored.end());
    }

}
