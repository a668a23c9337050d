// Page diffs of 4 KiB pages of several kinds beside a plain SSE2 comparison that writes the
// same run list (16 bytes per compare, the dirty ranges or-ed into the masks, the runs read
// off them, the same byte limit): the figure to read is the ratio getDiffs / its "Vector"
// peer of the same kind. The kinds: unchanged; few changes (4 single bytes); many runs (every 16th byte);
// dense (every 5th byte); few and many with 16 dirty ranges of 32 bytes; a zero base with a
// few non-zero bytes. memcmp of the unchanged page is there for scale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <core/memory/diffs.hpp>

#include "bench_data.hpp"

namespace
{

    constexpr std::size_t PAGE = 4096;

    // The base and a copy changed at every step-th byte from first on (none for first >= PAGE).
    struct PagePair
    {
        std::vector<std::uint8_t> base;
        std::vector<std::uint8_t> page;

        PagePair(std::size_t first, std::size_t step, bool zero_base = false)
            : base(zero_base ? std::vector<std::uint8_t>(PAGE, 0) : hvk::bench::patternBytes(PAGE)), page(base)
        {
            for (std::size_t i = first; i < PAGE; i += step) {
                page[i] ^= 0xFF;
            }
        }
    };

    PagePair unchanged() { return PagePair(PAGE, 1); }
    PagePair fewChanges() { return PagePair(512, 1024); }
    PagePair manyChanges() { return PagePair(7, 16); }
    PagePair denseChanges() { return PagePair(2, 5); }
    PagePair zeroBase() { return PagePair(512, 1024, true); }

    // 16 dirty ranges of 32 bytes, spread over the page.
    hvk::DiffRange dirtyRanges()
    {
        hvk::DiffRange ranges;
        for (std::uint16_t i = 0; i < 16; ++i) {
            ranges.insert(i * 256 + 100, i * 256 + 132, 64);
        }
        return ranges;
    }

#if defined(__SSE2__)
    using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

    // The peer: the diff of page against base with the default byte limit, the bytes of the
    // sorted dirty spans counting as changed.
    bool vectorDiffs(const std::uint8_t *base, const std::uint8_t *page, const Spans &dirty,
                     std::vector<std::uint16_t> &runs)
    {
        runs.clear();
        const std::uint32_t limit = PAGE * 3 / 4;
        std::uint32_t cost = 0;
        std::uint32_t run = 0;
        std::uint32_t changed_total = 0;
        bool changing = true;
        const std::pair<std::uint32_t, std::uint32_t> *const spans = dirty.data();
        const std::size_t span_count = dirty.size();
        std::size_t span = 0;
        for (std::uint32_t p = 0; p < PAGE; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(page + p));
            // bit i set: byte p + i is changed
            std::uint32_t bits = ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFF;
            for (; span < span_count && spans[span].second <= p; ++span) {
            }
            for (std::size_t i = span; i < span_count && spans[i].first < p + 16; ++i) {
                const std::uint32_t from = std::max(spans[i].first, p) - p;
                const std::uint32_t to = std::min(spans[i].second, p + 16) - p;
                bits |= (0xFFFFu >> (16 - (to - from))) << from;
            }
            if (bits == (changing ? 0xFFFFu : 0u)) {
                // the run goes on over the whole block
                run += 16;
                continue;
            }
            std::uint32_t at = 0;
            while (at < 16) {
                // the current run ends at the first bit of the other kind
                const std::uint32_t ends = changing ? ~bits : bits;
                const std::uint32_t rest = ends >> at;
                const std::uint32_t length = rest == 0 ? 16 - at : std::min<std::uint32_t>(__builtin_ctz(rest), 16 - at);
                run += length;
                at += length;
                if (at == 16) {
                    break;
                }
                if (changing) {
                    cost += run + 2;
                    if (cost > limit) {
                        return false;
                    }
                    changed_total += run;
                }
                runs.push_back(static_cast<std::uint16_t>(run));
                run = 0;
                changing = !changing;
            }
        }
        if (changing) {
            cost += run + 2;
            if (cost > limit) {
                return false;
            }
            changed_total += run;
            if (run != 0) {
                runs.push_back(static_cast<std::uint16_t>(run));
            }
        }
        if (changed_total == 0) {
            runs.clear();
        }
        return true;
    }
#endif

    void runDiffs(benchmark::State &state, const PagePair &pair, const hvk::DiffRangeView &view, bool zero_base)
    {
        std::vector<std::uint16_t> result;
        for (auto _ : state) {
            if (zero_base) {
                benchmark::DoNotOptimize(hvk::getDiffs(pair.page.data(), PAGE, result, 0, {}, view));
            } else {
                benchmark::DoNotOptimize(
                    hvk::getDiffs(pair.base.data(), pair.page.data(), PAGE, result, 0, {}, view));
            }
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
    }

    // The peer over the same page and dirty ranges; it must write the list getDiffs writes.
    void runVector(benchmark::State &state, const PagePair &pair, hvk::DiffRange ranges = {})
    {
#if defined(__SSE2__)
        const hvk::DiffRangeView view(ranges);
        Spans dirty;
        for (std::size_t i = 0; i < view.size(); ++i) {
            dirty.emplace_back(view[i].first, view[i].second);
        }
        std::vector<std::uint16_t> runs;
        std::vector<std::uint16_t> expected;
        const bool ok = hvk::getDiffs(pair.base.data(), pair.page.data(), PAGE, expected, 0, {}, view);
        if (vectorDiffs(pair.base.data(), pair.page.data(), dirty, runs) != ok || (ok && runs != expected)) {
            state.SkipWithError("the peer's list differs from getDiffs");
            return;
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(vectorDiffs(pair.base.data(), pair.page.data(), dirty, runs));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
#else
        state.SkipWithError("no SSE2");
#endif
    }

    void BM_GetDiffsUnchanged(benchmark::State &state) { runDiffs(state, unchanged(), {}, false); }
    void BM_VectorDiffsUnchanged(benchmark::State &state) { runVector(state, unchanged()); }
    void BM_GetDiffsFew(benchmark::State &state) { runDiffs(state, fewChanges(), {}, false); }
    void BM_VectorDiffsFew(benchmark::State &state) { runVector(state, fewChanges()); }
    void BM_GetDiffsMany(benchmark::State &state) { runDiffs(state, manyChanges(), {}, false); }
    void BM_VectorDiffsMany(benchmark::State &state) { runVector(state, manyChanges()); }
    void BM_GetDiffsDense(benchmark::State &state) { runDiffs(state, denseChanges(), {}, false); }
    void BM_VectorDiffsDense(benchmark::State &state) { runVector(state, denseChanges()); }

    void BM_GetDiffsFewDirty(benchmark::State &state)
    {
        auto ranges = dirtyRanges();
        runDiffs(state, fewChanges(), hvk::DiffRangeView(ranges), false);
    }

    void BM_VectorDiffsFewDirty(benchmark::State &state) { runVector(state, fewChanges(), dirtyRanges()); }

    void BM_GetDiffsManyDirty(benchmark::State &state)
    {
        auto ranges = dirtyRanges();
        runDiffs(state, manyChanges(), hvk::DiffRangeView(ranges), false);
    }

    void BM_VectorDiffsManyDirty(benchmark::State &state) { runVector(state, manyChanges(), dirtyRanges()); }

    void BM_GetDiffsZeroBase(benchmark::State &state) { runDiffs(state, zeroBase(), {}, true); }
    void BM_VectorDiffsZeroBase(benchmark::State &state) { runVector(state, zeroBase()); }

    void BM_MemcmpUnchanged(benchmark::State &state)
    {
        const PagePair pair = unchanged();
        for (auto _ : state) {
            benchmark::DoNotOptimize(std::memcmp(pair.base.data(), pair.page.data(), PAGE));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE));
    }

}

BENCHMARK(BM_GetDiffsUnchanged);
BENCHMARK(BM_VectorDiffsUnchanged);
BENCHMARK(BM_MemcmpUnchanged);
BENCHMARK(BM_GetDiffsFew);
BENCHMARK(BM_VectorDiffsFew);
BENCHMARK(BM_GetDiffsMany);
BENCHMARK(BM_VectorDiffsMany);
BENCHMARK(BM_GetDiffsDense);
BENCHMARK(BM_VectorDiffsDense);
BENCHMARK(BM_GetDiffsFewDirty);
BENCHMARK(BM_VectorDiffsFewDirty);
BENCHMARK(BM_GetDiffsManyDirty);
BENCHMARK(BM_VectorDiffsManyDirty);
BENCHMARK(BM_GetDiffsZeroBase);
BENCHMARK(BM_VectorDiffsZeroBase);
