/*
 * Follows one weak_vector through expiry, iteration and cleanup, with shared pointers that the
 * test releases step by step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <workspace/weak_vector.hpp>

namespace hvk
{

    namespace
    {
        // The values forEach reaches, in order.
        std::vector<int> reached(const weak_vector<int> &items)
        {
            std::vector<int> values;
            items.forEach([&values](int &value) { values.push_back(value); });
            return values;
        }
    }

    // forEach skips what expired and keeps it; cleanup removes it and keeps the others' order.
    TEST(weak_vectorTest, CleanupKeepsTheLiveEntriesInOrder)
    {
        weak_vector<int> items;
        // The result tells whether the vector is empty after the cleanup: true here, false later
        // with three entries left, and true again once the last owners are gone.
        EXPECT_TRUE(items.cleanup());
        std::vector<std::shared_ptr<int>> alive;
        for (int i = 0; i < 6; ++i) {
            alive.push_back(std::make_shared<int>(i));
            items.push_back(alive.back());
        }
        // A weak pointer that never had an owner counts as expired too; it is the seventh entry.
        items.push_back(std::weak_ptr<int>());
        for (const int gone : {0, 2, 3}) {
            alive[gone].reset();
        }
        EXPECT_EQ(reached(items), (std::vector<int>{1, 4, 5}));
        EXPECT_EQ(items.size(), 7u) << "forEach removes nothing";
        EXPECT_FALSE(items.cleanup());
        // Of seven entries, 0, 2, 3 and the ownerless one are removed.
        EXPECT_EQ(items.size(), 3u);
        EXPECT_EQ(reached(items), (std::vector<int>{1, 4, 5}));
        alive.clear();
        EXPECT_TRUE(items.cleanup());
        EXPECT_TRUE(items.empty());
    }

}
