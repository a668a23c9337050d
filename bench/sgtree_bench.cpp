// The persistent scapegoat tree beside std::set: inserting, finding and erasing 10^5 and 10^6
// u64 keys in a random order. The tree is a b-index node tree in a real memspace (a PrefixImpl
// over the null storage, so pages stay in the page cache and nothing is written out), every
// hop a mapping through the page layer. Each run times the same work on a std::set built on
// its own over the same keys in the same order, and reports both figures per key and the
// ratio tree / std::set as the counter "vs_std_set"; a find also reports the time per node
// visited ("ns_per_hop").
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

    // The nodes a find visits on its way down, averaged over every 16th key of the order.
    double averageHops(const tree_type &tree, const std::vector<std::uint64_t> &order)
    {
        using traits = tree_type::node_traits;
        const auto comp = tree.getComparator();
        const tree_type::node_ptr header = tree.header();
        std::uint64_t hops = 0;
        std::uint64_t finds = 0;
        for (std::size_t i = 0; i < order.size(); i += 16, ++finds) {
            for (tree_type::node_ptr x = traits::get_parent(header); !x.isNull(); ++hops) {
                x = comp(x, order[i]) ? traits::get_right(x) : traits::get_left(x);
            }
        }
        return static_cast<double>(hops) / static_cast<double>(finds);
    }

    // The work on a fresh tree, the tree built first (untimed) unless the work is the
    // insertion; hops, when given, receives the average nodes visited per find.
    double treeRound(Work work, const std::vector<std::uint64_t> &keys, const std::vector<std::uint64_t> &order,
                     double *hops)
    {
        Setup setup;
        tree_type tree(setup.m_memspace);
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                tree.insert_equal(key);
            }
        }
        const auto comp = tree.getComparator();
        double time = 0;
        switch (work) {
        case Work::insert:
            time = timed([&] {
                for (const std::uint64_t key : keys) {
                    tree.insert_equal(key);
                }
            });
            break;
        case Work::find:
            time = timed([&] {
                const tree_type::node_ptr header = tree.header();
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(tree_type::algorithms::find(header, key, comp).getAddress());
                }
            });
            if (hops) {
                *hops = averageHops(tree, order);
            }
            break;
        case Work::erase:
            time = timed([&] {
                // as the b-index does: unlink, drop the mapping, free
                for (const std::uint64_t key : order) {
                    tree_type::node_ptr found = tree_type::algorithms::find(tree.header(), key, comp);
                    tree.unlink(found);
                    const hvk::Address address = found.getAddress();
                    found = tree_type::node_ptr();
                    setup.m_memspace.free(address);
                }
            });
            break;
        }
        return time;
    }

    // The same work on a std::set of its own, built (untimed unless inserting) over the same
    // keys in the same order, with nothing else allocated in between.
    double setRound(Work work, const std::vector<std::uint64_t> &keys, const std::vector<std::uint64_t> &order)
    {
        std::set<std::uint64_t> set;
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                set.insert(key);
            }
        }
        switch (work) {
        case Work::insert:
            return timed([&] {
                for (const std::uint64_t key : keys) {
                    set.insert(key);
                }
            });
        case Work::find:
            return timed([&] {
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(set.find(key));
                }
            });
        case Work::erase:
            return timed([&] {
                for (const std::uint64_t key : order) {
                    set.erase(set.find(key));
                }
            });
        }
        return 0;
    }

    void BM_SgTreeVsStdSet(benchmark::State &state, Work work)
    {
        const auto n = static_cast<std::uint64_t>(state.range(0));
        const std::vector<std::uint64_t> keys = shuffledKeys(n, 1);
        const std::vector<std::uint64_t> order = shuffledKeys(n, 2);
        double tree_total = 0;
        double set_total = 0;
        double hops = 0;
        for (auto _ : state) {
            const double set_time = setRound(work, keys, order);
            const double tree_time = treeRound(work, keys, order, &hops);
            state.SetIterationTime(tree_time);
            tree_total += tree_time;
            set_total += set_time;
        }
        const auto per_key = [&](double total) {
            return total * 1e9 / static_cast<double>(state.iterations() * n);
        };
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        state.counters["tree_ns_per_key"] = per_key(tree_total);
        state.counters["std_set_ns_per_key"] = per_key(set_total);
        state.counters["vs_std_set"] = tree_total / set_total;
        if (work == Work::find) {
            state.counters["ns_per_hop"] = per_key(tree_total) / hops;
        }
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
