// The block vector of 9-byte list items beside std::vector, each run timing both: appending
// 10^6 items one by one, walking them with the read iterator, and reading them at random
// positions; and the bytes that 10^5 lists of 1 to 4 items take (head and block allocations)
// beside std::vectors holding the same items (the object and its heap capacity).
// Appends and random reads go through the vector's current block under its block lock; a
// random read almost always leaves it, and then maps another block (asking the allocator for
// its size), so it costs about a page-layer mapping. A walk maps one block per 256 items.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

#pragma pack(push, 1)
    struct ListItem
    {
        std::uint8_t m_kind;
        std::uint64_t m_value;
    };
#pragma pack(pop)

    using List = hvk::v_bvector<ListItem>;
    using hvk::bench::compare;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint64_t ITEMS = 1000000;
    constexpr std::uint64_t LISTS = 100000;
    constexpr std::size_t PROBES = 4096;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 34) {}
    };

    ListItem item(std::uint64_t i) { return ListItem{static_cast<std::uint8_t>(i & 7), i}; }

    void fill(List &list)
    {
        for (std::uint64_t i = 0; i < ITEMS; ++i) {
            list.setItem(i, item(i));
        }
    }

    std::vector<ListItem> plain()
    {
        std::vector<ListItem> items;
        for (std::uint64_t i = 0; i < ITEMS; ++i) {
            items.push_back(item(i));
        }
        return items;
    }

    void BM_BVectorAppend(benchmark::State &state)
    {
        Setup setup;
        compare(
            state, "std_vector", ITEMS,
            [&] {
                List list(setup.m_memspace);
                fill(list);
                benchmark::DoNotOptimize(list.size());
            },
            [] { benchmark::DoNotOptimize(plain().data()); });
    }
    BENCHMARK(BM_BVectorAppend)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_BVectorIterate(benchmark::State &state)
    {
        Setup setup;
        List list(setup.m_memspace);
        fill(list);
        const std::vector<ListItem> items = plain();
        compare(
            state, "std_vector", ITEMS,
            [&] {
                std::uint64_t sum = 0;
                for (auto it = list.begin(), end = list.end(); it != end; ++it) {
                    sum += (*it).m_value;
                }
                benchmark::DoNotOptimize(sum);
            },
            [&] {
                std::uint64_t sum = 0;
                for (const ListItem &x : items) {
                    sum += x.m_value;
                }
                benchmark::DoNotOptimize(sum);
            });
    }
    BENCHMARK(BM_BVectorIterate)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_BVectorRandomGet(benchmark::State &state)
    {
        Setup setup;
        List list(setup.m_memspace);
        fill(list);
        const std::vector<ListItem> items = plain();
        std::mt19937_64 rng(11);
        std::vector<std::uint64_t> probes;
        for (std::size_t i = 0; i < PROBES; ++i) {
            probes.push_back(rng() % ITEMS);
        }
        compare(
            state, "std_vector", PROBES,
            [&] {
                for (const std::uint64_t at : probes) {
                    benchmark::DoNotOptimize(list.getItem(at).m_value);
                }
            },
            [&] {
                for (const std::uint64_t at : probes) {
                    benchmark::DoNotOptimize(items[at].m_value);
                }
            });
    }
    BENCHMARK(BM_BVectorRandomGet)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

    // Counters: bytes_per_list (ours), std_vector_bytes_per_list, vs_std_vector_bytes.
    void BM_BVectorFootprintSmallLists(benchmark::State &state)
    {
        std::uint64_t ours = 0;
        std::uint64_t theirs = 0;
        for (auto _ : state) {
            Setup setup;
            const hvk::Allocator &allocator = setup.m_memspace.getAllocator();
            std::mt19937_64 rng(3);
            std::vector<std::vector<ListItem>> peers(LISTS);
            ours = 0;
            theirs = 0;
            for (auto &peer : peers) {
                List list(setup.m_memspace);
                const std::uint64_t count = rng() % 4 + 1;
                for (std::uint64_t i = 0; i < count; ++i) {
                    list.setItem(i, item(i));
                    peer.push_back(item(i));
                }
                ours += allocator.getAllocSize(list.getAddress());
                ours += allocator.getAllocSize(hvk::Address(list->getRoot()));
                theirs += sizeof(peer) + peer.capacity() * sizeof(ListItem);
            }
        }
        state.counters["bytes_per_list"] = static_cast<double>(ours) / LISTS;
        state.counters["std_vector_bytes_per_list"] = static_cast<double>(theirs) / LISTS;
        state.counters["vs_std_vector_bytes"] = static_cast<double>(ours) / static_cast<double>(theirs);
    }
    BENCHMARK(BM_BVectorFootprintSmallLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}
