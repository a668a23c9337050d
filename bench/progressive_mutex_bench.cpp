// The progressive mutex's scoped lock beside std::shared_mutex: a shared hold, a unique hold,
// and the look-first-create-second climb, on one thread and under contention.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <core/utils/progressive_mutex.hpp>

namespace
{

    hvk::progressive_mutex progressive;
    std::shared_mutex standard;
    // A plain integer, so a thread has to hold the mutex its benchmark uses before touching it.
    // Both mutexes can guard the one counter because benchmarks run one after another: threads of
    // a progressive run never meet those of a standard run.
    std::uint64_t guarded = 0;

    void BM_ProgressiveSharedHold(benchmark::State &state)
    {
        for (auto _ : state) {
            // Built inside the loop, so each iteration pays for the full cycle of construction,
            // acquire and release.
            hvk::progressive_mutex::scoped_lock lock(progressive);
            lock.lock();
            benchmark::DoNotOptimize(guarded);
        }
    }
    BENCHMARK(BM_ProgressiveSharedHold)->Threads(1)->Threads(4);

    void BM_StdSharedMutexSharedHold(benchmark::State &state)
    {
        for (auto _ : state) {
            std::shared_lock<std::shared_mutex> lock(standard);
            benchmark::DoNotOptimize(guarded);
        }
    }
    BENCHMARK(BM_StdSharedMutexSharedHold)->Threads(1)->Threads(4);

    void BM_ProgressiveUniqueHold(benchmark::State &state)
    {
        for (auto _ : state) {
            hvk::progressive_mutex::scoped_lock lock(progressive);
            lock.uniqueLock();
            // The increment is a read and a write, which four threads could not do on a plain
            // integer without the exclusive hold.
            ++guarded;
        }
    }
    BENCHMARK(BM_ProgressiveUniqueHold)->Threads(1)->Threads(4);

    void BM_StdSharedMutexUniqueHold(benchmark::State &state)
    {
        for (auto _ : state) {
            std::unique_lock<std::shared_mutex> lock(standard);
            ++guarded;
        }
    }
    BENCHMARK(BM_StdSharedMutexUniqueHold)->Threads(1)->Threads(4);

    // Shared hold, then the unique hold (the standard mutex has to let go in between).
    void BM_ProgressiveSharedThenUnique(benchmark::State &state)
    {
        for (auto _ : state) {
            hvk::progressive_mutex::scoped_lock lock(progressive);
            lock.lock();
            benchmark::DoNotOptimize(guarded);
            if (!lock.upgradeToUniqueLock()) {
                lock.lock();
            }
            ++guarded;
        }
    }
    BENCHMARK(BM_ProgressiveSharedThenUnique)->Threads(1)->Threads(4);

    void BM_StdSharedMutexSharedThenUnique(benchmark::State &state)
    {
        for (auto _ : state) {
            {
                // The block ends the shared hold before the unique one is asked for:
                // std::shared_mutex has no upgrade, and locking it while this thread still owns it
                // shared is undefined behaviour, in practice a deadlock. Another thread may change
                // guarded in between.
                std::shared_lock<std::shared_mutex> lock(standard);
                benchmark::DoNotOptimize(guarded);
            }
            std::unique_lock<std::shared_mutex> lock(standard);
            ++guarded;
        }
    }
    BENCHMARK(BM_StdSharedMutexSharedThenUnique)->Threads(1)->Threads(4);

}
