/*
 * Tests a map keyed by pointers, first by hand on a few keys, then against std::unordered_map as a
 * model. In the second test both maps receive the same random operations; their results and sizes
 * are compared after each step, and their contents at the end of each seed's run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>

#include <core/utils/pointer_map.hpp>

namespace hvk
{

    TEST(PointerMapTest, KeepsTheFirstValueOfAKeyAndForgetsErasedKeys)
    {
        std::array<int, 3> objects{};
        pointer_map<int *, std::shared_ptr<int>> map;
        EXPECT_EQ(map.find(&objects[0]), nullptr);
        EXPECT_FALSE(map.erase(&objects[0]));
        EXPECT_TRUE(map.emplace(&objects[0], std::make_shared<int>(1)));
        EXPECT_FALSE(map.emplace(&objects[0], std::make_shared<int>(2)));
        ASSERT_NE(map.find(&objects[0]), nullptr);
        // find() returns a pointer to the stored value, here itself a shared_ptr, hence two
        // dereferences. The value 1 shows that the refused emplace replaced nothing.
        EXPECT_EQ(**map.find(&objects[0]), 1);
        EXPECT_EQ(map.find(&objects[1]), nullptr);
        EXPECT_TRUE(map.erase(&objects[0]));
        EXPECT_FALSE(map.erase(&objects[0]));
        EXPECT_EQ(map.find(&objects[0]), nullptr);
        EXPECT_TRUE(map.empty());
    }

    // Random emplaces and erases over a pool of keys against std::unordered_map, so that probe
    // runs wrap around the array, grow and are pulled back by erases.
    TEST(PointerMapTest, AgreesWithAModelThroughGrowthAndErases)
    {
        std::array<std::uint64_t, 700> pool{};
        for (const unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(seed);
            std::mt19937 rng(seed);
            pointer_map<const std::uint64_t *, std::uint64_t> map;
            std::unordered_map<const std::uint64_t *, std::uint64_t> model;
            for (std::uint64_t step = 0; step < 20000; ++step) {
                // a pool that fills at first, then keys come and go
                const std::size_t reach = step < 4000 ? pool.size() / 2 : pool.size();
                const std::uint64_t *key = &pool[rng() % reach];
                // About one step in three erases, so the map grows on balance while entries keep
                // leaving it.
                if (rng() % 3 == 0) {
                    ASSERT_EQ(map.erase(key), model.erase(key) == 1);
                } else {
                    // The step number serves as the value, so it records which emplace stored the
                    // entry; a wrongly overwritten value shows up in the final comparison.
                    ASSERT_EQ(map.emplace(key, step), model.emplace(key, step).second);
                }
                ASSERT_EQ(map.size(), model.size());
            }
            // Walks the whole pool, so keys that must be absent are looked up too.
            for (const std::uint64_t &item : pool) {
                const auto found = model.find(&item);
                const std::uint64_t *value = map.find(&item);
                ASSERT_EQ(value != nullptr, found != model.end());
                if (value) {
                    EXPECT_EQ(*value, found->second);
                }
            }
            // model.at() throws on a key the model lacks, and the count reveals entries that were
            // skipped or visited twice.
            std::size_t visited = 0;
            map.forEach([&](const std::uint64_t *key, std::uint64_t value) {
                ++visited;
                EXPECT_EQ(model.at(key), value);
            });
            EXPECT_EQ(visited, model.size());
        }
    }

}
