// The query iterators over fixed-key leaves of sorted UniqueAddress lists, each beside its
// standard-library peer over std::vectors of the same keys: the leapfrog AND beside
// std::set_intersection, the ORX and OR unions of 50 lists beside a balanced tree of
// std::set_union (std::merge for OR) passes, the AND-NOT with 10 exclusions beside repeated
// std::set_difference, and the signature of a 20-node tree beside one SHA-256 of the tree's
// serialised bytes. Trees walk descending through next, as queries do. Each run builds its
// inputs untimed, times our work and the peer's, and reports the peer's time per iteration
// ("peer_us") and the ratio ours / peer ("vs_peer").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_ANDNOTIterator.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/serialization/Serializable.hpp>

namespace
{

    using hvk::UniqueAddress;
    using Keys = std::vector<UniqueAddress>;
    using Iterator = hvk::FT_Iterator<UniqueAddress>;
    using Fixed = hvk::FT_FixedKeyIterator<UniqueAddress>;
    using clock_type = std::chrono::steady_clock;

    // About count sorted distinct addresses out of the first range addresses.
    Keys sortedKeys(std::uint64_t count, std::uint64_t range, std::uint64_t seed)
    {
        // A fixed seed makes the keys the same on every run, as the output of mt19937_64 is laid
        // down by the standard.
        std::mt19937_64 rng(seed);
        Keys keys;
        // An eighth of headroom, 112,500 for a count of 100,000, because the number of keys kept
        // varies around count.
        keys.reserve(count + count / 8);
        for (std::uint64_t address = 1; address <= range; ++address) {
            // Keeps each address with a chance of count in range: 2000 out of 50,000 is one
            // address in 25. Walking the addresses upwards gives sorted, distinct keys, which the
            // std set algorithms require of their input.
            if (rng() % range < count) {
                keys.emplace_back(hvk::Address(address), 1);
            }
        }
        return keys;
    }

    std::unique_ptr<Iterator> leaf(const Keys &keys)
    {
        return std::make_unique<Fixed>(keys.data(), keys.data() + keys.size(), -1, true);
    }

    // Returns seconds. The steady clock does not jump when the system time is set.
    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    // Every key of the tree through next, into out.
    void drain(Iterator &tree, Keys &out)
    {
        // The capacity survives the clear, so later iterations append into memory that out already
        // has.
        out.clear();
        while (!tree.isEnd()) {
            UniqueAddress key;
            tree.next(&key);
            out.push_back(key);
        }
    }

    // Times ours (build untimed, then run) against peer for each iteration.
    void compare(benchmark::State &state, const std::function<std::unique_ptr<Iterator>()> &build,
                 const std::function<std::size_t()> &peer)
    {
        Keys out;
        double ours_total = 0;
        double peer_total = 0;
        std::size_t results = 0;
        for (auto _ : state) {
            // Draining uses a tree up, so each iteration needs a new one. It is built before the
            // timer starts and destroyed after it stops.
            const auto tree = build();
            const double ours = timed([&] { drain(*tree, out); });
            std::size_t peer_results = 0;
            peer_total += timed([&] { peer_results = peer(); });
            // Compares the number of results only, not the keys: ours come out descending while
            // the peer's are ascending.
            if (peer_results != out.size()) {
                state.SkipWithError("results differ from the peer's");
                return;
            }
            // With UseManualTime this alone is the benchmark's reported time; the peer's goes into
            // the counters below.
            state.SetIterationTime(ours);
            ours_total += ours;
            results = out.size();
        }
        state.counters["results"] = static_cast<double>(results);
        // Seconds over all iterations turned into microseconds for one: 0.01 s over 20 iterations
        // is 500.
        state.counters["peer_us"] = peer_total * 1e6 / static_cast<double>(state.iterations());
        // A ratio of the totals, so long iterations weigh more than short ones. Below 1 means ours
        // is faster.
        state.counters["vs_peer"] = ours_total / peer_total;
    }

    void BM_AND(benchmark::State &state)
    {
        const auto small_count = static_cast<std::uint64_t>(state.range(0));
        const auto large_count = static_cast<std::uint64_t>(state.range(1));
        // Twice the large count, so an address has an even chance of being in large. About 50 of
        // 100 small keys match in the first case and about 50,000 of 100,000 in the second.
        const std::uint64_t range = 2 * large_count;
        // The seeds have to differ: with the same draws every key of the smaller list would also
        // be in the larger one.
        const Keys small = sortedKeys(small_count, range, 1);
        const Keys large = sortedKeys(large_count, range, 2);
        Keys out;
        out.reserve(small.size());
        compare(
            state,
            [&] { return std::make_unique<hvk::FT_JoinANDIterator<UniqueAddress, true>>(leaf(small), leaf(large), -1); },
            [&] {
                out.clear();
                std::set_intersection(small.begin(), small.end(), large.begin(), large.end(), std::back_inserter(out));
                return out.size();
            });
    }
    BENCHMARK(BM_AND)->Args({100, 1'000'000})->Args({100'000, 100'000})->UseManualTime()->Iterations(20)->Unit(
        benchmark::kMicrosecond);

    // 50 lists of 2000 keys out of 50000 addresses.
    std::vector<Keys> unionLists()
    {
        std::vector<Keys> lists;
        for (std::uint64_t i = 0; i < 50; ++i) {
            lists.push_back(sortedKeys(2000, 50'000, 100 + i));
        }
        return lists;
    }

    // A balanced tree of pairwise passes of step (set_union or merge) over the lists.
    template <typename Step> std::size_t balancedMerge(std::vector<Keys> level, Step step)
    {
        // Each pass about halves the number of lists: 50, 25, 13, 7, 4, 2, 1, so six passes for
        // the union benchmark.
        while (level.size() > 1) {
            std::vector<Keys> next;
            for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
                Keys merged;
                // The sum of both sizes is the most that either a union or a merge can produce, so
                // the output does not reallocate.
                merged.reserve(level[i].size() + level[i + 1].size());
                step(level[i], level[i + 1], std::back_inserter(merged));
                next.push_back(std::move(merged));
            }
            // A list without a partner moves up unmerged, as the 25th does in the second pass.
            if (level.size() % 2 == 1) {
                next.push_back(std::move(level.back()));
            }
            level = std::move(next);
        }
        return level.empty() ? 0 : level.front().size();
    }

    void BM_Union(benchmark::State &state)
    {
        // Selects the iterator's mode and the matching peer together. set_union keeps one copy of
        // a key found in several lists and merge keeps them all, so about 43,500 results are
        // expected for orx and about 100,000 without it.
        const bool orx = state.range(0) != 0;
        const std::vector<Keys> lists = unionLists();
        compare(
            state,
            [&] {
                hvk::FT_JoinORXIterator<UniqueAddress>::list_t children;
                for (const Keys &keys : lists) {
                    children.push_back(leaf(keys));
                }
                return std::make_unique<hvk::FT_JoinORXIterator<UniqueAddress>>(std::move(children), -1, orx);
            },
            [&] {
                if (orx) {
                    return balancedMerge(lists, [](const Keys &a, const Keys &b, auto out) {
                        std::set_union(a.begin(), a.end(), b.begin(), b.end(), out);
                    });
                }
                return balancedMerge(lists, [](const Keys &a, const Keys &b, auto out) {
                    std::merge(a.begin(), a.end(), b.begin(), b.end(), out);
                });
            });
    }
    BENCHMARK(BM_Union)->ArgName("orx")->Arg(1)->Arg(0)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

    // A base of 10^5 keys minus 10 lists of 10^4 keys, out of 2 * 10^5 addresses.
    void BM_ANDNOT(benchmark::State &state)
    {
        // About half of all addresses. Each exclusion list then removes about one key in 20, so
        // after ten of them some 60,000 are left.
        const Keys base = sortedKeys(100'000, 200'000, 7);
        std::vector<Keys> excluded;
        for (std::uint64_t i = 0; i < 10; ++i) {
            excluded.push_back(sortedKeys(10'000, 200'000, 200 + i));
        }
        Keys left;
        Keys right;
        left.reserve(base.size());
        right.reserve(base.size());
        compare(
            state,
            [&] {
                hvk::FT_ANDNOTIterator<UniqueAddress>::inner_t inner;
                // The base goes in first; the lists after it are the ones subtracted, in the same
                // roles as in the peer below.
                inner.push_back(leaf(base));
                for (const Keys &keys : excluded) {
                    inner.push_back(leaf(keys));
                }
                return std::make_unique<hvk::FT_ANDNOTIterator<UniqueAddress>>(std::move(inner), -1);
            },
            [&] {
                // Works on a copy, since base is needed again in the next iteration. A difference
                // is never larger than its input, so the capacity reserved above is enough for
                // both buffers.
                left.assign(base.begin(), base.end());
                for (const Keys &keys : excluded) {
                    right.clear();
                    std::set_difference(left.begin(), left.end(), keys.begin(), keys.end(), std::back_inserter(right));
                    // The swap makes this pass's result the next pass's input and reuses the old
                    // input as output, so the final result is in left.
                    std::swap(left, right);
                }
                return left.size();
            });
    }
    BENCHMARK(BM_ANDNOT)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

    // AND[ORX[6 leaves], ORX[6 leaves], ANDNOT[4 leaves]]: 20 nodes.
    std::unique_ptr<Iterator> twentyNodes()
    {
        // Runs on through all 16 leaves, so no two share a seed: 300 to 303 go to the ANDNOT,
        // which is filled first, and 304 to 315 to the two unions.
        std::uint64_t seed = 300;
        const auto unionOfSix = [&] {
            hvk::FT_JoinORXIterator<UniqueAddress>::list_t children;
            for (int i = 0; i < 6; ++i) {
                children.push_back(leaf(sortedKeys(10, 1000, seed++)));
            }
            return std::make_unique<hvk::FT_JoinORXIterator<UniqueAddress>>(std::move(children), -1, true);
        };
        hvk::FT_ANDNOTIterator<UniqueAddress>::inner_t inner;
        for (int i = 0; i < 4; ++i) {
            inner.push_back(leaf(sortedKeys(10, 1000, seed++)));
        }
        hvk::FT_JoinANDIterator<UniqueAddress, true>::list_t children;
        children.push_back(unionOfSix());
        children.push_back(unionOfSix());
        children.push_back(std::make_unique<hvk::FT_ANDNOTIterator<UniqueAddress>>(std::move(inner), -1));
        return std::make_unique<hvk::FT_JoinANDIterator<UniqueAddress, true>>(std::move(children), -1);
    }

    void BM_Signature20Nodes(benchmark::State &state)
    {
        // One signature is short beside the cost of reading the clock, so 1000 are timed together
        // and the time is divided afterwards.
        constexpr int c_rounds = 1000;
        const auto tree = twentyNodes();
        std::size_t nodes = 0;
        // Counts the nodes by walking the tree; the figure is reported, so a change in the tree's
        // shape shows in the output.
        tree->scanQueryTree([&](const Iterator *, int) { ++nodes; });
        std::vector<std::uint8_t> signature;
        // Room for one SHA-256 digest of 32 bytes.
        signature.reserve(32);
        double ours_total = 0;
        double peer_total = 0;
        for (auto _ : state) {
            const double ours = timed([&] {
                for (int i = 0; i < c_rounds; ++i) {
                    signature.clear();
                    tree->getSignature(signature);
                    benchmark::DoNotOptimize(signature.data());
                }
            });
            peer_total += timed([&] {
                for (int i = 0; i < c_rounds; ++i) {
                    signature.clear();
                    hvk::serial::getSignature(*tree, signature);
                    benchmark::DoNotOptimize(signature.data());
                }
            });
            state.SetIterationTime(ours / c_rounds);
            ours_total += ours;
        }
        state.counters["nodes"] = static_cast<double>(nodes);
        // peer_total covers c_rounds signatures per iteration, 20,000 over 20 iterations, so a
        // total of 0.2 s is 10 microseconds each. The ratio below needs no such division, as both
        // totals cover the same rounds.
        state.counters["peer_us"] = peer_total * 1e6 / c_rounds / static_cast<double>(state.iterations());
        state.counters["vs_peer"] = ours_total / peer_total;
    }
    BENCHMARK(BM_Signature20Nodes)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}
