// Concurrent use of the page locks' flag word: marking dirty, flushing, discarding and
// forgetting changes from many threads at once. Data bytes and dirty ranges are written only
// in phases that no flush overlaps (the API lock's role in the system).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/DirtyCache.hpp>
#include <core/storage/BaseStorage.hpp>
#include <testing/RunThreads.hpp>

using namespace hvk;

namespace
{

    constexpr std::uint64_t PAGE_SIZE = 4096;
    constexpr std::size_t LOCK_COUNT = 8;
    // locks from this index on are also discarded, whose clears the test cannot count
    constexpr std::size_t FIRST_DISCARDED = 6;

    // Counts, per page, the writes that reached it and fails when two writes of one page
    // overlap (the flushing bit was held twice). Declines diffs of odd pages.
    class CountingStorage : public BaseStorage
    {
    public:
        std::array<std::atomic<std::uint64_t>, LOCK_COUNT> m_stored{};
        std::atomic<std::uint64_t> m_overlaps = 0;
        // when set, write() waits until m_release is set
        std::atomic<bool> m_hold = false, m_holding = false, m_release = false;

        CountingStorage() : BaseStorage(AccessType::READ_WRITE) {}

        void read(Address, std::uint32_t, std::uint64_t size, void *buffer, AccessFlags) const override
        {
            std::memset(buffer, 0, size);
        }
        void write(Address address, std::uint32_t, std::uint64_t, const void *) override
        {
            enter(address);
            if (m_hold) {
                m_holding = true;
                while (!m_release) {
                    std::this_thread::yield();
                }
            }
            ++m_stored[address / PAGE_SIZE];
            leave(address);
        }
        bool tryWriteDiffs(Address address, std::uint32_t, std::uint64_t, const void *,
                           const std::vector<std::uint16_t> &, std::uint32_t) override
        {
            enter(address);
            const bool accepted = (address / PAGE_SIZE) % 2 == 0;
            if (accepted) {
                ++m_stored[address / PAGE_SIZE];
            }
            leave(address);
            return accepted;
        }
        std::uint32_t findMutation(std::uint64_t, std::uint32_t state_num) const override { return state_num; }
        bool tryFindMutation(std::uint64_t, std::uint32_t state_num, std::uint32_t &mutation_id) const override
        {
            mutation_id = state_num;
            return true;
        }
        std::uint64_t getPageSize() const override { return PAGE_SIZE; }
        std::uint32_t getMaxStateNum() const override { return 1; }
        bool flush(ProcessTimer *) override { return false; }
        void close() override {}

    private:
        void enter(Address address)
        {
            if (m_busy[address / PAGE_SIZE].exchange(true)) {
                ++m_overlaps;
            }
        }
        void leave(Address address) { m_busy[address / PAGE_SIZE] = false; }

        std::array<std::atomic<bool>, LOCK_COUNT> m_busy{};
    };

    struct Fixture
    {
        CountingStorage storage;
        std::atomic<std::uint64_t> counter = 0;
        DirtyCache cache{PAGE_SIZE, counter};
        std::vector<std::shared_ptr<DP_Lock>> locks;

        Fixture()
        {
            for (std::size_t i = 0; i < LOCK_COUNT; ++i) {
                locks.push_back(std::make_shared<DP_Lock>(StorageContext{&cache, &storage}, i * PAGE_SIZE, PAGE_SIZE,
                                                          AccessOptions::create, 0, 1, nullptr));
            }
        }

        std::vector<std::size_t> queuedPerLock() const
        {
            std::vector<std::size_t> result(LOCK_COUNT);
            cache.forAll([&](const ResourceLock &lock) { ++result[lock.getAddress() / PAGE_SIZE]; });
            return result;
        }
    };

}

TEST(ResourceLockStressTest, FlagWordSurvivesConcurrentDirtyFlushAndDiscard)
{
    constexpr unsigned THREADS = 6;
    constexpr unsigned ROUNDS = 150;
    constexpr unsigned OPS = 200;

    Fixture f;
    std::array<std::atomic<std::uint64_t>, LOCK_COUNT> resets{}, discards{};
    std::atomic<std::uint64_t> lost = 0, bad_flags = 0;
    std::barrier sync(THREADS);

    auto clears = [&](std::size_t i) { return f.storage.m_stored[i].load() + resets[i].load(); };

    auto worker = [&](unsigned t) {
        std::mt19937 rng(1234 + t);
        for (unsigned round = 0; round < ROUNDS; ++round) {
            // each thread writes bytes and ranges only of its own locks, while nobody flushes
            for (std::size_t i = t; i < LOCK_COUNT; i += THREADS) {
                const std::uint64_t offset = rng() % (PAGE_SIZE - 8);
                f.locks[i]->getBuffer()[offset] = static_cast<std::uint8_t>(rng() | 1);
                f.locks[i]->setDirty(i * PAGE_SIZE + offset, i * PAGE_SIZE + offset + 1 + rng() % 8);
            }
            sync.arrive_and_wait();
            for (unsigned op = 0; op < OPS; ++op) {
                const std::size_t i = rng() % LOCK_COUNT;
                DP_Lock &lock = *f.locks[i];
                switch (rng() % 5) {
                case 0:
                    lock.setDirty();
                    break;
                case 1:
                    lock.tryFlush(FlushMethod::diff);
                    break;
                case 2:
                    lock.tryFlush(FlushMethod::full);
                    break;
                case 3:
                    if (lock.resetDirtyFlag()) {
                        ++resets[i];
                    }
                    break;
                default:
                    if (i >= FIRST_DISCARDED) {
                        lock.discard();
                        ++discards[i];
                    }
                }
            }
            // a change made after the others' flushes began must end dirty or be written again
            const std::size_t last = t % FIRST_DISCARDED;
            const std::uint64_t before = clears(last);
            f.locks[last]->setDirty();
            sync.arrive_and_wait();
            if (!f.locks[last]->isDirty() && clears(last) <= before) {
                ++lost;
            }
            for (const auto &lock : f.locks) {
                if (lock->getFlags() & ~ResourceLock::DIRTY) {
                    ++bad_flags;
                }
            }
            sync.arrive_and_wait();
        }
    };

    hvk::testing::runThreads(THREADS, worker);

    EXPECT_EQ(f.storage.m_overlaps, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(bad_flags, 0u);
    // every clean-to-dirty transition queued the lock once, and each was undone by one clear
    const auto queued = f.queuedPerLock();
    std::size_t total = 0;
    for (std::size_t i = 0; i < LOCK_COUNT; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t settled = clears(i) + (f.locks[i]->isDirty() ? 1 : 0);
        if (i < FIRST_DISCARDED) {
            EXPECT_EQ(queued[i], settled);
        } else {
            EXPECT_GE(queued[i], settled);
            EXPECT_LE(queued[i], settled + discards[i]);
        }
        total += queued[i];
    }
    EXPECT_EQ(f.cache.size(), total * f.locks[0]->usedMem());
    EXPECT_EQ(f.counter, f.cache.size());
}

TEST(ResourceLockStressTest, ConcurrentSetDirtyQueuesOnce)
{
    constexpr unsigned THREADS = 6;
    constexpr unsigned ROUNDS = 300;
    Fixture f;
    std::barrier sync(THREADS);
    std::atomic<std::uint64_t> flushed = 0;

    auto worker = [&](unsigned t) {
        for (unsigned round = 0; round < ROUNDS; ++round) {
            for (const auto &lock : f.locks) {
                lock->setDirty();
            }
            sync.arrive_and_wait();
            // all race to write the same locks; each is written exactly once
            for (const auto &lock : f.locks) {
                if (t % 2) {
                    lock->tryFlush(FlushMethod::full);
                } else {
                    lock->flush();
                }
            }
            sync.arrive_and_wait();
            if (t == 0) {
                for (const auto &lock : f.locks) {
                    flushed += lock->isDirty() ? 0 : 1;
                }
            }
            sync.arrive_and_wait();
        }
    };
    hvk::testing::runThreads(THREADS, worker);
    EXPECT_EQ(flushed, ROUNDS * LOCK_COUNT);
    const auto queued = f.queuedPerLock();
    for (std::size_t i = 0; i < LOCK_COUNT; ++i) {
        EXPECT_EQ(queued[i], ROUNDS);
        EXPECT_EQ(f.storage.m_stored[i], ROUNDS);
    }
    EXPECT_EQ(f.storage.m_overlaps, 0u);
}

TEST(ResourceLockStressTest, ChangeDuringAWriteIsNotLost)
{
    Fixture f;
    auto &lock = *f.locks[0];
    lock.setDirty();
    f.storage.m_hold = true;
    std::thread flusher([&] { lock.flush(); });
    while (!f.storage.m_holding) {
        std::this_thread::yield();
    }
    // the lock is dirty and being written: this change must outlive the write's clearing
    std::thread writer([&] { lock.setDirty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.storage.m_release = true;
    flusher.join();
    writer.join();
    // the flush either wrote the lock again or left it dirty and queued for the next one
    if (lock.isDirty()) {
        EXPECT_EQ(lock.getFlags(), ResourceLock::DIRTY);
        EXPECT_EQ(f.storage.m_stored[0], 1u);
    } else {
        EXPECT_EQ(lock.getFlags(), 0u);
        EXPECT_EQ(f.storage.m_stored[0], 2u);
    }
    EXPECT_EQ(f.queuedPerLock()[0], 2u);
}
