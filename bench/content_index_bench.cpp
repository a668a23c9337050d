// The content index of a class in a prefix beside std::unordered_multimap<uint64_t, uint64_t>:
// lookup of random stored hashes, the candidate check accepting the last address under the
// hash. "Unique": 100000 hashes of one address each (each kept inline in its entry); "Shared":
// 12500 hashes of 8 addresses each (a stored bucket per hash), so that every lookup walks a
// bucket. The index is flushed and committed before timing; the prefix lives in a temporary
// directory without lock files, and the interpreter runs in this thread, holding its lock.
// Counters: "ns_per_op" (the index), "unordered_multimap_ns_per_op" and "vs_unordered_multimap".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <object_model/class/Class.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;
    using hvk::bench::compare;
    using hvk::object_model::ContentIndex;

    constexpr std::size_t REGISTRATIONS = 100000;
    constexpr std::size_t PROBES = 4096;

    void lookup(benchmark::State &state, std::size_t per_hash)
    {
        hvk::bench::ClassPrefix prefix;
        const auto type = prefix.makeType("Interned");
        const auto cls = prefix.makeClass(type.get());
        std::unordered_multimap<std::uint64_t, std::uint64_t> peer;
        std::vector<std::uint64_t> hashes;
        std::mt19937_64 rng(5);
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            ContentIndex &index = cls->getContentIndex();
            for (std::size_t i = 0; i < REGISTRATIONS / per_hash; ++i) {
                hashes.push_back(rng());
                for (std::size_t k = 0; k < per_hash; ++k) {
                    const std::uint64_t address = (rng() >> 20) << 14;
                    index.insert(hashes.back(), UniqueAddress::fromValue(address));
                    peer.emplace(hashes.back(), address);
                }
            }
        }
        prefix.m_fixture->commit();
        std::vector<std::uint64_t> probes;
        for (std::size_t i = 0; i < PROBES; ++i) {
            probes.push_back(hashes[rng() % hashes.size()]);
        }
        const ContentIndex &index = std::as_const(*cls).getContentIndex();
        compare(
            state, "unordered_multimap", PROBES,
            [&] {
                for (const std::uint64_t hash : probes) {
                    std::size_t seen = 0;
                    benchmark::DoNotOptimize(index.lookup(hash, [&](UniqueAddress) { return ++seen == per_hash; }));
                }
            },
            [&] {
                for (const std::uint64_t hash : probes) {
                    std::size_t seen = 0;
                    std::uint64_t found = 0;
                    for (auto [it, end] = peer.equal_range(hash); it != end; ++it) {
                        if (++seen == per_hash) {
                            found = it->second;
                            break;
                        }
                    }
                    benchmark::DoNotOptimize(found);
                }
            });
    }

    void BM_ContentIndexLookupUnique(benchmark::State &state) { lookup(state, 1); }
    BENCHMARK(BM_ContentIndexLookupUnique)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_ContentIndexLookupShared(benchmark::State &state) { lookup(state, 8); }
    BENCHMARK(BM_ContentIndexLookupShared)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
