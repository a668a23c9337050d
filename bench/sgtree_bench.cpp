// The persistent scapegoat tree beside std::set: inserting, finding and erasing 10^5 and 10^6
// u64 keys in a random order. The tree is a b-index node tree in a real memspace (a PrefixImpl
// over the null storage, so pages stay in the page cache and nothing is written out), every
// hop a mapping through the page layer. Each run times the same work on a std::set and
// reports the ratio tree / std::set as the counter "vs_std_set".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>

#include "NullMemspace.hpp"

namespace
{

    constexpr std::uint64_t PAGE = 4096;

#pragma pack(push, 1)
    // A b-index node payload: the key, then a data-block address (0).
    struct Payload
    {
        std::uint64_t m_key;
        std::uint64_t m_block = 0;

        explicit Payload(std::uint64_t key) : m_key(key) {}
        std::uint64_t get_key() const { return m_key; }
    };
#pragma pack(pop)

    using tree_type = hvk::v_sgtree<hvk::o_sgtree_node_traits<Payload, std::less<>>::node>;
    using clock_type = std::chrono::steady_clock;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 34, std::uint64_t(1) << 40) {}
    };

    std::vector<std::uint64_t> shuffledKeys(std::uint64_t n, std::uint64_t seed)
    {
        std::vector<std::uint64_t> keys(n);
        std::iota(keys.begin(), keys.end(), std::uint64_t(1));
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
        return keys;
    }

    double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

    enum class Work
    {
        insert,
        find,
        erase
    };

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return seconds(clock_type::now() - start);
    }

    // One round of the work on a fresh tree and a fresh std::set; returns the two times.
    std::pair<double, double> runRound(Work work, const std::vector<std::uint64_t> &keys,
                                    const std::vector<std::uint64_t> &order)
    {
        Setup setup;
        tree_type tree(setup.m_memspace);
        std::set<std::uint64_t> set;
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                tree.insert_equal(key);
                set.insert(key);
            }
        }
        const auto comp = tree.getComparator();
        double tree_time = 0;
        double set_time = 0;
        switch (work) {
        case Work::insert:
            tree_time = timed([&] {
                for (const std::uint64_t key : keys) {
                    tree.insert_equal(key);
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
                const tree_type::node_ptr header = tree.header();
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(tree_type::algorithms::find(header, key, comp).getAddress());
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
                // as the b-index does: unlink, drop the mapping, free
                for (const std::uint64_t key : order) {
                    tree_type::node_ptr found = tree_type::algorithms::find(tree.header(), key, comp);
                    tree.unlink(found);
                    const hvk::Address address = found.getAddress();
                    found = tree_type::node_ptr();
                    setup.m_memspace.free(address);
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

    void BM_SgTreeVsStdSet(benchmark::State &state, Work work)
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
        state.counters["std_set_ns_per_key"] = set_total * 1e9 / static_cast<double>(state.iterations() * n);
        state.counters["vs_std_set"] = tree_total / set_total;
    }

    void registerAll()
    {
        const std::pair<const char *, Work> works[] = {
            {"BM_SgTreeInsert", Work::insert}, {"BM_SgTreeFind", Work::find}, {"BM_SgTreeErase", Work::erase}};
        for (const auto &[name, work] : works) {
            benchmark::RegisterBenchmark(name, BM_SgTreeVsStdSet, work)
                ->Arg(100000)
                ->Arg(1000000)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }

    const int c_registered = (registerAll(), 0);

}
