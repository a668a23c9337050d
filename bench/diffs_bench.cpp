// Page diffs of 4 KiB pages beside memcmp of the same pages, the plain equality test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/memory/diffs.hpp>

#include "bench_data.hpp"

namespace
{

    constexpr std::size_t PAGE = 4096;

    // The base and a copy changed at every step-th byte from first on.
    struct PagePair
    {
        std::vector<std::uint8_t> base = hvk::bench::patternBytes(PAGE);
        std::vector<std::uint8_t> page = base;

        PagePair(std::size_t first, std::size_t step)
        {
            for (std::size_t i = first; i < PAGE; i += step) {
                page[i] ^= 0xFF;
            }
        }
    };

    // Few changes: 4 single bytes. Many: every 16th byte (256 runs).
    PagePair fewChanges() { return PagePair(512, 1024); }
    PagePair manyChanges() { return PagePair(7, 16); }

    // 16 dirty ranges of 32 bytes, spread over the page.
    hvk::DiffRange dirtyRanges()
    {
        hvk::DiffRange ranges;
        for (std::uint16_t i = 0; i < 16; ++i) {
            ranges.insert(i * 256 + 100, i * 256 + 132, 64);
        }
        return ranges;
    }

    void runDiffs(benchmark::State &state, const PagePair &pair, const hvk::DiffRangeView &view)
    {
        std::vector<std::uint16_t> result;
        for (auto _ : state) {
            benchmark::DoNotOptimize(hvk::getDiffs(pair.base.data(), pair.page.data(), PAGE, result, 0, {}, view));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
    }

    void BM_GetDiffsFew(benchmark::State &state) { runDiffs(state, fewChanges(), {}); }

    void BM_GetDiffsMany(benchmark::State &state) { runDiffs(state, manyChanges(), {}); }

    void BM_GetDiffsFewDirty(benchmark::State &state)
    {
        auto ranges = dirtyRanges();
        runDiffs(state, fewChanges(), hvk::DiffRangeView(ranges));
    }

    void BM_GetDiffsManyDirty(benchmark::State &state)
    {
        auto ranges = dirtyRanges();
        runDiffs(state, manyChanges(), hvk::DiffRangeView(ranges));
    }

    void BM_GetDiffsZeroBase(benchmark::State &state)
    {
        std::vector<std::uint8_t> page(PAGE, 0);
        for (std::size_t i = 512; i < PAGE; i += 1024) {
            page[i] = 1;
        }
        std::vector<std::uint16_t> result;
        for (auto _ : state) {
            benchmark::DoNotOptimize(hvk::getDiffs(page.data(), PAGE, result));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
    }

    void BM_GetDiffsUnchanged(benchmark::State &state) { runDiffs(state, PagePair(PAGE, 1), {}); }

    // memcmp stops at the first difference; on the unchanged pair it reads the whole page.
    void runMemcmp(benchmark::State &state, const PagePair &pair)
    {
        for (auto _ : state) {
            benchmark::DoNotOptimize(std::memcmp(pair.base.data(), pair.page.data(), PAGE));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
    }

    void BM_MemcmpUnchanged(benchmark::State &state) { runMemcmp(state, PagePair(PAGE, 1)); }

    void BM_MemcmpFew(benchmark::State &state) { runMemcmp(state, fewChanges()); }

    void BM_MemcmpMany(benchmark::State &state) { runMemcmp(state, manyChanges()); }

}

BENCHMARK(BM_GetDiffsUnchanged);
BENCHMARK(BM_MemcmpUnchanged);
BENCHMARK(BM_GetDiffsFew);
BENCHMARK(BM_MemcmpFew);
BENCHMARK(BM_GetDiffsMany);
BENCHMARK(BM_MemcmpMany);
BENCHMARK(BM_GetDiffsFewDirty);
BENCHMARK(BM_GetDiffsManyDirty);
BENCHMARK(BM_GetDiffsZeroBase);
