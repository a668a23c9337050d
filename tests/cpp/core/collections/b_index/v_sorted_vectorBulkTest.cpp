/*
 * Tests the bulk operations of v_sorted_vector: merging input in descending order, and erasing by
 * sorted keys, by unsorted keys or by predicate. The fixture's make builds a vector whose drop
 * callback writes to a shared log, and the per-item callback handed to the erase calls writes to
 * the same log, so one comparison proves both which items left and in what order the callbacks
 * ran. Each case builds its own vector and compares the remaining items, the capacity and, where a
 * move is possible, the address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/collections/b_index/v_sorted_vector.hpp>
#include <support/TestMemspace.hpp>

#include "SortedVectorItems.hpp"

namespace hvk
{

    namespace
    {
        using testing::itemsOf;
        using testing::passiveTag;
        using testing::range;
        using testing::rawOf;

        using U64Vector = v_sorted_vector<std::uint64_t>;
        using Items = std::vector<std::uint64_t>;

        // Records the drop callback and the per-call callback in one log, in call order.
        struct SortedVectorBulkTest : public ::testing::Test
        {
            // tm must stay declared before ms, since members are initialised in declaration order
            // and ms refers into it.
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
            std::vector<std::string> log;
            // Captures the fixture, so it may be used only while the test object lives; the
            // vectors are locals of the test bodies and end earlier.
            U64Vector::DropCallback drop = [this](const std::uint64_t &item) {
                log.push_back("drop " + std::to_string(item));
            };
            // Kept as an ItemCallback object because the bulk calls take a pointer to it; leaving
            // the pointer out means no per-item report.
            U64Vector::ItemCallback callback = [this](std::uint64_t item) {
                log.push_back("call " + std::to_string(item));
            };

            // Without a capacity the constructor chooses one from the item count, for example 4
            // for three items.
            U64Vector make(const Items &items, std::optional<std::uint64_t> capacity = {}, std::uint32_t sv_state = 0)
            {
                return U64Vector(ms, items.begin(), items.end(), capacity, sv_state, drop);
            }
        };

        // The reverse merge grows the handle first (capped by the maximum) and reports it.
        TEST_F(SortedVectorBulkTest, InsertReverseSorted)
        {
            // The input is listed in descending order, as the merge requires. The moves field is
            // both the expected return value and whether the address changes.
            struct Case
            {
                const char *name;
                Items stored;
                std::optional<std::uint64_t> capacity;
                Items input;
                std::optional<std::uint32_t> max_capacity;
                Items result;
                bool moves;
                std::uint64_t expected_capacity;
            };
            // In "grows", three items take capacity 4 and the needed 6 doubles it to 8. With a
            // maximum of 6, the same doubling from 4 stops at 6. In "between" and "empty block"
            // the given capacity already fits, so the merge happens in place; both 7s are kept.
            const Case cases[] = {
                {"between", {10, 20, 30}, 8, {25, 15}, {}, {10, 15, 20, 25, 30}, false, 8},
                {"empty block", {}, 4, {9, 7, 7, 3}, {}, {3, 7, 7, 9}, false, 4},
                {"grows", {10, 20, 30}, {}, {40, 35, 1}, {}, {1, 10, 20, 30, 35, 40}, true, 8},
                {"grows to the maximum", {10, 20, 30, 40}, {}, {5, 4}, 6, {4, 5, 10, 20, 30, 40}, true, 6},
                {"empty input", {10}, {}, {}, {}, {10}, false, 1},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                U64Vector vector = make(c.stored, c.capacity);
                const Address before = vector.getAddress();
                EXPECT_EQ(vector.bulkInsertReverseSorted(c.input.begin(), c.input.size(), c.max_capacity), c.moves);
                EXPECT_EQ(vector.getAddress() != before, c.moves);
                EXPECT_EQ(itemsOf(vector), c.result);
                EXPECT_EQ(vector.capacity(), c.expected_capacity);
            }
            // The vectors of the loop have gone out of scope by now, so neither merging, growing
            // nor ending a handle reports a drop.
            EXPECT_TRUE(log.empty());
        }

        // An input item equivalent to stored ones lands directly before the one the search meets.
        TEST_F(SortedVectorBulkTest, InsertReverseSortedAmongEquivalents)
        {
            const std::vector<TagAddress> stored = {TagAddress(10), TagAddress(20), TagAddress(20), TagAddress(30)};
            v_sorted_vector<TagAddress> vector(ms, stored.begin(), stored.end());
            const std::vector<TagAddress> input = {passiveTag(20)};
            // Four items fill a capacity of 4, so the fifth makes the block move.
            EXPECT_TRUE(vector.bulkInsertReverseSorted(input.begin(), 1));
            const auto items = itemsOf(vector);
            ASSERT_EQ(items.size(), 5u);
            // The raw values show the position: 10, 20, passive 20, 20, 30. Comparing by
            // equivalence could not tell the three apart.
            EXPECT_EQ(rawOf(items[1]), 20u);
            EXPECT_EQ(rawOf(items[2]), rawOf(passiveTag(20)));
            EXPECT_EQ(rawOf(items[3]), 20u);
        }

        // One stored item per key goes, found by equality from the last removal on, both
        // callbacks told of it (drop first); the first key past the last item ends the walk.
        TEST_F(SortedVectorBulkTest, EraseSorted)
        {
            struct Case
            {
                const char *name;
                Items stored;
                Items keys;
                Items result;
                std::vector<std::string> log;
            };
            // In "a key twice, stored once" the second 2 finds nothing and the walk still goes on
            // to 3. In "first and last" the absent keys 0 and 9 are passed over without a
            // callback.
            const Case cases[] = {
                {"a key twice", {1, 2, 2, 3}, {2, 2}, {1, 3}, {"drop 2", "call 2", "drop 2", "call 2"}},
                {"a key twice, stored once", {1, 2, 3}, {2, 2, 3}, {1}, {"drop 2", "call 2", "drop 3", "call 3"}},
                {"beyond the items", {1, 2}, {5}, {1, 2}, {}},
                {"no keys", {1, 2}, {}, {1, 2}, {}},
                {"first and last", {1, 2, 3, 4, 5, 6, 7}, {0, 1, 4, 7, 9}, {2, 3, 5, 6},
                 {"drop 1", "call 1", "drop 4", "call 4", "drop 7", "call 7"}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                log.clear();
                // sv_state 1 and a capacity of 64 are given on purpose: the block stays at 64
                // although its state permits compaction.
                U64Vector vector = make(c.stored, 64, 1);
                EXPECT_EQ(vector.bulkEraseSorted(c.keys.begin(), c.keys.end(), &callback), c.stored.size() - c.result.size());
                EXPECT_EQ(itemsOf(vector), c.result);
                EXPECT_EQ(log, c.log);
                EXPECT_EQ(vector.capacity(), 64u);  // the form without the moved flag never compacts
            }
        }

        // The forms with the moved flag compact afterwards when sv_state is 1; the unsorted-key
        // form never compacts.
        TEST_F(SortedVectorBulkTest, CompactionAfterBulkErase)
        {
            const Items keys = {2, 4, 6};
            for (const std::uint32_t sv_state : {0u, 1u}) {
                SCOPED_TRACE(sv_state);
                const bool compacts = sv_state == 1;
                {
                    // Twelve items less three leave nine, whose smallest fitting power of two is
                    // 16, below 64. With sv_state 1 the block therefore moves to 16 slots.
                    U64Vector vector = make(range(1, 12), 64, sv_state);
                    const Address before = vector.getAddress();
                    bool moved = false;
                    EXPECT_EQ(vector.bulkEraseSorted(keys.begin(), keys.end(), moved), 3u);
                    EXPECT_EQ(moved, compacts);
                    EXPECT_EQ(vector.getAddress() != before, compacts);
                    EXPECT_EQ(vector.capacity(), compacts ? 16u : 64u);
                    EXPECT_EQ(vector.size(), 9u);
                }
                {
                    U64Vector vector = make(range(1, 12), 64, sv_state);
                    bool moved = false;
                    // Removes 10, 11 and 12, which again leaves nine items and the same target of
                    // 16.
                    EXPECT_EQ(vector.bulkErase([](std::uint64_t item) { return item > 9; }, moved), 3u);
                    EXPECT_EQ(moved, compacts);
                    EXPECT_EQ(vector.capacity(), compacts ? 16u : 64u);
                }
                {
                    U64Vector vector = make({1, 2, 3}, 64, sv_state);
                    // The keys are in descending order, which this overload accepts, unlike
                    // bulkEraseSorted.
                    const Items unsorted = {3, 1};
                    EXPECT_EQ(vector.bulkErase(unsorted.begin(), unsorted.end()), 2u);
                    EXPECT_EQ(itemsOf(vector), Items{2});
                    EXPECT_EQ(vector.capacity(), 64u);
                }
            }
        }

        TEST_F(SortedVectorBulkTest, EraseByPredicate)
        {
            U64Vector vector = make({1, 2, 3, 4, 5});
            bool moved = false;
            // Items are asked about in ascending order, and each match is dropped and reported
            // before the next one is handled.
            EXPECT_EQ(vector.bulkErase([](std::uint64_t item) { return item % 2 == 0; }, moved, &callback), 2u);
            EXPECT_EQ(itemsOf(vector), (Items{1, 3, 5}));
            EXPECT_EQ(log, (std::vector<std::string>{"drop 2", "call 2", "drop 4", "call 4"}));

            // an empty block: nothing to ask, so even an empty predicate is never due
            U64Vector empty = make({}, 8);
            EXPECT_EQ(empty.bulkErase(std::function<bool(std::uint64_t)>(), moved), 0u);
            // With items present the empty function is called for the first one and throws, before
            // anything is removed.
            EXPECT_THROW(vector.bulkErase(std::function<bool(std::uint64_t)>(), moved), std::bad_function_call);
            EXPECT_EQ(itemsOf(vector), (Items{1, 3, 5}));
            EXPECT_FALSE(moved);
        }

        // A callback that throws part way leaves the block sorted with its size matching its
        // items: an item whose drop callback threw stays, one whose per-call callback threw is gone.
        TEST_F(SortedVectorBulkTest, ThrowingCallbacksLeaveAConsistentBlock)
        {
            const Items stored = range(1, 8);
            const Items keys = {2, 3, 5, 7};
            // The result depends on which callback throws. Both run for 2 without trouble, and the
            // failure comes at 3.
            struct Case
            {
                const char *name;
                bool by_predicate;
                bool drop_throws;
                Items result;
            };
            // If the drop callback throws for 3, the item is still stored. If the per-call
            // callback throws, the drop has already been made and 3 is gone. Either way 5 and 7
            // stay, as the walk ends at the exception.
            const Case cases[] = {
                {"sorted keys, drop throws", false, true, {1, 3, 4, 5, 6, 7, 8}},
                {"sorted keys, call throws", false, false, {1, 4, 5, 6, 7, 8}},
                {"predicate, drop throws", true, true, {1, 3, 4, 5, 6, 7, 8}},
                {"predicate, call throws", true, false, {1, 4, 5, 6, 7, 8}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Counts anew in each case, so that 2 succeeds and 3 fails every time.
                int calls = 0;
                // the second item asked about fails
                const auto fail_second = [&calls] {
                    if (++calls == 2) {
                        throw std::runtime_error("failed");
                    }
                };
                // The callback refers to c and fail_second, both declared before the vector and so
                // still alive when it ends.
                U64Vector vector(ms, stored.begin(), stored.end(), {}, 0,
                                 [&](const std::uint64_t &) {
                                     if (c.drop_throws) {
                                         fail_second();
                                     }
                                 });
                const U64Vector::ItemCallback on_item = [&](std::uint64_t) {
                    if (!c.drop_throws) {
                        fail_second();
                    }
                };
                bool moved = false;
                if (c.by_predicate) {
                    // Matches the same items as the sorted keys, so the two forms can share their
                    // expected results.
                    const auto wanted = [&keys](std::uint64_t item) {
                        return std::find(keys.begin(), keys.end(), item) != keys.end();
                    };
                    EXPECT_THROW(vector.bulkErase(wanted, moved, &on_item), std::runtime_error);
                } else {
                    EXPECT_THROW(vector.bulkEraseSorted(keys.begin(), keys.end(), moved, &on_item), std::runtime_error);
                }
                EXPECT_EQ(itemsOf(vector), c.result);
            }

            U64Vector vector = make(stored);
            // A pointer to an empty function is not null, so it is called. That happens after 2
            // was dropped and removed, hence the single log entry below.
            const U64Vector::ItemCallback empty;
            EXPECT_THROW(vector.bulkEraseSorted(keys.begin(), keys.end(), &empty), std::bad_function_call);
            EXPECT_EQ(itemsOf(vector), (Items{1, 3, 4, 5, 6, 7, 8}));
            EXPECT_EQ(log, std::vector<std::string>{"drop 2"});
        }

    }

}
