#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <support/ApiMutex.hpp>

#include "IndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using FT_BaseIndexStressTest = IndexFixture;

        // A posting list whose opening runs a hook first (the cache opens lists under the
        // index's exclusive list lock).
        class GatedList : public MorphingBIndex<UniqueAddress>
        {
        public:
            static inline std::atomic<int> opened = 0;
            static inline std::function<void()> on_open;

            explicit GatedList(Memspace &memspace) : MorphingBIndex(memspace) {}
            GatedList(Memspace &memspace, Address address, bindex::type type) : MorphingBIndex(memspace, address, type)
            {
                ++opened;
                if (on_open) {
                    on_open();
                }
            }
        };
        using GatedIndex = FT_BaseIndex<TagAddress, UniqueAddress, Address, GatedList>;
    }

    // Lookups share the list lock, opening a list takes it exclusively. The index is committed
    // first: lookups read it from several threads, so nothing of it may be pending.
    TEST_F(FT_BaseIndexStressTest, ThreadsOpeningOneListGetOneObject)
    {
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const ApiMutexReleased api_released;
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

    // The first thread is held inside the opening of the list, under the exclusive hold; a
    // second thread looking the key up meanwhile waits for that hold and then finds the list
    // the first one opened. The grace period only gives a lookup that does not wait the time
    // to show it; the outcome of one that waits does not depend on it.
    TEST_F(FT_BaseIndexStressTest, ALookupWaitsForTheListBeingOpened)
    {
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const ApiMutexReleased api_released;
        GatedIndex gated(space.memspace(), cache);
        const auto batch = gated.getBatchOperation();
        for (const std::uint64_t value : range(1, 20)) {
            batch->addTag(object(value), TagAddress(4));
        }
        batch->flush(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(space.commit());
        cache.detach();

        std::promise<void> inside, release;
        std::shared_future<void> released = release.get_future().share();
        GatedList::opened = 0;
        GatedList::on_open = [&, first = true]() mutable {
            if (std::exchange(first, false)) {
                inside.set_value();
                released.wait();
            }
        };
        std::shared_ptr<GatedList> first, second;
        std::thread opener([&] { first = gated.tryGetExistingInvertedList(TagAddress(4)); });
        inside.get_future().wait();
        std::promise<void> looked_up;
        auto second_done = looked_up.get_future();
        std::thread reader([&] {
            second = gated.tryGetExistingInvertedList(TagAddress(4));
            looked_up.set_value();
        });
        const bool finished_while_held = second_done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        release.set_value();
        opener.join();
        reader.join();
        GatedList::on_open = nullptr;

        EXPECT_FALSE(finished_while_held) << "the lookup did not wait for the exclusive hold";
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(second, first);
        EXPECT_EQ(GatedList::opened, 1);
    }

}
