// murmurhash64A beside the standard library's string hash over the same bytes.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>

#include <core/utils/murmurhash.hpp>

#include "bench_data.hpp"

namespace
{

    void BM_Murmurhash64A(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        // The copy is made before the timed loop, and both benchmarks build it the same way, so
        // for a given size they hash identical bytes.
        const std::string s(bytes.begin(), bytes.end());
        for (auto _ : state) {
            benchmark::DoNotOptimize(hvk::murmurhash64A(s.data(), s.size(), 0));
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

    void BM_StdHashStringView(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        const std::string s(bytes.begin(), bytes.end());
        const std::hash<std::string_view> hash;
        for (auto _ : state) {
            // The view only wraps the string's pointer and length, so no characters are copied
            // inside the loop.
            benchmark::DoNotOptimize(hash(std::string_view(s)));
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

}

// 13 is the one size that is not a multiple of eight: it leaves a tail of 5 bytes after one 8-byte
// word.
BENCHMARK(BM_Murmurhash64A)->Arg(8)->Arg(13)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK(BM_StdHashStringView)->Arg(8)->Arg(13)->Arg(64)->Arg(1024)->Arg(4096);
