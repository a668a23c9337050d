/*
 * Runs the pair set through seeded random operations next to a std::set and expects the same
 * answers from both. Each step applies one operation to the two containers, then compares size and
 * load, with a full comparison of contents at intervals and at the end of each seed. The hash is
 * deliberately poor, so collisions are the normal case. A separate test grows a large table,
 * clears it and uses it again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>

#include <core/collections/full_text/FT_PairSet.hpp>

namespace hvk
{

    namespace
    {
        using Pair = FT_KeyPair<std::uint64_t, std::uint64_t>;
        using Model = std::set<std::pair<std::uint64_t, std::uint64_t>>;

        // A hash of few values, so that probe runs grow long, wrap around the table's end and
        // are cut by erasures in every position.
        struct CrowdedTraits
        {
            // Pairs whose sums agree modulo 5 share a hash while equal still tells them apart: {1,
            // 4} and {5, 0} both hash to 0.
            static std::uint64_t hash(const Pair &pair) { return (pair.first + pair.second) % 5; }
            static bool equal(const Pair &a, const Pair &b) { return a.first == b.first && a.second == b.second; }
        };
        using Set = FT_PairSet<std::uint64_t, std::uint64_t, CrowdedTraits>;

        Model contents(const Set &set)
        {
            Model seen;
            // Collecting into a std::set would hide a pair visited twice, so the insert's result
            // is checked too: a repeat returns false and fails the test here.
            set.forEach([&](const Pair &pair) { EXPECT_TRUE(seen.insert({pair.first, pair.second}).second); });
            return seen;
        }

        // Random inserts, erasures, predicate erasures and clears against a std::set.
        TEST(FT_PairSetTest, MatchesASet)
        {
            for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                std::mt19937 rng(seed);
                Set set;
                Model model;
                for (int step = 0; step < 4000; ++step) {
                    const Pair pair{rng() % 40, rng() % 40};
                    const unsigned op = rng() % 100;
                    if (op < 55) {
                        ASSERT_EQ(set.insert(pair), model.insert({pair.first, pair.second}).second);
                    } else if (op < 97) {
                        ASSERT_EQ(set.erase(pair), model.erase({pair.first, pair.second}) > 0);
                    } else if (op < 99) {
                        const std::uint64_t odd = rng() % 2;
                        set.eraseIf([&](const Pair &p) { return p.second % 2 == odd; });
                        std::erase_if(model, [&](const auto &p) { return p.second % 2 == odd; });
                    } else {
                        set.clear();
                        model.clear();
                    }
                    ASSERT_EQ(set.size(), model.size()) << "step " << step;
                    // The table stays at most half full. An empty set may have capacity 0, which
                    // still satisfies this.
                    ASSERT_LE(2 * set.size(), set.capacity());
                    if (step % 50 == 0) {
                        ASSERT_EQ(contents(set), model) << "step " << step;
                    }
                }
                EXPECT_EQ(contents(set), model);
            }
        }

        // A cleared large table is given back, and the set fills again from nothing.
        TEST(FT_PairSetTest, ClearingGivesBackALargeTable)
        {
            Set set;
            for (std::uint64_t i = 0; i < 5000; ++i) {
                set.insert({i, i});
            }
            EXPECT_GE(set.capacity(), 10000u);
            set.clear();
            EXPECT_TRUE(set.empty());
            EXPECT_EQ(set.capacity(), 0u);
            // With capacity 0 there is no slot to probe, so erase has to answer false before it
            // looks for one.
            EXPECT_FALSE(set.erase({1, 1}));
            EXPECT_TRUE(set.insert({1, 1}));
            EXPECT_EQ(contents(set), (Model{{1, 1}}));
        }

    }

}
