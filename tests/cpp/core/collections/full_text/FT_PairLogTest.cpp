#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_PairLog.hpp>

namespace hvk
{

    namespace
    {
        using Pair = FT_KeyPair<std::uint64_t, std::uint64_t>;
        using Model = std::set<std::pair<std::uint64_t, std::uint64_t>>;

        // Pairs are equal by their first and their second's low byte, so that equal pairs can
        // differ and the one that stays shows.
        struct LowByteTraits
        {
            static std::uint64_t hash(const Pair &pair) { return pair.first * 31 + (pair.second & 0xFF); }
            static bool equal(const Pair &a, const Pair &b)
            {
                return a.first == b.first && (a.second & 0xFF) == (b.second & 0xFF);
            }
        };
        using Log = FT_PairLog<std::uint64_t, std::uint64_t, LowByteTraits>;

        std::vector<Pair> held(const Log &log)
        {
            std::vector<Pair> seen;
            log.forEach([&](const Pair &pair) { seen.push_back(pair); });
            return seen;
        }

        // What a reader that deduplicates sees.
        Model contents(const Log &log)
        {
            Model seen;
            for (const Pair &pair : held(log)) {
                seen.insert({pair.first, pair.second & 0xFF});
            }
            return seen;
        }

        // Random inserts (with repeats), erasures, predicate erasures and clears against a
        // std::set: erase answers as the set does, and the pairs held are the set's once
        // deduplicated, before and after the log is filed into the table.
        TEST(FT_PairLogTest, MatchesASetOnceDeduplicated)
        {
            for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                std::mt19937 rng(seed);
                Log log;
                Model model;
                for (int step = 0; step < 3000; ++step) {
                    const Pair pair{rng() % 12, rng() % 12};
                    const unsigned op = rng() % 100;
                    if (op < 70) {
                        log.insert(pair);
                        model.insert({pair.first, pair.second});
                    } else if (op < 97) {
                        ASSERT_EQ(log.erase(pair), model.erase({pair.first, pair.second}) > 0) << "step " << step;
                    } else if (op < 99) {
                        const std::uint64_t odd = rng() % 2;
                        log.eraseIf([&](const Pair &p) { return p.second % 2 == odd; });
                        std::erase_if(model, [&](const auto &p) { return p.second % 2 == odd; });
                    } else {
                        log.clear();
                        model.clear();
                    }
                    ASSERT_GE(log.size(), model.size()) << "step " << step;
                    ASSERT_EQ(log.empty(), model.empty()) << "step " << step;
                    if (step % 25 == 0) {
                        ASSERT_EQ(contents(log), model) << "step " << step;
                    }
                }
                EXPECT_EQ(contents(log), model);
            }
        }

        // The log keeps the order appended; filing it keeps the first of equal pairs, drops the
        // repeats and the erased pair, and a clear logs again.
        TEST(FT_PairLogTest, FilingKeepsTheFirstOfEqualPairs)
        {
            Log log;
            EXPECT_FALSE(log.erase({1, 1})) << "nothing held: nothing to file";
            log.insert({1, 0x101});
            log.insert({2, 2});
            log.insert({1, 0x201});
            log.insert({2, 2});
            EXPECT_EQ(log.size(), 4u);
            const std::vector<Pair> appended = held(log);
            ASSERT_EQ(appended.size(), 4u);
            EXPECT_EQ(appended[0].second, 0x101u);
            EXPECT_EQ(appended[2].second, 0x201u);

            EXPECT_TRUE(log.erase({2, 2}));
            EXPECT_FALSE(log.erase({2, 2})) << "the repeat went with the pair";
            const std::vector<Pair> filed = held(log);
            ASSERT_EQ(filed.size(), 1u);
            EXPECT_EQ(filed[0].second, 0x101u) << "the pair appended first stays";
            log.insert({1, 0x301});
            EXPECT_EQ(log.size(), 1u) << "once filed, an equal pair is not held again";

            log.clear();
            EXPECT_TRUE(log.empty());
            log.insert({3, 3});
            log.insert({3, 3});
            EXPECT_EQ(log.size(), 2u) << "logging again after the clear";
        }

        // The pair of each class of equal pairs that a reader meets first.
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> firsts(const Log &log)
        {
            std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> seen;
            for (const Pair &pair : held(log)) {
                seen.try_emplace({pair.first, pair.second & 0xFF}, pair.second);
            }
            return seen;
        }

        // Random inserts and erasures under savepoints begun at random, some kept, some undone:
        // an undo brings back exactly the pairs met first when the savepoint began, whether the
        // log was filed before it, during it or not at all; a kept one matches the set.
        TEST(FT_PairLogTest, AnUndoneSavepointBringsBackWhatWasHeld)
        {
            for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                std::mt19937 rng(seed);
                Log log;
                Model model;
                std::optional<std::pair<Model, decltype(firsts(log))>> saved;
                for (int step = 0; step < 3000; ++step) {
                    const Pair pair{rng() % 8, rng() % 8 + 0x100 * (rng() % 4)};
                    const unsigned op = rng() % 100;
                    if (op < 55) {
                        log.insert(pair);
                        model.insert({pair.first, pair.second & 0xFF});
                    } else if (op < 80) {
                        ASSERT_EQ(log.erase(pair), model.erase({pair.first, pair.second & 0xFF}) > 0) << "step " << step;
                    } else if (op < 88 && !saved) {
                        log.beginSave();
                        saved.emplace(model, firsts(log));
                    } else if (op < 94 && saved) {
                        log.undoSave();
                        ASSERT_EQ(firsts(log), saved->second) << "step " << step;
                        model = saved->first;
                        saved.reset();
                    } else if (op < 99 && saved) {
                        log.releaseSave();
                        saved.reset();
                    } else if (op == 99) {
                        log.clear();
                        model.clear();
                        saved.reset();
                    }
                    ASSERT_EQ(contents(log), model) << "step " << step;
                }
            }
        }

    }

}
