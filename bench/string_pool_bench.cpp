// The string pool with 10^5 distinct texts of 10 to 40 bytes beside std::unordered_map
// <std::string, std::uint32_t>, each run timing both: adding them all, looking texts up by
// their text, and fetching texts by handle (the peer: an std::unordered_map<std::uint32_t,
// std::string> lookup and copy). Each peer map is built on its own, nothing else allocated
// meanwhile, and timed first in each iteration; the pool's memspaces are made before its timer
// starts. Each reports ns per operation of both ("pool_ns_per_op", "unordered_map_ns_per_op")
// and the ratio pool / peer ("vs_unordered_map"). The pool walks a persistent scapegoat tree of
// records read in place, and each fetch maps the item afresh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <core/collections/pools/RC_LimitedStringPool.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

    using Pool = hvk::pools::RC_LimitedStringPool;
    using hvk::bench::timed;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::size_t TEXTS = 100000;
    constexpr std::size_t PROBES = 4096;

    struct Setup
    {
        // the pool's items below 4 GiB, the index in a memspace of its own
        hvk::bench::NullMemspace m_items{PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 31, 64};
        hvk::bench::NullMemspace m_index{PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 34};
    };

    const std::vector<std::string> &texts()
    {
        static const std::vector<std::string> result = [] {
            std::mt19937_64 rng(5);
            std::vector<std::string> made;
            for (std::size_t i = 0; i < TEXTS; ++i) {
                std::string text = std::to_string(i) + ":";
                const std::size_t length = 10 + rng() % 31;
                while (text.size() < length) {
                    text.push_back(static_cast<char>('a' + rng() % 26));
                }
                made.push_back(text);
            }
            return made;
        }();
        return result;
    }

    std::vector<std::size_t> probes()
    {
        std::mt19937_64 rng(9);
        std::vector<std::size_t> result;
        for (std::size_t i = 0; i < PROBES; ++i) {
            result.push_back(rng() % TEXTS);
        }
        return result;
    }

    // Each iteration runs the peer's work, then the pool's (whose time is the iteration's); each
    // callable does ops operations and returns the seconds they took.
    template <typename Ours, typename Theirs>
    void peerFirst(benchmark::State &state, std::uint64_t ops, Ours &&ours, Theirs &&theirs)
    {
        double ours_total = 0;
        double theirs_total = 0;
        for (auto _ : state) {
            theirs_total += theirs();
            const double ours_time = ours();
            ours_total += ours_time;
            state.SetIterationTime(ours_time);
        }
        const double total_ops = static_cast<double>(state.iterations() * ops);
        state.SetItemsProcessed(static_cast<std::int64_t>(total_ops));
        state.counters["pool_ns_per_op"] = ours_total * 1e9 / total_ops;
        state.counters["unordered_map_ns_per_op"] = theirs_total * 1e9 / total_ops;
        state.counters["vs_unordered_map"] = ours_total / theirs_total;
    }

    void BM_StringPoolAdd(benchmark::State &state)
    {
        peerFirst(
            state, TEXTS,
            [] {
                Setup setup;
                Pool pool(setup.m_items.m_memspace, setup.m_index.m_memspace);
                return timed([&] {
                    for (const std::string &text : texts()) {
                        bool added = false;
                        benchmark::DoNotOptimize(pool.add(added, text));
                    }
                });
            },
            [] {
                std::unordered_map<std::string, std::uint32_t> map;
                std::uint32_t next = 1;
                return timed([&] {
                    for (const std::string &text : texts()) {
                        benchmark::DoNotOptimize(map.emplace(text, next++).first->second);
                    }
                });
            });
    }
    BENCHMARK(BM_StringPoolAdd)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

    // The hash maps holding every text, each built on its own, then a pool holding them.
    struct Filled
    {
        std::unordered_map<std::string, std::uint32_t> m_by_text;
        std::unordered_map<std::uint32_t, std::string> m_by_handle;
        Setup m_setup;
        Pool m_pool{m_setup.m_items.m_memspace, m_setup.m_index.m_memspace};
        std::vector<Pool::PtrT> m_handles;

        Filled()
        {
            std::uint32_t next = 1;
            for (const std::string &text : texts()) {
                m_by_text.emplace(text, next++);
            }
            next = 1;
            for (const std::string &text : texts()) {
                m_by_handle.emplace(next++, text);
            }
            for (const std::string &text : texts()) {
                m_handles.push_back(m_pool.addRef(text));
            }
        }
    };

    void BM_StringPoolGet(benchmark::State &state)
    {
        const Filled filled;
        const auto at = probes();
        peerFirst(
            state, PROBES,
            [&] {
                return timed([&] {
                    for (const std::size_t i : at) {
                        benchmark::DoNotOptimize(filled.m_pool.get(texts()[i]));
                    }
                });
            },
            [&] {
                return timed([&] {
                    for (const std::size_t i : at) {
                        benchmark::DoNotOptimize(filled.m_by_text.find(texts()[i])->second);
                    }
                });
            });
    }
    BENCHMARK(BM_StringPoolGet)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_StringPoolFetch(benchmark::State &state)
    {
        const Filled filled;
        const auto at = probes();
        peerFirst(
            state, PROBES,
            [&] {
                return timed([&] {
                    for (const std::size_t i : at) {
                        benchmark::DoNotOptimize(filled.m_pool.fetch(filled.m_handles[i]));
                    }
                });
            },
            [&] {
                return timed([&] {
                    for (const std::size_t i : at) {
                        benchmark::DoNotOptimize(
                            std::string(filled.m_by_handle.find(static_cast<std::uint32_t>(i + 1))->second));
                    }
                });
            });
    }
    BENCHMARK(BM_StringPoolFetch)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
