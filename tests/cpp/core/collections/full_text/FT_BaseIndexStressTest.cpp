#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <core/collections/full_text/FT_BaseIndex.hpp>

#include "IndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using FT_BaseIndexStressTest = IndexFixture;
    }

    // Lookups share the list lock, opening a list takes it exclusively. The index is committed
    // first: lookups read it from several threads, so nothing of it may be pending.
    TEST_F(FT_BaseIndexStressTest, ThreadsOpeningOneListGetOneObject)
    {
        file(4, range(1, 20));
        ASSERT_TRUE(space.commit());
        for (int round = 0; round < 20; ++round) {
            cache.detach();
            std::vector<std::shared_ptr<CountingList>> seen(4);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < seen.size(); ++t) {
                threads.emplace_back([&, t] { seen[t] = index.tryGetExistingInvertedList(TagAddress(4)); });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            for (const auto &list : seen) {
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list, seen[0]) << "round " << round;
            }
        }
    }

}
