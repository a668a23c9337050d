/*
 * Drives an InstanceMap and a std::unordered_map through the same seeded random operations,
 * comparing erase results and sizes at each step, then compares lookups and a full iteration once
 * the steps are done.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <workspace/InstanceMap.hpp>

namespace hvk
{

    // Sets, overwrites and erases over a small pool of keys (long probe runs that wrap around
    // the table, shrinking back to empty) against a std::unordered_map.
    TEST(InstanceMapTest, FollowsAModelThroughRandomChanges)
    {
        for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(seed);
            std::mt19937 random(seed);
            std::vector<char> pool(300);
            InstanceMap map;
            std::unordered_map<void *, GCOps_ID> model;
            for (int step = 0; step < 20000; ++step) {
                // Keys are addresses of adjacent pool bytes, so the pool must not be resized. From
                // step 15000 only the first 40 are drawn, and later keys stay as they were.
                void *key = &pool[random() % (step < 15000 ? pool.size() : 40)];
                const auto id = static_cast<GCOps_ID>(random() % 11);
                // Remainders 1 and 2 both erase, so erases outnumber sets about two to one and
                // often hit absent keys, where both maps must report nothing removed.
                switch (random() % 3) {
                case 0:
                    map.set(key, id);
                    model[key] = id;
                    break;
                default:
                    ASSERT_EQ(map.erase(key), model.erase(key) == 1) << "step " << step;
                    break;
                }
                ASSERT_EQ(map.size(), model.size()) << "step " << step;
            }
            for (char &c : pool) {
                const InstanceMap::Entry *entry = map.find(&c);
                const auto it = model.find(&c);
                ASSERT_EQ(entry != nullptr, it != model.end());
                if (entry) {
                    EXPECT_EQ(entry->m_id, it->second);
                }
            }
            std::size_t visited = 0;
            // at() throws on a key the model lacks; the count exposes skipped entries.
            map.forEach([&](void *instance, GCOps_ID id) {
                ++visited;
                EXPECT_EQ(model.at(instance), id);
            });
            EXPECT_EQ(visited, model.size());
        }
    }

}
