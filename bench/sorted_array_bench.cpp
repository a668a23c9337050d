// A run of ascending joins over a sorted array (the joinable array iterator, each join searching
// from the current item on) beside the same run done with std::lower_bound from the start each
// time and from the current position. The argument is the gap, in items, between consecutive
// keys; read the ratios per gap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <core/collections/vector/joinable_const_iterator.hpp>

namespace
{

    constexpr std::size_t c_count = 1 << 16;

    // Odd values 1, 3, 5, ...: every key below is even, so no join lands on an equal item.
    std::vector<std::uint64_t> sortedItems()
    {
        std::vector<std::uint64_t> items(c_count);
        for (std::size_t i = 0; i < c_count; ++i) {
            items[i] = 2 * i + 1;
        }
        return items;
    }

    // Ascending keys, gap items apart, each just below an item.
    std::vector<std::uint64_t> ascendingKeys(std::size_t gap)
    {
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < c_count; i += gap) {
            keys.push_back(2 * i);
        }
        return keys;
    }

    void BM_JoinableIteratorJoin(benchmark::State &state)
    {
        const auto items = sortedItems();
        const auto keys = ascendingKeys(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state) {
            hvk::joinable_const_iterator<std::uint64_t> it(items.data(), items.data() + items.size(), 1);
            std::uint64_t sum = 0;
            for (const std::uint64_t key : keys) {
                if (!it.join(key, 1)) {
                    break;
                }
                sum += *it;
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
    }
    BENCHMARK(BM_JoinableIteratorJoin)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

    void BM_LowerBoundFromStart(benchmark::State &state)
    {
        const auto items = sortedItems();
        const auto keys = ascendingKeys(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state) {
            std::uint64_t sum = 0;
            for (const std::uint64_t key : keys) {
                const auto found = std::lower_bound(items.begin(), items.end(), key);
                if (found == items.end()) {
                    break;
                }
                sum += *found;
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
    }
    BENCHMARK(BM_LowerBoundFromStart)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

    void BM_LowerBoundFromCurrent(benchmark::State &state)
    {
        const auto items = sortedItems();
        const auto keys = ascendingKeys(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state) {
            std::uint64_t sum = 0;
            auto current = items.begin();
            for (const std::uint64_t key : keys) {
                current = std::lower_bound(current, items.end(), key);
                if (current == items.end()) {
                    break;
                }
                sum += *current;
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
    }
    BENCHMARK(BM_LowerBoundFromCurrent)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

}
