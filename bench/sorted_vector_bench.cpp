// The sorted-vector block full to the b-index's maximum (510 u64 items on 4096-byte pages):
// a lookup beside std::lower_bound over a std::vector of the same items, and an insert (the
// tail moved up one slot) followed by the erase of the item, beside the same pair on the
// std::vector and on a std::set. The block reads every probed item by a byte copy out of the
// mapped page and its handle checks the mapping once per call; optimised, the lookup is about
// as fast as std::lower_bound (an equal middle item ends the search early), the insert and
// erase cost about what the std::vector pair costs and about 1.5 times the std::set pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <core/collections/b_index/v_sorted_vector.hpp>

#include "NullMemspace.hpp"

namespace
{

    using Vector = hvk::v_sorted_vector<std::uint64_t>;

    constexpr std::uint64_t PAGE = 4096;
    const std::uint32_t FULL = Vector::Block::pageCapacity(PAGE);
    constexpr std::size_t KEYS = 4096;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 30) {}
    };

    // The even numbers 2, 4, ..., 2 * count.
    std::vector<std::uint64_t> evens(std::uint32_t count)
    {
        std::vector<std::uint64_t> items;
        for (std::uint32_t i = 1; i <= count; ++i) {
            items.push_back(2 * std::uint64_t(i));
        }
        return items;
    }

    // Stored keys (even) or new ones between them (odd), in random order.
    std::vector<std::uint64_t> keys(std::uint32_t count, bool stored)
    {
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> result;
        for (std::size_t i = 0; i < KEYS; ++i) {
            result.push_back(2 * (rng() % count + 1) - (stored ? 0 : 1));
        }
        return result;
    }

    void BM_SortedVectorFind(benchmark::State &state)
    {
        Setup setup;
        const auto items = evens(FULL);
        const Vector vector(setup.m_memspace, items.begin(), items.end(), FULL);
        const auto probes = keys(FULL, true);
        std::size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(vector.find(probes[i++ % KEYS]));
        }
    }
    BENCHMARK(BM_SortedVectorFind);

    void BM_StdVectorLowerBound(benchmark::State &state)
    {
        const auto items = evens(FULL);
        const auto probes = keys(FULL, true);
        std::size_t i = 0;
        for (auto _ : state) {
            const std::uint64_t key = probes[i++ % KEYS];
            const auto it = std::lower_bound(items.begin(), items.end(), key);
            benchmark::DoNotOptimize(it != items.end() && *it == key ? &*it : nullptr);
        }
    }
    BENCHMARK(BM_StdVectorLowerBound);

    // 509 items, so that each insert fills the block to its maximum and the erase makes room again.
    void BM_SortedVectorInsertErase(benchmark::State &state)
    {
        Setup setup;
        const auto items = evens(FULL - 1);
        Vector vector(setup.m_memspace, items.begin(), items.end(), FULL);
        const auto probes = keys(FULL - 1, false);
        std::size_t i = 0;
        for (auto _ : state) {
            vector.eraseItem(vector.insert(probes[i++ % KEYS], FULL));
        }
    }
    BENCHMARK(BM_SortedVectorInsertErase);

    void BM_StdVectorInsertErase(benchmark::State &state)
    {
        auto items = evens(FULL - 1);
        items.reserve(FULL);
        const auto probes = keys(FULL - 1, false);
        std::size_t i = 0;
        for (auto _ : state) {
            const std::uint64_t key = probes[i++ % KEYS];
            items.erase(items.insert(std::lower_bound(items.begin(), items.end(), key), key));
        }
    }
    BENCHMARK(BM_StdVectorInsertErase);

    void BM_StdSetInsertErase(benchmark::State &state)
    {
        const auto items = evens(FULL - 1);
        std::set<std::uint64_t> set(items.begin(), items.end());
        const auto probes = keys(FULL - 1, false);
        std::size_t i = 0;
        for (auto _ : state) {
            set.erase(set.insert(probes[i++ % KEYS]).first);
        }
    }
    BENCHMARK(BM_StdSetInsertErase);

}
