// compare(state, peer, ops, ours, theirs): times the same work done by a structure and by its
// standard peer in each iteration, reports the structure's time (manual time, register with
// UseManualTime) and adds the counters "ns_per_op" (ours), "<peer>_ns_per_op" and
// "vs_<peer>" (ours / peer). Each callable does ops operations per call. The overload with
// reset calls it, untimed, before each iteration, so that both sides start from fresh state
// (made, and the last iteration's let go of, outside the figures).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace hvk::bench
{

    template <typename F> double timed(F &&f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    template <typename Reset, typename Ours, typename Theirs>
    void compare(benchmark::State &state, const std::string &peer, std::uint64_t ops, Reset &&reset, Ours &&ours,
                 Theirs &&theirs)
    {
        double ours_total = 0;
        double theirs_total = 0;
        for (auto _ : state) {
            reset();
            const double ours_time = timed(ours);
            theirs_total += timed(theirs);
            ours_total += ours_time;
            state.SetIterationTime(ours_time);
        }
        const double total_ops = static_cast<double>(state.iterations() * ops);
        state.SetItemsProcessed(static_cast<std::int64_t>(total_ops));
        state.counters["ns_per_op"] = ours_total * 1e9 / total_ops;
        state.counters[peer + "_ns_per_op"] = theirs_total * 1e9 / total_ops;
        state.counters["vs_" + peer] = ours_total / theirs_total;
    }

    template <typename Ours, typename Theirs>
    void compare(benchmark::State &state, const std::string &peer, std::uint64_t ops, Ours &&ours, Theirs &&theirs)
    {
        compare(state, peer, ops, [] {}, ours, theirs);
    }

}
