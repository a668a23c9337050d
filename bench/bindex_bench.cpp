// The b-index beside std::multimap and the persistent scapegoat tree (a b-index node tree holding
// one key per node), on the same 10^5 u64 keys: random and ascending inserts, finds that hit and
// miss, the erase of 10% of the keys, range reads (a lower bound and 100 steps), a full walk,
// one bulk insert beside a range insert, and a join of 100 sorted keys (one joinable iterator
// moving forward) beside a lower bound per key. The b-index lives in a real memspace (a
// PrefixImpl over the null storage), each node and block a mapping through the page layer.
// Each run times the same work on all three, the std::multimap's first, and reports ns per key
// of each, and the ratios b-index / std::multimap ("vs_multimap") and b-index / tree
// ("vs_sgtree").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>

#include "NullMemspace.hpp"

namespace
{

    // Nine workloads take one path: registerAll binds a Work value to BM_BIndex, which calls
    // runRound once per iteration and sums the seconds it returns. runRound builds a fresh Round,
    // prepares the stored keys or inputs untimed, then times the three structures one after
    // another on identical keys. The b-index and the tree share one memspace, while the map uses
    // the process heap. The b-index's seconds alone become the iteration time the library reports;
    // the peers appear as counters.
    constexpr std::uint64_t PAGE = 4096;

    using Index = hvk::v_bindex<std::uint64_t>;
    // The peer tree: a b-index node tree, one key per node and no blocks.
    using Tree = Index::tree_type;
    using Map = std::multimap<std::uint64_t, std::uint64_t>;
    using clock_type = std::chrono::steady_clock;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 33, std::uint64_t(1) << 40) {}
    };

    enum class Work
    {
        random_insert,
        ascending_insert,
        find_hit,
        find_miss,
        erase,
        range,
        walk,
        bulk_insert,
        join
    };

    // Even keys 2 .. 2n, shuffled (or not); misses are the odd numbers between them.
    std::vector<std::uint64_t> keysOf(std::uint64_t n, bool shuffled, std::uint64_t seed)
    {
        std::vector<std::uint64_t> keys(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            keys[i] = 2 * (i + 1);
        }
        if (shuffled) {
            // A fixed seed gives the same order in every round, so repeated rounds do identical
            // work.
            std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
        }
        return keys;
    }

    // Returns the wall-clock seconds of one call. Callers pass a whole loop, so the two clock
    // reads are spread over thousands of keys.
    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    // Seconds per structure, plus the one operation count that divides all three.
    struct Times
    {
        double index = 0;
        double map = 0;
        double tree = 0;
        std::uint64_t ops = 0;
    };

    struct Round
    {
        // Declared first because the index and the tree are constructed from its memspace; members
        // are destroyed in reverse order, so it also outlives them.
        Setup setup;
        Index index{setup.m_memspace};
        Tree tree{setup.m_memspace};
        Map map;

        // Each structure built on its own, so that none is laid out interleaved with another,
        // the std::multimap first, before the others' pages and records fill the heap.
        void fill(const std::vector<std::uint64_t> &keys)
        {
            for (const std::uint64_t key : keys) {
                map.emplace(key, key);
            }
            for (const std::uint64_t key : keys) {
                index.insert(key);
            }
            for (const std::uint64_t key : keys) {
                tree.insert_equal(key);
            }
        }

        // When all stored keys are smaller than the key, the result is the tree's header, so
        // callers compare with end() before reading a key.
        Tree::node_ptr treeLowerBound(std::uint64_t key) const
        {
            return Tree::algorithms::lower_bound(tree, key, tree.getComparator());
        }
    };

    Times runRound(Work work, std::uint64_t n)
    {
        Round r;
        const auto shuffled = keysOf(n, true, 1);
        // The same key set as shuffled, in another order. Lookups therefore do not follow
        // insertion order, which would favour nodes allocated one after another.
        const auto probes = keysOf(n, true, 2);
        Times t;
        t.ops = n;
        // The insert workloads start from empty structures and time the map first; the others call
        // fill beforehand, untimed, and time the b-index first.
        switch (work) {
        case Work::random_insert:
        case Work::ascending_insert: {
            const auto keys = work == Work::random_insert ? shuffled : keysOf(n, false, 0);
            t.map = timed([&] {
                for (const std::uint64_t key : keys) {
                    r.map.emplace(key, key);
                }
            });
            t.index = timed([&] {
                for (const std::uint64_t key : keys) {
                    r.index.insert(key);
                }
            });
            t.tree = timed([&] {
                for (const std::uint64_t key : keys) {
                    r.tree.insert_equal(key);
                }
            });
            break;
        }
        case Work::find_hit:
        case Work::find_miss: {
            r.fill(shuffled);
            // Stored keys are even and start at 2, so subtracting 1 gives an absent odd number and
            // cannot wrap below zero: 2 becomes 1, 200000 becomes 199999.
            const std::uint64_t shift = work == Work::find_miss ? 1 : 0;
            std::uint64_t found = 0;
            t.index = timed([&] {
                for (const std::uint64_t key : probes) {
                    found += r.index.find(key - shift) == r.index.end() ? 0 : 1;
                }
            });
            t.tree = timed([&] {
                const auto header = r.tree.header();
                for (const std::uint64_t key : probes) {
                    // A failed search yields the header, so an address different from the header's
                    // counts as found.
                    found += Tree::algorithms::find(header, key - shift, r.tree.getComparator()).getAddress() !=
                                     header.getAddress()
                                 ? 1
                                 : 0;
                }
            });
            t.map = timed([&] {
                for (const std::uint64_t key : probes) {
                    found += r.map.find(key - shift) == r.map.end() ? 0 : 1;
                }
            });
            benchmark::DoNotOptimize(found);
            break;
        }
        case Work::erase: {
            r.fill(shuffled);
            // The probes hold no duplicates and are all stored, so each find below succeeds and
            // its result can be erased without a check. With n = 100000 this takes 10000 keys; n
            // must be at least 10, or the later division by ops has a zero divisor.
            const std::vector<std::uint64_t> gone(probes.begin(), probes.begin() + n / 10);
            t.ops = gone.size();
            t.index = timed([&] {
                for (const std::uint64_t key : gone) {
                    auto it = r.index.find(key);
                    r.index.erase(it);
                }
            });
            t.tree = timed([&] {
                for (const std::uint64_t key : gone) {
                    Tree::node_ptr node = Tree::algorithms::find(r.tree, key, r.tree.getComparator());
                    r.tree.unlink(node);
                    // Unlinking takes the node out of the tree but leaves its storage allocated.
                    // The address is copied first, then the node pointer is dropped, so that it no
                    // longer refers to the node when the memory is freed.
                    const hvk::Address address = node.getAddress();
                    node = Tree::node_ptr();
                    r.setup.m_memspace.free(address);
                }
            });
            t.map = timed([&] {
                for (const std::uint64_t key : gone) {
                    r.map.erase(r.map.find(key));
                }
            });
            break;
        }
        case Work::range: {
            r.fill(shuffled);
            const std::vector<std::uint64_t> starts(probes.begin(), probes.begin() + n / 100);
            // Counts ranges, not keys read: with n = 100000 there are 1000 starts, and the
            // reported time per key is the cost of one lower bound plus up to 100 steps.
            t.ops = starts.size();
            std::uint64_t sum = 0;
            t.index = timed([&] {
                auto it = r.index.beginJoin(1);
                for (const std::uint64_t key : starts) {
                    // The starts are shuffled, so the next one may lie behind the current
                    // position; the reset lets the one iterator be reused for it.
                    it.reset();
                    if (it.join(key, 1)) {
                        // A start near the top runs out early: from 199990, with 200000 the
                        // largest key, the loop reads 6 keys.
                        for (int i = 0; i < 100 && !it.isEnd(); ++i, ++it) {
                            sum += *it;
                        }
                    }
                }
            });
            t.tree = timed([&] {
                for (const std::uint64_t key : starts) {
                    Tree::iterator it(r.treeLowerBound(key));
                    for (int i = 0; i < 100 && it != r.tree.end(); ++i, ++it) {
                        sum += it->m_data.get_key();
                    }
                }
            });
            t.map = timed([&] {
                for (const std::uint64_t key : starts) {
                    auto it = r.map.lower_bound(key);
                    for (int i = 0; i < 100 && it != r.map.end(); ++i, ++it) {
                        sum += it->first;
                    }
                }
            });
            benchmark::DoNotOptimize(sum);
            break;
        }
        case Work::walk: {
            r.fill(shuffled);
            std::uint64_t sum = 0;
            t.index = timed([&] {
                // The end iterator is made once, so the loop condition does not pay for building
                // it at each step.
                for (auto it = r.index.begin(), end = r.index.end(); it != end; ++it) {
                    sum += *it;
                }
            });
            t.tree = timed([&] {
                for (auto it = r.tree.begin(), end = r.tree.end(); it != end; ++it) {
                    sum += it->m_data.get_key();
                }
            });
            t.map = timed([&] {
                for (const auto &[key, value] : r.map) {
                    sum += key;
                }
            });
            benchmark::DoNotOptimize(sum);
            break;
        }
        case Work::bulk_insert: {
            // The map's range insert needs key and value pairs. Building them here keeps that cost
            // out of its time; the b-index takes the keys directly.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
            for (const std::uint64_t key : shuffled) {
                pairs.emplace_back(key, key);
            }
            t.map = timed([&] { r.map.insert(pairs.begin(), pairs.end()); });
            t.index = timed([&] { r.index.bulkInsert(shuffled.begin(), shuffled.end(), false); });
            t.tree = timed([&] {
                for (const std::uint64_t key : shuffled) {
                    r.tree.insert_equal(key);
                }
            });
            break;
        }
        case Work::join: {
            r.fill(shuffled);
            // 100 sorted keys at a time, half of them stored
            std::vector<std::vector<std::uint64_t>> batches;
            std::mt19937_64 rng(3);
            for (int b = 0; b < 100; ++b) {
                std::vector<std::uint64_t> batch(100);
                for (auto &key : batch) {
                    // Gives 1 to 2n, odd and even alike, so about half are stored. None exceeds
                    // the largest stored key, 2n, so a lower bound always exists. A batch may
                    // repeat a key.
                    key = rng() % (2 * n) + 1;
                }
                // The joinable iterator moves forward through a batch, so the keys must ascend.
                std::sort(batch.begin(), batch.end());
                batches.push_back(std::move(batch));
            }
            t.ops = 100 * 100;
            std::uint64_t hits = 0;
            t.index = timed([&] {
                for (const auto &batch : batches) {
                    // A new iterator per batch, because the next batch starts again from low keys.
                    auto it = r.index.beginJoin(1);
                    for (const std::uint64_t key : batch) {
                        // Keys ascend within a batch, so once nothing is left at or above one key,
                        // the rest would fail too.
                        if (!it.join(key, 1)) {
                            break;
                        }
                        // A join lands on the first key at or above the one asked for: 7 lands on
                        // 8 and is no hit, 8 lands on 8 and is one.
                        hits += *it == key ? 1 : 0;
                    }
                }
            });
            t.tree = timed([&] {
                const auto header = r.tree.header();
                for (const auto &batch : batches) {
                    for (const std::uint64_t key : batch) {
                        const auto node = Tree::algorithms::lower_bound(header, key, r.tree.getComparator());
                        // The header test comes first, so the key is read from a real node and not
                        // from the header.
                        hits += !hvk::same_node(node, header) && node->m_data.get_key() == key ? 1 : 0;
                    }
                }
            });
            t.map = timed([&] {
                for (const auto &batch : batches) {
                    for (const std::uint64_t key : batch) {
                        const auto it = r.map.lower_bound(key);
                        hits += it != r.map.end() && it->first == key ? 1 : 0;
                    }
                }
            });
            benchmark::DoNotOptimize(hits);
            break;
        }
        }
        return t;
    }

    void BM_BIndex(benchmark::State &state, Work work)
    {
        const auto n = static_cast<std::uint64_t>(state.range(0));
        Times total;
        for (auto _ : state) {
            const Times t = runRound(work, n);
            // Manual time keeps the fill, the input preparation and both peers out of the reported
            // iteration time.
            state.SetIterationTime(t.index);
            total.index += t.index;
            total.map += t.map;
            total.tree += t.tree;
            total.ops += t.ops;
        }
        const double ops = static_cast<double>(total.ops);
        state.SetItemsProcessed(static_cast<std::int64_t>(total.ops));
        // Seconds to nanoseconds per operation: 0.02 s over 100000 keys is 200 ns.
        state.counters["bindex_ns_per_key"] = total.index * 1e9 / ops;
        state.counters["multimap_ns_per_key"] = total.map * 1e9 / ops;
        state.counters["sgtree_ns_per_key"] = total.tree * 1e9 / ops;
        // Both sides cover the same operations, so the count cancels out; a ratio below 1 means
        // the b-index was faster.
        state.counters["vs_multimap"] = total.index / total.map;
        state.counters["vs_sgtree"] = total.index / total.tree;
    }

    void registerAll()
    {
        const std::pair<const char *, Work> works[] = {
            {"BM_BIndexRandomInsert", Work::random_insert},
            {"BM_BIndexAscendingInsert", Work::ascending_insert},
            {"BM_BIndexFindHit", Work::find_hit},
            {"BM_BIndexFindMiss", Work::find_miss},
            {"BM_BIndexErase10Percent", Work::erase},
            {"BM_BIndexRange100", Work::range},
            {"BM_BIndexWalk", Work::walk},
            {"BM_BIndexBulkInsert", Work::bulk_insert},
            {"BM_BIndexJoin100", Work::join},
        };
        for (const auto &[name, work] : works) {
            benchmark::RegisterBenchmark(name, BM_BIndex, work)
                ->Arg(100000)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }

    // Initializing this constant runs the registration before main starts. The comma operator
    // drops the void result and leaves 0 as the value.
    const int c_registered = (registerAll(), 0);

}
