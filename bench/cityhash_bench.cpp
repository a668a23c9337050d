// cityhash64 beside the landed murmurhash64A over the same names of 8 to 64 bytes (one of each
// length, hashed in turn), the enum values hash's inputs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/utils/cityhash.hpp>
#include <core/utils/murmurhash.hpp>

#include "bench_data.hpp"

namespace
{

    // Measures two 64-bit string hashes through one shared loop, hashNames, which takes the hash
    // as a callable. The 57 inputs are prefixes of a single 64-byte pattern, built before timing
    // starts, and the loop moves on to the next length at each iteration. The rate is therefore
    // hashes per second averaged over the lengths, not bytes per second.
    std::vector<std::string> names()
    {
        const auto bytes = hvk::bench::patternBytes(64);
        std::vector<std::string> result;
        for (std::size_t length = 8; length <= 64; ++length) {
            result.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return result;
    }

    template <typename Hash> void hashNames(benchmark::State &state, Hash hash)
    {
        const std::vector<std::string> texts = names();
        std::size_t i = 0;
        for (auto _ : state) {
            const std::string &text = texts[i];
            // Wraps with a comparison, since a modulo would add a division to the timed loop.
            i = i + 1 == texts.size() ? 0 : i + 1;
            benchmark::DoNotOptimize(hash(text));
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_CityHash64Names(benchmark::State &state)
    {
        hashNames(state, [](const std::string &text) { return hvk::cityhash64(text.data(), text.size()); });
    }

    void BM_Murmurhash64ANames(benchmark::State &state)
    {
        hashNames(state, [](const std::string &text) { return hvk::murmurhash64A(text.data(), text.size(), 0); });
    }

}

BENCHMARK(BM_CityHash64Names);
BENCHMARK(BM_Murmurhash64ANames);
