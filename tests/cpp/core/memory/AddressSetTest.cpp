/*
 * Checks a hash set of addresses against std::set through growth, lookups and clears, and checks
 * how much table room a clear keeps. The fixed seeds make each random run repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <core/memory/AddressSet.hpp>

namespace hvk
{

    // Inserts of addresses of a few strides (probe runs collide), membership of present and
    // absent ones, and clears, against a std::set.
    TEST(AddressSetTest, MatchesASetAcrossGrowthAndClears)
    {
        for (const unsigned seed : {3u, 4u, 5u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937_64 random(seed);
            AddressSet set;
            std::set<std::uint64_t> model;
            EXPECT_FALSE(set.contains(0)) << "an empty set holds nothing, 0 included";
            for (int round = 0; round < 6; ++round) {
                // Rounds 2 and 5 insert only 5 addresses after rounds of 3000, so clears also meet
                // a sparsely used table.
                const int count = round % 3 == 2 ? 5 : 3000;
                for (int i = 0; i < count; ++i) {
                    const std::uint64_t stride = std::uint64_t(16) << (random() % 4);
                    // Only round 0 can insert address 0; later rounds start at 20480.
                    const std::uint64_t address = (random() % 4000) * stride + (round == 0 ? 0 : 20480);
                    ASSERT_EQ(set.insert(address), model.insert(address).second) << address;
                    const std::uint64_t probe = random() % 80000;
                    ASSERT_EQ(set.contains(probe), model.contains(probe)) << probe;
                }
                ASSERT_EQ(set.size(), model.size());
                // At most half of the slots may be in use.
                ASSERT_LE(2 * set.size(), set.capacity());
                std::vector<std::uint64_t> values = set.values();
                std::sort(values.begin(), values.end());
                ASSERT_EQ(values, std::vector<std::uint64_t>(model.begin(), model.end()));
                set.clear();
                model.clear();
                EXPECT_TRUE(set.empty());
                // Each round inserts at least one address, so front() exists.
                EXPECT_FALSE(set.contains(values.front()));
            }
        }
    }

    // A clear gives back a table far larger than what it held, and keeps one that is not.
    TEST(AddressSetTest, AClearKeepsOnlyTheRoomItUsed)
    {
        AddressSet set;
        for (std::uint64_t i = 0; i < 2000; ++i) {
            set.insert(i * 64);
        }
        const std::size_t room = set.capacity();
        set.clear();
        // The 2000 entries used enough of the table for the clear to keep it; the single entry
        // below does not, and the room drops to 0.
        EXPECT_EQ(set.capacity(), room);
        set.insert(64);
        set.clear();
        EXPECT_EQ(set.capacity(), 0u);
        // Inserting must work again from a capacity of 0.
        EXPECT_TRUE(set.insert(64));
        EXPECT_TRUE(set.contains(64));
    }

}
