/*
 * Exercises a map that hands each new key a numeric id, counting up from 1, and answers with the
 * same id for as long as the key stays. Adding beyond the cap throws and leaves the earlier ids in
 * place. Erasing a key queues its id, and later new keys drain that queue before they get fresh
 * ids.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <core/utils/auto_map.hpp>

#include "testing/ExpectError.hpp"

namespace hvk
{

    TEST(AutoMapTest, NumbersNewKeysFromOneAndKeepsTheirIds)
    {
        int a = 0, b = 0, c = 0;
        auto_map<const int *> ids;
        EXPECT_EQ(ids.addUnique(&a), 1);
        EXPECT_EQ(ids.addUnique(&b), 2);
        EXPECT_EQ(ids.addUnique(&a), 1);
        EXPECT_EQ(ids.addUnique(&c), 3);
        EXPECT_EQ(ids.addUnique(&b), 2);
    }

    TEST(AutoMapTest, FailsAfterTheLastIdAndStaysUnchanged)
    {
        // With 16-bit ids, keys 0 to 65533 take ids 1 to 65534 (0xFFFE); the next new key throws.
        auto_map<int, std::uint16_t> ids;
        for (int key = 0; key < 65534; ++key) {
            ASSERT_EQ(ids.addUnique(key), key + 1);
        }
        // A second attempt shows that the refused key was not stored: if it had been, it would now
        // return an id.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                ids.addUnique(-1);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "auto_map: capacity exceeded\n");
                EXPECT_EQ(e.getFile(), "core/utils/auto_map");
            }
        }
        EXPECT_EQ(ids.addUnique(0), 1);
        EXPECT_EQ(ids.addUnique(65533), 0xFFFE);
    }

    TEST(AutoMapTest, HandsOutFreedIdsFirstOldestFirst)
    {
        int keys[5] = {};
        auto_map<const int *> ids;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(ids.addUnique(&keys[i]), i + 1);
        }
        EXPECT_TRUE(ids.erase(&keys[2]));
        EXPECT_TRUE(ids.erase(&keys[0]));
        EXPECT_FALSE(ids.erase(&keys[0])) << "a key erased twice";
        EXPECT_FALSE(ids.erase(&keys[4])) << "a key never added";
        // Ids were freed in the order 3, 1, so the next new keys get 3 and 1; the queue is then
        // empty and keys[2] gets the fresh 5.
        EXPECT_EQ(ids.addUnique(&keys[4]), 3);
        EXPECT_EQ(ids.addUnique(&keys[0]), 1) << "an erased key is a new key";
        EXPECT_EQ(ids.addUnique(&keys[2]), 5);
        EXPECT_EQ(ids.addUnique(&keys[1]), 2);
    }

    TEST(AutoMapTest, CapCountsLiveKeysOnly)
    {
        auto_map<int, std::uint16_t> ids(3);
        for (int key = 1; key <= 3; ++key) {
            ASSERT_EQ(ids.addUnique(key), key);
        }
        testing::expectError<InternalException>([&] { ids.addUnique(4); }, "auto_map: capacity exceeded");
        ASSERT_TRUE(ids.erase(2));
        EXPECT_EQ(ids.addUnique(4), 2);
        testing::expectError<InternalException>([&] { ids.addUnique(5); }, "auto_map: capacity exceeded");
        EXPECT_FALSE(ids.erase(5)) << "a refused key was kept";
        EXPECT_EQ(ids.addUnique(1), 1);
        EXPECT_EQ(ids.addUnique(3), 3);
    }

}
