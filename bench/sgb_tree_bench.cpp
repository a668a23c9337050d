// The sorted-group tree beside std::multiset: inserting, finding and erasing 10^5 and 10^6
// 8-byte items in a random order. The tree lives in a real memspace (a PrefixImpl over the null
// storage, pages kept in the page cache) with page nodes handed out by a page counter, as the
// meta pages are; each search maps one node per level and scans one node. Each run times the
// same work on a std::multiset and reports the ratio tree / multiset as "vs_std_multiset".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <core/memory/AlgoAllocator.hpp>

#include "NullMemspace.hpp"

namespace
{

    constexpr std::uint64_t PAGE = 4096;

#pragma pack(push, 1)
    struct Item
    {
        std::uint64_t m_key;

        Item(std::uint64_t key = 0) : m_key(key) {}

        struct CompT
        {
            bool operator()(const Item &a, const Item &b) const { return a.m_key < b.m_key; }
            bool operator()(const Item &a, std::uint64_t b) const { return a.m_key < b; }
            bool operator()(std::uint64_t a, const Item &b) const { return a < b.m_key; }
        };
        struct EqualT
        {
            bool operator()(const Item &a, std::uint64_t b) const { return a.m_key == b; }
        };
    };
#pragma pack(pop)

    using Tree = hvk::SGB_Tree<hvk::sgb_types<Item, Item::CompT, Item::EqualT>>;
    using clock_type = std::chrono::steady_clock;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup()
            : NullMemspace(PAGE, std::uint64_t(1) << 34, [](const std::shared_ptr<hvk::Prefix> &) {
                  return std::make_shared<hvk::AlgoAllocator>(
                      [](std::uint32_t i) { return hvk::Address((std::uint64_t(i) + 1) * PAGE); },
                      [](hvk::Address a) { return static_cast<std::uint32_t>(a / PAGE - 1); }, PAGE);
              })
        {
        }
    };

    std::vector<std::uint64_t> shuffledKeys(std::uint64_t n, std::uint64_t seed)
    {
        std::vector<std::uint64_t> keys(n);
        std::iota(keys.begin(), keys.end(), std::uint64_t(1));
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
        return keys;
    }

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    enum class Work
    {
        insert,
        find,
        erase
    };

    std::pair<double, double> runRound(Work work, const std::vector<std::uint64_t> &keys,
                                       const std::vector<std::uint64_t> &order)
    {
        Setup setup;
        Tree tree(setup.m_memspace, PAGE);
        std::multiset<std::uint64_t> set;
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                tree.emplace(key);
                set.insert(key);
            }
        }
        double tree_time = 0;
        double set_time = 0;
        switch (work) {
        case Work::insert:
            tree_time = timed([&] {
                for (const std::uint64_t key : keys) {
                    tree.emplace(key);
                }
            });
            set_time = timed([&] {
                for (const std::uint64_t key : keys) {
                    set.insert(key);
                }
            });
            break;
        case Work::find:
            tree_time = timed([&] {
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(tree.find_equal(key).m_item);
                }
            });
            set_time = timed([&] {
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(set.find(key));
                }
            });
            break;
        case Work::erase:
            tree_time = timed([&] {
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(tree.erase_equal(key).first);
                }
            });
            set_time = timed([&] {
                for (const std::uint64_t key : order) {
                    set.erase(set.find(key));
                }
            });
            break;
        }
        return {tree_time, set_time};
    }

    void BM_SgbTreeVsStdMultiset(benchmark::State &state, Work work)
    {
        const auto n = static_cast<std::uint64_t>(state.range(0));
        const std::vector<std::uint64_t> keys = shuffledKeys(n, 1);
        const std::vector<std::uint64_t> order = shuffledKeys(n, 2);
        double tree_total = 0;
        double set_total = 0;
        for (auto _ : state) {
            const auto [tree_time, set_time] = runRound(work, keys, order);
            state.SetIterationTime(tree_time);
            tree_total += tree_time;
            set_total += set_time;
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        state.counters["std_multiset_ns_per_item"] = set_total * 1e9 / static_cast<double>(state.iterations() * n);
        state.counters["vs_std_multiset"] = tree_total / set_total;
    }

    void registerAll()
    {
        const std::pair<const char *, Work> works[] = {
            {"BM_SgbTreeInsert", Work::insert}, {"BM_SgbTreeFind", Work::find}, {"BM_SgbTreeErase", Work::erase}};
        for (const auto &[name, work] : works) {
            benchmark::RegisterBenchmark(name, BM_SgbTreeVsStdMultiset, work)
                ->Arg(100000)
                ->Arg(1000000)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }

    const int c_registered = (registerAll(), 0);

}
