#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <support/ApiMutex.hpp>
#include <support/TestMemspace.hpp>
#include <testing/RunThreads.hpp>

#include "BVectorTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::ListItem;
        using testing::listItem;
        using List = v_bvector<ListItem>;
    }

    // The other thread takes the block lock's writer side while this one holds it shared, so
    // this one's upgrade is refused: it escalates, waits, and then finds the pointer-block
    // handle the other thread cached instead of caching a second one.
    TEST(BVectorConcurrencyTest, ARefusedUpgradeEscalatesAndFindsTheOtherThreadsBlock)
    {
        testing::TestMemspace tm;
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const testing::ApiMutexReleased api_released;
        List list(tm.memspace());
        for (std::uint64_t i = 0; i < 300; ++i) {
            list.setItem(i, listItem(i));
        }
        list.detach();
        const std::uint64_t root = list->getRoot();
        const List::BlockKey key{1, 0};

        auto held = list.newLock();
        held.lock();
        std::shared_ptr<List::ptr_block_type> theirs;
        std::thread other([&] {
            auto lock = list.newLock();
            lock.uniqueLock();
            theirs = list.modifyPtrBlock(root, key, lock);
        });
        // until the other thread holds the writer side (and waits for this shared hold)
        while (held.upgradeToUniqueLock()) {
            held.downgradeLock();
            std::this_thread::yield();
        }
        const std::shared_ptr<List::ptr_block_type> ours = list.modifyPtrBlock(root, key, held);
        held.release();
        other.join();
        ASSERT_TRUE(theirs);
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(list.getItem(299), listItem(299));
    }

    // Iterators walk one vector from several threads after each detach: down the tree each,
    // and, once a read of the owner's has sized the vector's table of blocks, filling and
    // sharing its entries.
    TEST(BVectorConcurrencyTest, IteratorsShareTheBlocksAcrossThreads)
    {
        testing::TestMemspace tm;
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const testing::ApiMutexReleased api_released;
        List list(tm.memspace());
        const std::uint64_t count = 256 * 512 + 3000;
        list.growBy(count);
        for (std::uint64_t i = 0; i < count; i += 97) {
            list.setItem(i, listItem(i));
        }
        ASSERT_EQ(list.height(), 3);
        constexpr unsigned threads = 4;
        for (int round = 0; round < 2; ++round) {
            list.commit();
            list.detach();
            // the head and the class are read, not filled, by the threads
            ASSERT_EQ(list.height(), 3);
            if (round == 1) {
                ASSERT_EQ(list.getItem(0), listItem(0));
            }
            std::vector<std::uint64_t> mismatches(threads, 0);
            testing::runThreads(threads, [&](unsigned t) {
                const std::uint64_t from = t * (count / threads) / 97 * 97;
                std::uint64_t index = from;
                for (List::const_iterator it(list, from), end = list.end(); it != end; ++it, ++index) {
                    const ListItem expected = index % 97 == 0 ? listItem(index) : ListItem{0, 0};
                    mismatches[t] += *it == expected ? 0 : 1;
                }
            });
            EXPECT_EQ(mismatches, std::vector<std::uint64_t>(threads, 0));
        }
    }

}
