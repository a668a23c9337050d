// The cache recycler's update under a full budget beside the obvious standard-library LRU (a
// std::list of shared locks indexed by a std::unordered_map, under a std::mutex, with the same
// eviction rule): steady churn of distinct locks, where every update records a new lock and
// passes drop the oldest, and re-updates of recorded locks, which move them to the back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <core/memory/CacheRecycler.hpp>

namespace
{

    using hvk::ResourceLock;

    struct BenchLock : ResourceLock
    {
        using ResourceLock::ResourceLock;
        bool tryFlush(hvk::FlushMethod) override { return true; }
        void flush() override {}
    };

    constexpr std::uint64_t BUDGET = 16 << 20;
    // Both caches evict down to the budget less this when it is exceeded.
    constexpr std::uint64_t FLUSH_SIZE = BUDGET / 2;
    constexpr std::size_t BATCH = 4096;

    std::shared_ptr<ResourceLock> makeLock(std::uint64_t address)
    {
        return std::make_shared<BenchLock>(hvk::StorageContext{}, hvk::Address(address), 4096,
                                           hvk::AccessOptions::unique, nullptr);
    }

    class StdLru
    {
    public:
        void update(const std::shared_ptr<ResourceLock> &lock)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto [entry, inserted] = m_index.try_emplace(lock.get());
            if (!inserted) {
                m_list.splice(m_list.end(), m_list, entry->second);
                return;
            }
            entry->second = m_list.insert(m_list.end(), lock);
            m_size += lock->usedMem();
            if (m_size > BUDGET) {
                evict();
            }
        }

    private:
        std::mutex m_mutex;
        std::list<std::shared_ptr<ResourceLock>> m_list;
        std::unordered_map<ResourceLock *, std::list<std::shared_ptr<ResourceLock>>::iterator> m_index;
        std::uint64_t m_size = 0;

        void evict()
        {
            for (auto it = m_list.begin(); it != m_list.end() && m_size > BUDGET - FLUSH_SIZE;) {
                if (it->use_count() > 1 || (*it)->isDirty()) {
                    ++it;
                    continue;
                }
                m_size -= (*it)->usedMem();
                m_index.erase(it->get());
                it = m_list.erase(it);
            }
        }
    };

    struct RecyclerCache
    {
        std::atomic<std::uint64_t> m_dirty = 0;
        hvk::CacheRecycler m_recycler{BUDGET, m_dirty, FLUSH_SIZE};

        void update(const std::shared_ptr<ResourceLock> &lock) { m_recycler.update(lock); }
    };

    // Every update records a lock that only the cache then holds.
    template <typename Cache> void churn(benchmark::State &state)
    {
        Cache cache;
        std::uint64_t address = 0;
        // Fill the budget first.
        for (std::uint64_t used = 0; used <= BUDGET; used += 4096 + 160) {
            cache.update(makeLock(address += 4096));
        }
        std::vector<std::shared_ptr<ResourceLock>> batch(BATCH);
        while (state.KeepRunningBatch(BATCH)) {
            state.PauseTiming();
            for (auto &lock : batch) {
                lock = makeLock(address += 4096);
            }
            state.ResumeTiming();
            for (auto &lock : batch) {
                cache.update(lock);
                lock.reset();
            }
        }
    }
    BENCHMARK_TEMPLATE(churn, RecyclerCache);
    BENCHMARK_TEMPLATE(churn, StdLru);

    // Re-updates of recorded locks in a fixed shuffled order.
    template <typename Cache> void reUpdate(benchmark::State &state)
    {
        Cache cache;
        std::vector<std::shared_ptr<ResourceLock>> locks;
        for (std::uint64_t used = 0; used + 4096 + 160 <= BUDGET; used += 4096 + 160) {
            locks.push_back(makeLock(4096 * (locks.size() + 1)));
            cache.update(locks.back());
        }
        std::vector<std::size_t> order(locks.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(1));
        std::size_t next = 0;
        for (auto _ : state) {
            cache.update(locks[order[next]]);
            next = next + 1 == order.size() ? 0 : next + 1;
        }
    }
    BENCHMARK_TEMPLATE(reUpdate, RecyclerCache);
    BENCHMARK_TEMPLATE(reUpdate, StdLru);

}
