/*
 * Checks what the full-text iterators share, using fixed-key iterators, labelled leaves and AND
 * joins over small key sets. Uids come from one static counter, so the cases that need exact
 * values run in a process of their own or read the counter first. The other cases build a small
 * tree, then copy, skip, batch, scan or compare it. Direction -1 walks keys downwards and 1
 * upwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <testing/ExpectError.hpp>
#include <testing/RunThreads.hpp>

#include "QueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using AND = FT_JoinANDIterator<std::uint64_t, true>;

        std::unique_ptr<AND> andOf(std::unique_ptr<U64Iterator> a, std::unique_ptr<U64Iterator> b, int direction = -1)
        {
            return std::make_unique<AND>(std::move(a), std::move(b), direction);
        }
    }

    TEST(FT_IteratorDeathTest, UidsStartAtOneAndFollowEachOther)
    {
        // a process of its own, so that no earlier test took uids
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The threadsafe style runs the test binary anew for the child, so the static counter
        // starts fresh there. The exit code carries the result back: 0 only if the two uids are 1
        // and 2.
        EXPECT_EXIT(
            {
                const auto first = fixed({1}, -1);
                const auto second = fixed({1}, -1);
                std::exit(first->getUID() == 1 && second->getUID() == 2 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(FT_IteratorStressTest, ConcurrentConstructionsTakeDistinctUids)
    {
        constexpr unsigned threads = 4;
        constexpr int per_thread = 2000;
        const std::uint64_t before = FT_IteratorBase::s_next_uid.load();
        // Sized before the threads start, so each one appends to its own inner vector and needs no
        // lock.
        std::vector<std::vector<std::uint64_t>> uids(threads);
        runThreads(threads, [&](unsigned t) {
            for (int i = 0; i < per_thread; ++i) {
                uids[t].push_back(fixed({1}, -1)->getUID());
            }
        });
        std::set<std::uint64_t> all;
        for (const auto &taken : uids) {
            // Sorted order still admits equal neighbours; the size of the set below rules those
            // out.
            EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
            all.insert(taken.begin(), taken.end());
        }
        EXPECT_EQ(all.size(), threads * per_thread);
        EXPECT_EQ(*all.begin(), before);
        // 4 * 2000 = 8000 distinct uids between before and before + 7999 leave no gap, so each
        // construction took exactly one.
        EXPECT_EQ(*all.rbegin(), before + threads * per_thread - 1);
    }

    TEST(FT_IteratorTest, CopiesKeepOrTakeUids)
    {
        const auto a = fixed({1, 2}, -1);
        const auto b = fixed({2, 3}, -1);
        EXPECT_EQ(b->getUID(), a->getUID() + 1);
        // fixed keys: a new uid
        const auto fixed_copy = a->beginTyped(-1);
        EXPECT_GT(fixed_copy->getUID(), b->getUID());
        // AND (and counting leaves, as index leaves): the copied node's uid
        auto leaf_a = leaf("a", {1, 2, 3}, -1);
        // Read before the move, which leaves leaf_a null.
        const std::uint64_t leaf_uid = leaf_a->getUID();
        auto joined = andOf(std::move(leaf_a), leaf("b", {2, 3}, -1));
        const auto copy = joined->beginTyped(-1);
        EXPECT_EQ(copy->getUID(), joined->getUID());
        EXPECT_EQ(copy->find(copy->getUID()), copy.get());
        const FT_IteratorBase *found = copy->find(leaf_uid);
        ASSERT_NE(found, nullptr);
        // The copy has children of its own: the leaf carries the same uid in both trees but is a
        // different object.
        EXPECT_NE(found, joined->find(leaf_uid));
        EXPECT_EQ(copy->find(fixed_copy->getUID()), nullptr);
        // copies own what they walk: they outlive their sources
        joined.reset();
        EXPECT_EQ(walkNext(*copy), (Keys{3, 2}));
        std::unique_ptr<U64Iterator> survivor;
        {
            const auto source = fixed({4, 5}, 1);
            // The argument sets the direction of the copy, so an ascending source gives a
            // descending one.
            survivor = source->beginTyped(-1);
        }
        EXPECT_EQ(walkNext(*survivor), (Keys{5, 4}));
    }

    TEST(FT_IteratorTest, SkipCountsKeysPassed)
    {
        struct Case
        {
            std::size_t n;
            bool result;
            bool ended;
        };
        // The keys come as 3, 2, 1. Skipping 2 stands on 1, which is 3 - 2; skipping 3 passes the
        // last key and still succeeds, although the iterator has ended; skipping 4 fails because
        // only three keys could be passed.
        const Case cases[] = {{0, true, false}, {2, true, false}, {3, true, true}, {4, false, true}};
        for (const auto &c : cases) {
            const auto it = fixed({1, 2, 3}, -1);
            EXPECT_EQ(it->skip(c.n), c.result) << c.n;
            EXPECT_EQ(it->isEnd(), c.ended) << c.n;
            if (!c.ended) {
                EXPECT_EQ(it->getKey(), 3 - c.n);
            }
        }
        const auto empty = fixed({}, -1);
        EXPECT_TRUE(empty->skip(0));
        EXPECT_FALSE(empty->skip(1));
    }

    TEST(FT_IteratorTest, FetchKeysInAscendingBatches)
    {
        struct Case
        {
            Keys keys;
            std::vector<Keys> batches;
        };
        // With a buffer of 2, five keys give batches of 2, 2 and 1, four keys give two full ones
        // with no empty batch after them, and no keys give no call at all.
        const Case cases[] = {
            {{9, 1, 5, 3, 7}, {{1, 3}, {5, 7}, {9}}},
            {{4, 3, 2, 1}, {{1, 2}, {3, 4}}},
            {{}, {}},
        };
        for (const auto &c : cases) {
            // a descending source: the batches come from an ascending copy
            const auto it = fixed(c.keys, -1);
            std::vector<Keys> batches;
            it->fetchKeys([&](const std::uint64_t *keys, std::size_t n) { batches.emplace_back(keys, keys + n); }, 2);
            EXPECT_EQ(batches, c.batches);
            if (!c.keys.empty()) {
                // A descending iterator starts on its largest key, so finding that key shows that
                // the source has not moved.
                EXPECT_EQ(it->getKey(), *std::max_element(c.keys.begin(), c.keys.end())) << "the source stays";
            }
        }
        expectError<InputException>([] { fixed({1}, -1)->fetchKeys([](const std::uint64_t *, std::size_t) {}, 0); },
                                    "Buffer size must be at least 1");
    }

    TEST(FT_IteratorTest, SortSignaturesOrdersBlobsByUnsignedBytes)
    {
        // Three signatures of 32 bytes that differ only in their last byte, so that byte decides
        // the order. Signed bytes would put 0x80 and 0xF0 before 0x02.
        std::vector<std::uint8_t> bytes(96, 0x11);
        bytes[31] = 0xF0;
        bytes[63] = 0x02;
        bytes[95] = 0x80;
        FT_IteratorBase::sortSignatures(bytes);
        EXPECT_EQ(bytes[31], 0x02);
        EXPECT_EQ(bytes[63], 0x80);
        EXPECT_EQ(bytes[95], 0xF0);
        // Neither 33 bytes nor the 31 passed by pointer below is a multiple of 32.
        std::vector<std::uint8_t> odd(33);
        expectError<InternalException>([&] { FT_IteratorBase::sortSignatures(odd); },
                                       "Invalid size of the byte sequence");
        expectError<InternalException>([&] { FT_IteratorBase::sortSignatures(odd.data(), odd.data() + 31); },
                                       "Invalid size of the byte sequence");
    }

    TEST(FT_IteratorTest, DepthAndPreOrderScan)
    {
        const auto single = leaf("a", {1}, -1);
        EXPECT_EQ(single->getDepth(), 1u);
        auto inner = andOf(leaf("b", {1}, -1), leaf("c", {1}, -1));
        EXPECT_EQ(inner->getDepth(), 2u);
        // A join is one level deeper than its deepest child: 1 + max(1, 2) = 3.
        const auto outer = andOf(leaf("a", {1}, -1), std::move(inner));
        EXPECT_EQ(outer->getDepth(), 3u);
        std::vector<std::pair<std::string, int>> visits;
        // A leaf dumps as its bare label, so cutting to three characters leaves it whole and
        // reduces a join to its name. The second argument is the depth given to the root.
        outer->scanQueryTree([&](const U64Iterator *node, int depth) { visits.emplace_back(dumpOf(*node).substr(0, 3), depth); },
                             0);
        const std::vector<std::pair<std::string, int>> expected = {{"AND", 0}, {"a", 1}, {"AND", 1}, {"b", 2}, {"c", 2}};
        EXPECT_EQ(visits, expected);
    }

    TEST(FT_IteratorTest, SimpleSideLetsTheCompositeSideCompare)
    {
        // an AND of one child measures as that child; a leaf on its own knows only leaves
        AND::list_t children;
        children.push_back(leaf("a", {1}, -1));
        const AND single(std::move(children), -1);
        const auto a = leaf("a", {1}, -1);
        // Asked directly, the leaf puts any distance to the join at the full 1. compareTo gives 0
        // for the same pair from either side, since there the join does the measuring.
        EXPECT_EQ(a->compareToImpl(single), 1.0);
        EXPECT_EQ(a->compareTo(single), 0.0);
        EXPECT_EQ(single.compareTo(*a), 0.0);
        EXPECT_EQ(leaf("b", {1}, -1)->compareTo(single), 1.0);
    }

}
