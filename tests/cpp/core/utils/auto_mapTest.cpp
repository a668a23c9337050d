#include <gtest/gtest.h>

#include <cstdint>

#include <core/utils/auto_map.hpp>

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
        auto_map<int, std::uint16_t> ids;
        for (int key = 0; key < 65534; ++key) {
            ASSERT_EQ(ids.addUnique(key), key + 1);
        }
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

}
