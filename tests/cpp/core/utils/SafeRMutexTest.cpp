#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <core/utils/SafeRMutex.hpp>

namespace hvk
{

    namespace
    {
        // Initialised before any dynamic initialisation, as the API mutex must be.
        constinit SafeRMutex static_mutex;
    }

    TEST(SafeRMutexTest, OwnerRelocksAndOthersWaitForTheLastUnlock)
    {
        std::vector<int> events; // guarded by static_mutex
        static_mutex.lock();
        static_mutex.lock();
        static_mutex.lock();
        std::atomic<bool> started{false};
        std::thread other([&] {
            started = true;
            static_mutex.lock();
            static_mutex.lock();
            events.push_back(0);
            static_mutex.unlock();
            events.push_back(-1);
            static_mutex.unlock();
        });
        while (!started) {
            std::this_thread::yield();
        }
        for (int level = 3; level > 0; --level) {
            events.push_back(level);
            static_mutex.unlock();
        }
        other.join();
        EXPECT_EQ(events, (std::vector<int>{3, 2, 1, 0, -1}));
        // A fresh hold starts at level 1: one unlock frees it for another thread.
        static_mutex.lock();
        static_mutex.unlock();
        std::thread([] {
            static_mutex.lock();
            static_mutex.unlock();
        }).join();
    }

    // Only the owner finds itself holding the mutex, at any level, and only until its last unlock.
    TEST(SafeRMutexTest, OnlyTheOwnerSeesItselfHoldingIt)
    {
        SafeRMutex mutex;
        const auto heldElsewhere = [&] {
            bool held = true;
            std::thread([&] { held = mutex.heldByThisThread(); }).join();
            return held;
        };
        EXPECT_FALSE(mutex.heldByThisThread());
        mutex.lock();
        mutex.lock();
        EXPECT_TRUE(mutex.heldByThisThread());
        EXPECT_FALSE(heldElsewhere());
        mutex.unlock();
        EXPECT_TRUE(mutex.heldByThisThread());
        mutex.unlock();
        EXPECT_FALSE(mutex.heldByThisThread());
        EXPECT_FALSE(heldElsewhere());
    }

    // try_lock takes a free mutex, or one more level of the caller's own, and refuses one that
    // another thread holds without changing its hold.
    TEST(SafeRMutexTest, TryLockNeverWaits)
    {
        SafeRMutex mutex;
        const auto takenElsewhere = [&] {
            bool taken = false;
            std::thread([&] {
                taken = mutex.try_lock();
                if (taken) {
                    mutex.unlock();
                }
            }).join();
            return taken;
        };
        EXPECT_TRUE(mutex.try_lock());
        EXPECT_TRUE(mutex.try_lock());
        EXPECT_FALSE(takenElsewhere());
        mutex.unlock();
        EXPECT_TRUE(mutex.heldByThisThread()) << "a refused try changed the owner's levels";
        EXPECT_FALSE(takenElsewhere());
        mutex.unlock();
        EXPECT_FALSE(mutex.heldByThisThread());
        EXPECT_TRUE(takenElsewhere());
    }

    TEST(SafeRMutexTest, StressRecursiveHoldsExcludeOtherThreads)
    {
        SafeRMutex mutex;
        long count = 0; // guarded by mutex
        constexpr int thread_count = 4;
        constexpr int rounds = 2000;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    const int depth = 1 + (i + t) % 3;
                    for (int d = 0; d < depth; ++d) {
                        mutex.lock();
                    }
                    ++count;
                    for (int d = 0; d < depth; ++d) {
                        mutex.unlock();
                    }
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(count, thread_count * rounds);
    }

}
