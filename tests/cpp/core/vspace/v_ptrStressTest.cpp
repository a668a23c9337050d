#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <core/serialization/binary.hpp>
#include <core/vspace/v_object.hpp>
#include <support/ApiMutex.hpp>
#include <support/TestMemspace.hpp>

#include "TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using testing::Pair16;

        constexpr int c_threads = 4;

        // Committed records: pairs (value, ~value) and blobs of a few bytes, on several pages.
        struct Records
        {
            testing::TestMemspace tm;
            std::vector<Address> pairs;
            std::vector<Address> blobs;

            explicit Records(int count)
            {
                for (int i = 0; i < count; ++i) {
                    const v_object<Pair16> pair(tm.memspace(), std::uint64_t(i), ~std::uint64_t(i));
                    const v_object<o_binary> blob(tm.memspace(), std::vector<std::uint8_t>(i % 7, 1));
                    tm.memspace().alloc(1000);
                    pairs.push_back(pair.getAddress());
                    blobs.push_back(blob.getAddress());
                    pair.commit();
                    blob.commit();
                }
                tm.commit();
                tm.prefix().clearCalls();
            }
        };

        bool consistent(const v_ptr<Pair16> &ptr) { return ptr->second() == ~ptr->first(); }
    }

    // Threads released together on unmapped handles map each of them once between them, and
    // all read through that one mapping.
    TEST(HandleStressTest, RacingThreadsMapAHandleOnce)
    {
        constexpr int c_records = 8;
        Records records(c_records);
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const testing::ApiMutexReleased api_released;
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(round);
            std::vector<v_ptr<Pair16>> shared;
            std::vector<v_ptr<o_binary>> blobs;
            for (int i = 0; i < c_records; ++i) {
                shared.emplace_back(records.tm.memspace(), records.pairs[i]);
                blobs.emplace_back(records.tm.memspace(), records.blobs[i]);
            }
            records.tm.prefix().clearCalls();
            std::latch start(c_threads);
            std::atomic<int> faults = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < c_threads; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    for (int i = 0; i < c_records; ++i) {
                        const int k = (i + t) % c_records;
                        shared[k].assureInitialized();
                        faults += consistent(shared[k]) ? 0 : 1;
                        faults += blobs[k]->size() == std::uint32_t(k % 7) ? 0 : 1;
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(faults, 0);
            for (int i = 0; i < c_records; ++i) {
                EXPECT_EQ(records.tm.prefix().mapCount(records.pairs[i]), 1u);
                EXPECT_EQ(records.tm.prefix().mapCount(records.blobs[i]), 1u);
                EXPECT_EQ(shared[i].getState(), vtypeless::c_mapped);
            }
        }
    }

    // Readers race to map, copy and detach handles shared between them (never reading through
    // a shared handle, which another thread may detach, only through their own copies), and
    // copy, move and detach their own, while one writer changes the records. A mutex standing
    // for the fixture lock serialises the writes with the reads of the bytes, as in the system.
    TEST(HandleStressTest, ReadersAndAWriterShareRecords)
    {
        constexpr int c_records = 16;
        constexpr int c_iterations = 1500;
        Records records(c_records);
        // from here on, like the threads, this one holds the API mutex only in page-layer calls (TestMemspace)
        const testing::ApiMutexReleased api_released;
        Memspace &ms = records.tm.memspace();
        std::vector<v_ptr<Pair16>> shared;
        std::vector<v_ptr<o_binary>> shared_blobs;
        for (int i = 0; i < c_records; ++i) {
            shared.emplace_back(ms, records.pairs[i]);
            shared_blobs.emplace_back(ms, records.blobs[i]);
        }
        std::shared_mutex fixture_lock;
        std::latch start(c_threads + 1);
        std::atomic<int> faults = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t) {
            threads.emplace_back([&, t] {
                std::uint32_t seed = 12345u + static_cast<std::uint32_t>(t);
                const auto next = [&seed] {
                    seed = seed * 1103515245u + 12345u;
                    return static_cast<int>((seed >> 16) % c_records);
                };
                start.arrive_and_wait();
                for (int i = 0; i < c_iterations; ++i) {
                    const int k = next();
                    std::shared_lock<std::shared_mutex> guard(fixture_lock);
                    shared[k].assureInitialized();
                    v_ptr<Pair16> local(shared[k]);
                    faults += consistent(local) ? 0 : 1;
                    v_ptr<Pair16> other(ms, records.pairs[next()]);
                    other = local;
                    local.detach();
                    faults += consistent(local) && consistent(other) ? 0 : 1;
                    v_ptr<Pair16> moved(std::move(other));
                    faults += consistent(moved) ? 0 : 1;
                    moved.detach();
                    shared_blobs[k].assureInitialized();
                    const v_ptr<o_binary> blob = shared_blobs[k];
                    faults += blob.safeConstRef()->size() == std::uint32_t(k % 7) ? 0 : 1;
                    if (i % 3 == t % 3) {
                        shared[k].detach();
                        shared_blobs[k].detach();
                    }
                }
            });
        }
        std::vector<std::uint64_t> written(c_records);
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < c_iterations; ++i) {
                const int k = i % c_records;
                std::unique_lock<std::shared_mutex> guard(fixture_lock);
                v_ptr<Pair16> writer(ms, records.pairs[k]);
                Pair16 *pair = writer.modify();
                written[k] = 1000u + static_cast<std::uint64_t>(i);
                pair->setFirst(written[k]);
                pair->setSecond(~written[k]);
                writer.detach();
            }
        });
        for (auto &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(faults, 0);
        for (int i = 0; i < c_records; ++i) {
            const v_ptr<Pair16> ptr(ms, records.pairs[i]);
            EXPECT_EQ(ptr->first(), written[i]);
            EXPECT_TRUE(consistent(ptr));
        }
        // the writer's handles took their entries with them
        EXPECT_TRUE(ms.getModifiedList().empty());
    }

}
