// What the benchmarks of the persistent trees beside a standard container share: shuffled u64
// keys, a wall-clock timer, the three kinds of work, and the driver that times one round of
// the work per iteration on the tree (reported as the iteration's time) and on the peer, built
// and timed on its own over the same keys in the same order, and reports both times per key and
// the ratio tree / peer as "tree_ns_per_key", "<peer>_ns_per_key" and "vs_<peer>". Rounds are
// registered at 10^5 and 10^6 keys.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace hvk::bench
{

    enum class Work
    {
        insert,
        find,
        erase
    };

    inline std::vector<std::uint64_t> shuffledKeys(std::uint64_t n, std::uint64_t seed)
    {
        std::vector<std::uint64_t> keys(n);
        std::iota(keys.begin(), keys.end(), std::uint64_t(1));
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
        return keys;
    }

    template <typename F> double timed(F &&f)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The work on a PeerT container of its own: filled with the keys first (untimed) unless the
    // work is the insertion, nothing else allocated meanwhile. Returns the time in seconds.
    template <typename PeerT>
    double timePeer(Work work, const std::vector<std::uint64_t> &keys, const std::vector<std::uint64_t> &order)
    {
        PeerT peer;
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                peer.insert(key);
            }
        }
        switch (work) {
        case Work::insert:
            return timed([&] {
                for (const std::uint64_t key : keys) {
                    peer.insert(key);
                }
            });
        case Work::find:
            return timed([&] {
                for (const std::uint64_t key : order) {
                    benchmark::DoNotOptimize(peer.find(key));
                }
            });
        case Work::erase:
            break;
        }
        return timed([&] {
            for (const std::uint64_t key : order) {
                peer.erase(peer.find(key));
            }
        });
    }

    // One round of the work on a fresh PeerT container (timePeer, run first and dropped), then
    // on the tree through its three operations on a key, the tree filled with the keys first
    // for find and erase. Returns the two times in seconds.
    template <typename PeerT, typename Insert, typename Find, typename Erase>
    std::pair<double, double> timeRound(Work work, const std::vector<std::uint64_t> &keys,
                                        const std::vector<std::uint64_t> &order, Insert &&insert, Find &&find,
                                        Erase &&erase)
    {
        const double peer_time = timePeer<PeerT>(work, keys, order);
        if (work != Work::insert) {
            for (const std::uint64_t key : keys) {
                insert(key);
            }
        }
        const auto each = [](const std::vector<std::uint64_t> &all, auto &op) {
            return timed([&] {
                for (const std::uint64_t key : all) {
                    op(key);
                }
            });
        };
        switch (work) {
        case Work::insert:
            return {each(keys, insert), peer_time};
        case Work::find:
            return {each(order, find), peer_time};
        case Work::erase:
            break;
        }
        return {each(order, erase), peer_time};
    }

    // round(work, keys, order) -> (tree seconds, peer seconds); keys are inserted in their
    // order, found and erased in order's.
    template <typename Round> void runVsPeer(benchmark::State &state, Work work, const std::string &peer, Round &&round)
    {
        const auto n = static_cast<std::uint64_t>(state.range(0));
        const std::vector<std::uint64_t> keys = shuffledKeys(n, 1);
        const std::vector<std::uint64_t> order = shuffledKeys(n, 2);
        double tree_total = 0;
        double peer_total = 0;
        for (auto _ : state) {
            const auto [tree_time, peer_time] = round(work, keys, order);
            state.SetIterationTime(tree_time);
            tree_total += tree_time;
            peer_total += peer_time;
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        state.counters["tree_ns_per_key"] = tree_total * 1e9 / static_cast<double>(state.iterations() * n);
        state.counters[peer + "_ns_per_key"] = peer_total * 1e9 / static_cast<double>(state.iterations() * n);
        state.counters["vs_" + peer] = tree_total / peer_total;
    }

    // Registers name + "Insert", "Find" and "Erase" running bm(state, work).
    template <typename Bm> void registerWorks(const std::string &name, Bm bm)
    {
        const std::pair<const char *, Work> works[] = {
            {"Insert", Work::insert}, {"Find", Work::find}, {"Erase", Work::erase}};
        for (const auto &[suffix, work] : works) {
            benchmark::RegisterBenchmark((name + suffix).c_str(), bm, work)
                ->Arg(100000)
                ->Arg(1000000)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }

}
