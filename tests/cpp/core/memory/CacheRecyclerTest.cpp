#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <core/memory/CacheRecycler.hpp>

namespace hvk::cache_recycler_test
{

    namespace
    {
        struct TestLock : ResourceLock
        {
            using ResourceLock::ResourceLock;
            bool tryFlush(FlushMethod) override { return true; }
            void flush() override {}
        };

        constexpr std::uint64_t MiB = 1 << 20;
        // A read-only 4 KiB page: no copy-on-write buffer.
        constexpr std::uint64_t PAGE_MEM = 4096 + 160;
        const AccessFlags PAGE = AccessOptions::unique;
        // A page that can be made dirty without a dirty-page queue.
        const AccessFlags DIRTY_PAGE = {AccessOptions::unique, AccessOptions::no_cow};
        const AccessFlags NO_CACHE_PAGE = {AccessOptions::unique, AccessOptions::no_cache};

        std::shared_ptr<ResourceLock> makeLock(AccessFlags options, std::uint64_t size = 4096)
        {
            static std::atomic<std::uint64_t> next_address = 0;
            return std::make_shared<TestLock>(StorageContext{}, Address(next_address += 4096), size, options, nullptr);
        }

        std::vector<ResourceLock *> contents(CacheRecycler &recycler)
        {
            std::vector<ResourceLock *> result;
            recycler.forEach([&](const std::shared_ptr<ResourceLock> &lock) { result.push_back(lock.get()); });
            return result;
        }

        // Records the cache-flushed calls; answers true unless told otherwise.
        struct FlushedLog
        {
            std::vector<bool> m_args;
            std::vector<bool> m_answers;

            CacheRecycler::CacheFlushedCallback callback()
            {
                return [this](bool goal_reached) {
                    const std::size_t call = m_args.size();
                    m_args.push_back(goal_reached);
                    return call < m_answers.size() ? m_answers[call] : true;
                };
            }
        };

        // Updates `count` locks that only the recycler keeps; returns weak references to them.
        std::vector<std::weak_ptr<ResourceLock>> fill(CacheRecycler &recycler, int count, AccessFlags options)
        {
            std::vector<std::weak_ptr<ResourceLock>> locks;
            for (int i = 0; i < count; ++i) {
                auto lock = makeLock(options);
                locks.push_back(lock);
                recycler.update(lock);
            }
            return locks;
        }
    }

    TEST(CacheRecyclerTest, PassDropsLeastRecentlyUsedDownToGoal)
    {
        struct Case
        {
            const char *name;
            AccessFlags options;
            std::uint64_t budget;
            std::uint32_t flush_size;
            int list;
            std::uint64_t bound;
        };
        const Case cases[] = {
            {"main list", PAGE, 1 * MiB, 0, 0, 524288},
            {"no_cache list: an eighth of the goal", NO_CACHE_PAGE, 8 * MiB, 0, 1, 524288},
            {"smaller flush size", PAGE, 1 * MiB, 65536, 0, 1 * MiB - 65536},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::atomic<std::uint64_t> dirty = 0;
            FlushedLog log;
            CacheRecycler recycler(c.budget, dirty, {}, {}, log.callback());
            recycler.setFlushSize(c.flush_size);

            // Every lock that fits runs no pass; the next one does.
            const int fitting = static_cast<int>(c.budget / PAGE_MEM);
            auto locks = fill(recycler, fitting, c.options);
            EXPECT_TRUE(log.m_args.empty());
            EXPECT_EQ(recycler.getDetailedSize()[c.list], fitting * PAGE_MEM);
            auto more = fill(recycler, 1, c.options);
            locks.push_back(more[0]);
            EXPECT_EQ(log.m_args, std::vector<bool>{true});

            const auto sizes = recycler.getDetailedSize();
            EXPECT_EQ(sizes[1 - c.list], 0u);
            EXPECT_LE(sizes[c.list], c.bound);
            // Eviction stops as soon as it freed enough.
            EXPECT_GT(sizes[c.list] + PAGE_MEM, c.bound);
            EXPECT_EQ(recycler.size(), sizes[c.list]);

            // The survivors are the most recent locks, the triggering one included, in order.
            const std::size_t survivors = sizes[c.list] / PAGE_MEM;
            const std::size_t dropped = locks.size() - survivors;
            std::vector<ResourceLock *> expected;
            for (std::size_t i = 0; i < locks.size(); ++i) {
                ASSERT_EQ(locks[i].expired(), i < dropped) << i;
                if (i >= dropped) {
                    auto lock = locks[i].lock();
                    EXPECT_TRUE(lock->isRecycled());
                    expected.push_back(lock.get());
                }
            }
            EXPECT_EQ(contents(recycler), expected);
        }
    }

    TEST(CacheRecyclerTest, ReUpdateMovesToBackWithoutChangingSizes)
    {
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(1 * MiB, dirty);
        auto a = makeLock(PAGE), b = makeLock(PAGE), c = makeLock(PAGE), n = makeLock(NO_CACHE_PAGE);
        for (const auto &lock : {a, b, n, c}) {
            recycler.update(lock);
        }
        const auto sizes = recycler.getDetailedSize();
        EXPECT_EQ(sizes, (std::array<std::uint64_t, 2>{3 * PAGE_MEM, PAGE_MEM}));
        recycler.update(a);
        recycler.update(n);
        EXPECT_EQ(recycler.getDetailedSize(), sizes);
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{b.get(), c.get(), a.get(), n.get()}));

        // The least recently used one goes first: list 0's share of three pages is less than
        // its three pages.
        std::weak_ptr<ResourceLock> weak_b = b;
        b.reset();
        c.reset();
        a.reset();
        recycler.resize(3 * PAGE_MEM);
        EXPECT_TRUE(weak_b.expired());
        EXPECT_EQ(recycler.getDetailedSize()[0], 2 * PAGE_MEM);
    }

    // A use of a recorded lock only marks it: the order stays until an eviction walk meets the
    // mark, which moves the lock to the back for one more round, as an update would have.
    TEST(CacheRecyclerTest, UseMarksAndEvictionGivesMarkedLocksAnotherRound)
    {
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(1 * MiB, dirty);
        auto a = makeLock(PAGE), b = makeLock(PAGE), c = makeLock(PAGE);
        for (const auto &lock : {a, b, c}) {
            recycler.use(lock);
        }
        recycler.use(a);
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{a.get(), b.get(), c.get()}));
        EXPECT_EQ(recycler.getDetailedSize()[0], 3 * PAGE_MEM);

        std::weak_ptr<ResourceLock> weak_a = a, weak_b = b;
        a.reset();
        b.reset();
        // one page must go: b, the least recently used once a's use counts
        recycler.resize(2 * PAGE_MEM + PAGE_MEM / 2);
        EXPECT_TRUE(weak_b.expired());
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{c.get(), weak_a.lock().get()}));
        // a marked lock at the end of the walk still goes when everything must
        recycler.use(weak_a.lock());
        c.reset();
        recycler.resize(0);
        EXPECT_TRUE(contents(recycler).empty());
    }

    // Two locks at the front of the main list: one dirty, one used elsewhere.
    TEST(CacheRecyclerTest, DirtyAndReferencedLocksStay)
    {
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(1 * MiB, dirty);
        auto dirty_lock = makeLock(DIRTY_PAGE);
        auto used_lock = makeLock(PAGE);
        dirty_lock->setDirty();
        recycler.update(dirty_lock);
        recycler.update(used_lock);
        std::weak_ptr<ResourceLock> weak_dirty = dirty_lock;
        dirty_lock.reset();

        auto clean = fill(recycler, 245, PAGE);
        const auto after_pass = contents(recycler);
        ASSERT_GE(after_pass.size(), 2u);
        EXPECT_EQ(after_pass[0], weak_dirty.lock().get());
        EXPECT_EQ(after_pass[1], used_lock.get());
        EXPECT_TRUE(clean[0].expired());
        EXPECT_LE(recycler.size(), 524288u);

        // A budget of 0 drops every other lock; clear() keeps these two as well.
        recycler.resize(0);
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{weak_dirty.lock().get(), used_lock.get()}));
        EXPECT_EQ(recycler.size(), 2 * PAGE_MEM);
        recycler.clear();
        EXPECT_EQ(recycler.size(), 2 * PAGE_MEM);
        EXPECT_TRUE(used_lock->isRecycled());

        // Written and let go, both can be dropped.
        weak_dirty.lock()->resetDirtyFlag();
        std::weak_ptr<ResourceLock> weak_used = used_lock;
        used_lock.reset();
        recycler.clear();
        EXPECT_EQ(recycler.getDetailedSize(), (std::array<std::uint64_t, 2>{0, 0}));
        EXPECT_TRUE(weak_dirty.expired());
        EXPECT_TRUE(weak_used.expired());
    }

    TEST(CacheRecyclerTest, ResizeSplitsTheSmallerBudget)
    {
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(1 * MiB, dirty);
        auto main = fill(recycler, 100, PAGE);
        auto no_cache = fill(recycler, 20, NO_CACHE_PAGE);

        recycler.resize(2 * MiB);
        EXPECT_EQ(recycler.getCapacity(), 2 * MiB);
        EXPECT_EQ(recycler.getDetailedSize(), (std::array<std::uint64_t, 2>{100 * PAGE_MEM, 20 * PAGE_MEM}));

        // List 1 keeps at most an eighth (32768), list 0 the rest of 262144.
        recycler.resize(262144);
        EXPECT_EQ(recycler.getCapacity(), 262144u);
        EXPECT_EQ(recycler.getDetailedSize(), (std::array<std::uint64_t, 2>{53 * PAGE_MEM, 7 * PAGE_MEM}));
        EXPECT_TRUE(main[46].expired());
        EXPECT_FALSE(main[47].expired());
        EXPECT_TRUE(no_cache[12].expired());
        EXPECT_FALSE(no_cache[13].expired());
    }

    TEST(CacheRecyclerTest, FlushDirtyAsksForExcessOverHalfOfWhatRemains)
    {
        // 247 pages in a 1 MiB budget: the pass evicts 526944 bytes, leaving 524288, half of
        // which is 262144.
        constexpr std::uint64_t ALL = 247 * PAGE_MEM;
        struct Case
        {
            const char *name;
            std::uint64_t dirty_bytes;
            bool locks_dirty;
            bool callback_writes;
            std::vector<std::uint64_t> requests;
            std::size_t survivors;
        };
        const Case cases[] = {
            {"dirty within half", 262144, false, false, {}, 123},
            {"dirty above half", 300000, false, false, {37856}, 123},
            {"all dirty, written by the callback", ALL, true, true, {ALL - 262144}, 123},
            // Nothing was written: the second eviction asks again and the pass misses its goal.
            {"all dirty, nothing written", ALL, true, false, {ALL - 262144, ALL - 262144}, 247},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::atomic<std::uint64_t> dirty = c.dirty_bytes;
            std::vector<std::weak_ptr<ResourceLock>> locks;
            std::vector<std::uint64_t> requests;
            auto flush_dirty = [&](std::uint64_t bytes) {
                requests.push_back(bytes);
                if (c.callback_writes) {
                    for (const auto &lock : locks) {
                        if (auto held = lock.lock()) {
                            held->resetDirtyFlag();
                        }
                    }
                    dirty = 0;
                }
            };
            FlushedLog log;
            CacheRecycler recycler(1 * MiB, dirty, {}, flush_dirty, log.callback());
            for (int i = 0; i < 247; ++i) {
                auto lock = makeLock(DIRTY_PAGE);
                if (c.locks_dirty) {
                    lock->setDirty();
                }
                locks.push_back(lock);
                recycler.update(lock);
            }
            EXPECT_EQ(requests, c.requests);
            EXPECT_EQ(recycler.size(), c.survivors * PAGE_MEM);
            EXPECT_EQ(log.m_args, std::vector<bool>{c.survivors * PAGE_MEM <= 524288});
        }
    }

    TEST(CacheRecyclerTest, FailingPassesBackOffExponentially)
    {
        std::atomic<std::uint64_t> dirty = 0;
        std::uint64_t now = 5000;
        FlushedLog log;
        // A pass must free more than 160 bytes, a tenth of the flush size.
        CacheRecycler recycler(4 * PAGE_MEM, dirty, 1600, {}, log.callback(), [&] { return now; });
        std::vector<std::shared_ptr<ResourceLock>> pinned;
        auto add = [&] {
            pinned.push_back(makeLock(PAGE));
            recycler.update(pinned.back());
        };
        // Recorded while a pass is not due, so that the next pass finds it.
        auto addDroppable = [&](std::uint64_t size) { recycler.update(makeLock(PAGE, size)); };
        for (int i = 0; i < 4; ++i) {
            add();
        }
        ASSERT_TRUE(log.m_args.empty());

        // Each failing pass doubles the interval (plus 1 ns) up to one second; a pass runs
        // exactly when the interval is over.
        std::uint64_t back_off = 0;
        std::size_t passes = 0;
        for (int round = 0; round < 34; ++round) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", back-off " << back_off);
            add();
            ASSERT_EQ(log.m_args.size(), ++passes);
            EXPECT_FALSE(log.m_args.back());
            back_off = std::min<std::uint64_t>(2 * back_off + 1, 1000000000);
            now += back_off - 1;
            add();
            ASSERT_EQ(log.m_args.size(), passes);
            now += 1;
        }
        EXPECT_EQ(back_off, 1000000000u);

        // Freeing exactly a tenth of the flush size still fails: the interval stays at its cap.
        now -= 1;
        addDroppable(0);
        now += 1;
        add();
        ASSERT_EQ(log.m_args.size(), ++passes);
        now += 1000000000 - 1;
        addDroppable(1);
        ASSERT_EQ(log.m_args.size(), passes);
        // One byte more lifts the throttling: the next pass runs at once, fails, and the
        // interval starts over at 1 ns.
        now += 1;
        add();
        ASSERT_EQ(log.m_args.size(), ++passes);
        add();
        ASSERT_EQ(log.m_args.size(), ++passes);
        add();
        EXPECT_EQ(log.m_args.size(), passes);
        now += 1;
        add();
        EXPECT_EQ(log.m_args.size(), passes + 1);
        EXPECT_EQ(recycler.size(), pinned.size() * PAGE_MEM);
    }

    TEST(CacheRecyclerTest, CacheFlushedCallbackRepeatsUntilItAnswersTrue)
    {
        std::atomic<std::uint64_t> dirty = 0;
        FlushedLog log;
        log.m_answers = {false, false, true};
        CacheRecycler recycler(1 * MiB, dirty, {}, {}, log.callback());
        auto locks = fill(recycler, 247, PAGE);
        EXPECT_EQ(log.m_args, std::vector<bool>{true});

        // No pass runs on a re-update; the callback hears false.
        recycler.update(locks.back().lock());
        EXPECT_EQ(log.m_args, (std::vector<bool>{true, false}));

        // A lock larger than the budget is not kept and calls nothing.
        const auto sizes = recycler.getDetailedSize();
        auto huge = makeLock(PAGE, 1 * MiB);
        recycler.update(huge);
        EXPECT_FALSE(huge->isRecycled());
        EXPECT_EQ(huge.use_count(), 1);
        EXPECT_EQ(recycler.getDetailedSize(), sizes);
        EXPECT_EQ(log.m_args.size(), 2u);

        recycler.update(nullptr);
        EXPECT_EQ(log.m_args, (std::vector<bool>{true, false, false}));
        // It answered true: no more calls until a pass runs.
        recycler.update(nullptr);
        recycler.update(locks.back().lock());
        EXPECT_EQ(log.m_args.size(), 3u);
    }

    TEST(CacheRecyclerTest, ReleaseRemovesExactlyOne)
    {
        std::atomic<std::uint64_t> dirty = 0;
        CacheRecycler recycler(1 * MiB, dirty);
        auto a = makeLock(PAGE), b = makeLock(PAGE), c = makeLock(PAGE), n = makeLock(NO_CACHE_PAGE);
        for (const auto &lock : {a, b, c, n}) {
            recycler.update(lock);
        }
        {
            auto guard = recycler.lock();
            recycler.release(*b, guard);
            recycler.release(*b, guard);
            recycler.release(*n, guard);
        }
        EXPECT_FALSE(b->isRecycled());
        EXPECT_FALSE(n->isRecycled());
        EXPECT_TRUE(a->isRecycled());
        EXPECT_EQ(b.use_count(), 1);
        EXPECT_EQ(recycler.getDetailedSize(), (std::array<std::uint64_t, 2>{2 * PAGE_MEM, 0}));
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{a.get(), c.get()}));

        // A released lock is recorded anew at the back.
        recycler.update(b);
        EXPECT_EQ(contents(recycler), (std::vector<ResourceLock *>{a.get(), c.get(), b.get()}));

        // Nor does a lock still look recycled once its recycler is gone.
        auto other_lock = makeLock(PAGE);
        {
            CacheRecycler other(1 * MiB, dirty);
            other.update(other_lock);
            EXPECT_TRUE(other_lock->isRecycled());
        }
        EXPECT_FALSE(other_lock->isRecycled());
    }

    // Pools start at one node per 4 KiB of budget (none for 0, at most 4096) and double when
    // full; every lock's position must follow its entry to the new pool.
    TEST(CacheRecyclerTest, PoolGrowthKeepsOrderAndPositions)
    {
        for (std::uint64_t initial : {std::uint64_t(1 * MiB), std::uint64_t(0)}) {
            SCOPED_TRACE(::testing::Message() << "initial budget " << initial);
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler(initial, dirty);
            recycler.resize(1 * MiB);
            std::vector<std::shared_ptr<ResourceLock>> locks;
            std::list<ResourceLock *> model[2];
            std::mt19937 random(7);
            // 160 bytes each: 2000 locks stay well within the budget.
            for (int i = 0; i < 2000; ++i) {
                const bool no_cache = i % 4 == 3;
                locks.push_back(makeLock(no_cache ? NO_CACHE_PAGE : PAGE, 0));
                recycler.update(locks.back());
                model[no_cache].push_back(locks.back().get());
                // Touch an older lock through its position.
                auto &older = locks[random() % locks.size()];
                auto &list = model[older->getAccessOptions()[AccessOptions::no_cache]];
                if (older->isRecycled()) {
                    recycler.update(older);
                    list.remove(older.get());
                    list.push_back(older.get());
                }
                if (i % 3 == 0) {
                    auto &gone = locks[random() % locks.size()];
                    if (gone->isRecycled()) {
                        auto guard = recycler.lock();
                        recycler.release(*gone, guard);
                        model[gone->getAccessOptions()[AccessOptions::no_cache]].remove(gone.get());
                    }
                }
            }
            std::vector<ResourceLock *> expected(model[0].begin(), model[0].end());
            expected.insert(expected.end(), model[1].begin(), model[1].end());
            EXPECT_EQ(contents(recycler), expected);
            EXPECT_EQ(recycler.getDetailedSize(),
                      (std::array<std::uint64_t, 2>{160 * model[0].size(), 160 * model[1].size()}));
        }
    }

    // Threads record, touch, dirty and release a shared set of locks and record fresh ones
    // while the budget forces passes; the lists must still add up afterwards.
    TEST(CacheRecyclerTest, ConcurrentUseKeepsTheAccounting)
    {
        std::atomic<std::uint64_t> dirty = 64 * PAGE_MEM;
        std::atomic<int> flush_dirty_calls = 0;
        std::atomic<int> flushed_calls = 0;
        CacheRecycler recycler(
            64 * PAGE_MEM, dirty, 16 * PAGE_MEM, [&](std::uint64_t) { ++flush_dirty_calls; },
            [&](bool) { return ++flushed_calls % 2 == 0; });

        const AccessFlags kinds[] = {PAGE, DIRTY_PAGE, NO_CACHE_PAGE, AccessOptions::no_cow};
        std::vector<std::shared_ptr<ResourceLock>> shared;
        for (int i = 0; i < 48; ++i) {
            shared.push_back(makeLock(kinds[i % 4], 4096 * (i % 3)));
        }

        constexpr int THREADS = 4;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(100 + t);
                for (int step = 0; step < 3000; ++step) {
                    auto &lock = shared[random() % shared.size()];
                    switch (random() % 6) {
                    case 0:
                    case 1:
                        recycler.update(lock);
                        break;
                    case 2: {
                        auto guard = recycler.lock();
                        recycler.release(*lock, guard);
                        break;
                    }
                    case 3:
                        if (lock->getAccessOptions()[AccessOptions::no_cow]) {
                            if (random() % 2) {
                                lock->setDirty();
                            } else {
                                lock->resetDirtyFlag();
                            }
                        }
                        break;
                    case 4:
                        recycler.update(makeLock(kinds[random() % 4], 4096 * (random() % 3)));
                        break;
                    default:
                        recycler.size();
                        break;
                    }
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }

        std::array<std::uint64_t, 2> sums = {0, 0};
        std::size_t listed = 0;
        std::size_t listed_shared = 0;
        int list = 0;
        recycler.forEach([&](const std::shared_ptr<ResourceLock> &lock) {
            EXPECT_TRUE(lock->isRecycled());
            const int lock_list = lock->getAccessOptions()[AccessOptions::no_cache] ? 1 : 0;
            // forEach gives list 0 first, then list 1.
            EXPECT_GE(lock_list, list);
            list = lock_list;
            sums[lock_list] += lock->usedMem();
            ++listed;
            listed_shared += std::count(shared.begin(), shared.end(), lock);
        });
        EXPECT_GT(listed, 0u);
        EXPECT_EQ(recycler.getDetailedSize(), sums);
        const auto recycled_shared =
            std::count_if(shared.begin(), shared.end(), [](const auto &lock) { return lock->isRecycled(); });
        EXPECT_EQ(static_cast<std::size_t>(recycled_shared), listed_shared);
        EXPECT_GT(flush_dirty_calls.load(), 0);
        EXPECT_GT(flushed_calls.load(), 0);
    }

}
