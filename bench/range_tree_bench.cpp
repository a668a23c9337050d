// The range tree beside its standard-library peers, over 10^6 (i64 key, UniqueAddress) pairs with
// random keys and objects numbered in creation order, blocks of 262144 pairs as an index makes
// them: 10^6 builder inserts and a flush beside one v_bindex bulkInsert of the same pairs and
// beside std::multiset inserts; range(k, k + 10) through the plain range iterator (its first
// item, and the whole range) beside a std::multiset lower bound and walk; a sort of 10^5 objects
// of a tag beside std::sort of their pairs; the joinable range iterator of half the keys ANDed
// with a tag of 10^3 objects beside std::set_intersection with the range's sorted addresses (a
// tag is a b-index of addresses read through its leaf, as a posting list is). The tree lives in a real memspace (a PrefixImpl over the null storage). Each run
// builds its inputs untimed, times ours and the peers' work, and reports ns per item of each
// and the ratios ours / peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/RangeTreeBuilder.hpp>

#include "NullMemspace.hpp"

namespace
{

    using namespace hvk;
    using Key = std::int64_t;
    using Tree = RangeTree<Key>;
    using Item = BlockItemT<Key>;
    using Pair = std::pair<Key, std::uint64_t>;
    using Iterator = FT_Iterator<UniqueAddress>;
    using clock_type = std::chrono::steady_clock;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint32_t BLOCK = 262144;
    constexpr std::uint64_t N = 1000000;

    struct Setup : bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 33, std::uint64_t(1) << 40, 16, 1) {}
    };

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    // Object i + 1 under a random key of [0, n): keys repeat now and then.
    std::vector<Item> pairsOf(std::uint64_t n, std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<Item> items(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            items[i] = Item{static_cast<Key>(rng() % n), UniqueAddress::fromValue(i + 1)};
        }
        return items;
    }

    std::multiset<Pair> multisetOf(const std::vector<Item> &items)
    {
        std::multiset<Pair> set;
        for (const Item &item : items) {
            const UniqueAddress address = item.m_address;
            set.emplace(item.m_key, address.getValue());
        }
        return set;
    }

    // A tree of the pairs, flushed from a builder.
    struct Filled
    {
        Setup setup;
        std::vector<Item> items = pairsOf(N, 1);
        Tree tree{setup.m_memspace, BLOCK};

        Filled()
        {
            RangeTreeBuilder<Key> builder;
            for (const Item &item : items) {
                builder.insert(item);
            }
            builder.flush(tree);
        }

        mptr index() const { return mptr(tree.getMemspace(), tree.getAddress()); }
        SharedPtrWrapper<Key> holder() { return SharedPtrWrapper<Key>(std::shared_ptr<void>(), &tree); }
    };

    void report(benchmark::State &state, double ours, double peer, double items, const char *peer_name,
                const char *ratio_name)
    {
        state.counters["ns_per_op"] = ours * 1e9 / items;
        state.counters[peer_name] = peer * 1e9 / items;
        state.counters[ratio_name] = ours / peer;
    }

    void BM_RangeTreeInsert(benchmark::State &state)
    {
        double tree_time = 0, bindex_time = 0, set_time = 0;
        for (auto _ : state) {
            const std::vector<Item> items = pairsOf(N, 1);
            std::multiset<Pair> set;
            set_time += timed([&] {
                for (const Item &item : items) {
                    const UniqueAddress address = item.m_address;
                    set.emplace(item.m_key, address.getValue());
                }
            });
            {
                Setup setup;
                v_bindex<Item> index(setup.m_memspace);
                bindex_time += timed([&] { index.bulkInsert(items.begin(), items.end(), true); });
            }
            Setup setup;
            Tree tree(setup.m_memspace, BLOCK);
            const double t = timed([&] {
                RangeTreeBuilder<Key> builder;
                for (const Item &item : items) {
                    builder.insert(item);
                }
                builder.flush(tree);
            });
            tree_time += t;
            state.SetIterationTime(t);
            benchmark::DoNotOptimize(tree.size());
        }
        const double ops = static_cast<double>(N * state.iterations());
        report(state, tree_time, bindex_time, ops, "bindex_ns_per_op", "vs_bindex");
        state.counters["multiset_ns_per_op"] = set_time * 1e9 / ops;
        state.counters["vs_multiset"] = tree_time / set_time;
    }
    BENCHMARK(BM_RangeTreeInsert)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

    // range(k, k + 10) for random k: the first item alone, or the whole range.
    void rangeProbes(benchmark::State &state, bool whole)
    {
        Filled filled;
        const std::multiset<Pair> set = multisetOf(filled.items);
        std::mt19937_64 rng(2);
        std::vector<Key> probes(200);
        for (Key &k : probes) {
            k = static_cast<Key>(rng() % N);
        }
        const mptr index = filled.index();
        const SharedPtrWrapper<Key> holder = filled.holder();
        double ours = 0, peer = 0;
        std::uint64_t sum = 0, items = 0;
        for (auto _ : state) {
            peer += timed([&] {
                for (const Key k : probes) {
                    for (auto it = set.lower_bound(Pair{k, 0}); it != set.end() && it->first <= k + 10; ++it) {
                        sum += it->second;
                        ++items;
                        if (!whole) {
                            break;
                        }
                    }
                }
            });
            const double t = timed([&] {
                for (const Key k : probes) {
                    RT_RangeIterator<Key> it(FT_IteratorBase::nextUID(), index, holder, RT_Range<Key>{k, true, k + 10, true},
                                             false);
                    while (!it.isEnd()) {
                        std::uint64_t address = 0;
                        it.next(&address);
                        sum += address;
                        if (!whole) {
                            break;
                        }
                    }
                }
            });
            ours += t;
            state.SetIterationTime(t);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(items);
        report(state, ours, peer, static_cast<double>(probes.size() * state.iterations()), "multiset_ns_per_op",
               "vs_multiset");
    }

    void BM_RangeTreeRangeFirst(benchmark::State &state) { rangeProbes(state, false); }
    void BM_RangeTreeRangeWhole(benchmark::State &state) { rangeProbes(state, true); }
    BENCHMARK(BM_RangeTreeRangeFirst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_RangeTreeRangeWhole)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

    // About count objects at random, their addresses ascending.
    std::vector<UniqueAddress> sample(std::uint64_t count, std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<UniqueAddress> addresses;
        for (std::uint64_t i = 1; i <= N; ++i) {
            if (rng() % N < count) {
                addresses.push_back(UniqueAddress::fromValue(i));
            }
        }
        return addresses;
    }

    // A query's objects as a tag's posting list: a b-index of their addresses in the memspace,
    // read through its leaf.
    struct Tagged
    {
        using list_t = v_bindex<UniqueAddress, unsigned long long>;
        using leaf_t = FT_IndexIterator<list_t, UniqueAddress, std::uint64_t>;

        list_t list;

        Tagged(Memspace &memspace, const std::vector<UniqueAddress> &addresses) : list(memspace)
        {
            list.bulkInsert(addresses.begin(), addresses.end(), true);
        }

        std::unique_ptr<Iterator> leaf() const { return std::make_unique<leaf_t>(list_t(list), -1); }
    };

    void BM_RangeTreeSortFiltered(benchmark::State &state)
    {
        Filled filled;
        const std::vector<UniqueAddress> filter = sample(N / 10, 3);
        const Tagged tagged(filled.setup.m_memspace, filter);
        std::vector<Pair> pairs;
        for (const Item &item : filled.items) {
            const UniqueAddress address = item.m_address;
            if (std::binary_search(filter.begin(), filter.end(), address)) {
                pairs.emplace_back(item.m_key, address.getValue());
            }
        }
        double ours = 0, peer = 0;
        std::uint64_t sum = 0;
        for (auto _ : state) {
            std::vector<Pair> copy = pairs;
            peer += timed([&] { std::sort(copy.begin(), copy.end()); });
            sum += copy.front().second;
            const double t = timed([&] {
                RT_SortIterator<Key> sort(filled.index(), filled.holder(), tagged.leaf(), true, false);
                while (!sort.isEnd()) {
                    std::uint64_t address = 0;
                    sort.next(&address);
                    sum += address;
                }
            });
            ours += t;
            state.SetIterationTime(t);
        }
        benchmark::DoNotOptimize(sum);
        report(state, ours, peer, static_cast<double>(pairs.size() * state.iterations()), "std_sort_ns_per_op",
               "vs_std_sort");
    }
    BENCHMARK(BM_RangeTreeSortFiltered)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

    void BM_RangeTreeJoinTags(benchmark::State &state)
    {
        Filled filled;
        const RT_Range<Key> range{Key(N / 4), true, Key(3 * N / 4), true};
        std::vector<UniqueAddress> in_range;
        for (const Item &item : filled.items) {
            if (range.contains(item.m_key)) {
                in_range.push_back(item.m_address);
            }
        }
        std::sort(in_range.begin(), in_range.end());
        const std::vector<UniqueAddress> tags = sample(1000, 4);
        const Tagged tagged(filled.setup.m_memspace, tags);
        const RangeIteratorFactory<Key> factory(filled.index(), filled.holder(), range, false);
        double ours = 0, peer = 0;
        std::uint64_t sum = 0;
        for (auto _ : state) {
            std::vector<UniqueAddress> both;
            peer += timed([&] {
                std::set_intersection(in_range.begin(), in_range.end(), tags.begin(), tags.end(),
                                      std::back_inserter(both));
            });
            sum += both.size();
            const double t = timed([&] {
                FT_ANDIteratorFactory<UniqueAddress, false> join;
                join.add(factory.createFTIterator());
                join.add(tagged.leaf());
                auto query = join.release(-1);
                while (!query->isEnd()) {
                    UniqueAddress address;
                    query->next(&address);
                    sum += address.getValue();
                }
            });
            ours += t;
            state.SetIterationTime(t);
        }
        benchmark::DoNotOptimize(sum);
        report(state, ours, peer, static_cast<double>(tags.size() * state.iterations()), "set_intersection_ns_per_op",
               "vs_set_intersection");
    }
    BENCHMARK(BM_RangeTreeJoinTags)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}
