// The string pool with 10^5 distinct texts of 10 to 40 bytes beside std::unordered_map
// <std::string, std::uint32_t>, each run timing both: adding them all, looking texts up by
// their text, and fetching texts by handle (the peer: an std::unordered_map<std::uint32_t,
// std::string> lookup and copy). The pool walks a persistent scapegoat tree whose every node is a mapped record, and
// each fetch maps the item afresh, so it is expected to be many times slower than the hash maps.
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
    using hvk::bench::compare;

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

    void BM_StringPoolAdd(benchmark::State &state)
    {
        compare(
            state, "unordered_map", TEXTS,
            [] {
                Setup setup;
                Pool pool(setup.m_items.m_memspace, setup.m_index.m_memspace);
                for (const std::string &text : texts()) {
                    bool added = false;
                    benchmark::DoNotOptimize(pool.add(added, text));
                }
            },
            [] {
                std::unordered_map<std::string, std::uint32_t> map;
                std::uint32_t next = 1;
                for (const std::string &text : texts()) {
                    benchmark::DoNotOptimize(map.emplace(text, next++).first->second);
                }
            });
    }
    BENCHMARK(BM_StringPoolAdd)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

    // A pool and both hash maps holding every text.
    struct Filled
    {
        Setup m_setup;
        Pool m_pool{m_setup.m_items.m_memspace, m_setup.m_index.m_memspace};
        std::vector<Pool::PtrT> m_handles;
        std::unordered_map<std::string, std::uint32_t> m_by_text;
        std::unordered_map<std::uint32_t, std::string> m_by_handle;

        Filled()
        {
            std::uint32_t next = 1;
            for (const std::string &text : texts()) {
                m_handles.push_back(m_pool.addRef(text));
                m_by_handle.emplace(next, text);
                m_by_text.emplace(text, next++);
            }
        }
    };

    void BM_StringPoolGet(benchmark::State &state)
    {
        const Filled filled;
        const auto at = probes();
        compare(
            state, "unordered_map", PROBES,
            [&] {
                for (const std::size_t i : at) {
                    benchmark::DoNotOptimize(filled.m_pool.get(texts()[i]));
                }
            },
            [&] {
                for (const std::size_t i : at) {
                    benchmark::DoNotOptimize(filled.m_by_text.find(texts()[i])->second);
                }
            });
    }
    BENCHMARK(BM_StringPoolGet)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_StringPoolFetch(benchmark::State &state)
    {
        const Filled filled;
        const auto at = probes();
        compare(
            state, "unordered_map", PROBES,
            [&] {
                for (const std::size_t i : at) {
                    benchmark::DoNotOptimize(filled.m_pool.fetch(filled.m_handles[i]));
                }
            },
            [&] {
                for (const std::size_t i : at) {
                    benchmark::DoNotOptimize(
                        std::string(filled.m_by_handle.find(static_cast<std::uint32_t>(i + 1))->second));
                }
            });
    }
    BENCHMARK(BM_StringPoolFetch)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
