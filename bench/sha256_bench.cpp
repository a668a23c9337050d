// SHA-256 throughput by message size; the copy of the same bytes is the floor to read it against.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/serialization/sha256.hpp>

#include "bench_data.hpp"

namespace
{

    void BM_Sha256(benchmark::State &state)
    {
        // Built before the loop, so only the hashing is timed.
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        std::uint8_t digest[hvk::serial::SHA256_DIGEST_SIZE];
        for (auto _ : state) {
            hvk::serial::sha256(bytes.data(), bytes.size(), digest);
            benchmark::DoNotOptimize(digest);
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

    void BM_Memcpy(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        std::vector<std::uint8_t> copy(bytes.size());
        for (auto _ : state) {
            std::memcpy(copy.data(), bytes.data(), bytes.size());
            benchmark::DoNotOptimize(copy.data());
            // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy as
            // a store nobody uses.
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

}

// SHA-256 adds at least 9 bytes of padding and length before cutting 64-byte blocks: 55 + 9 = 64
// is one block, while 64 + 9 = 73 needs two.
BENCHMARK(BM_Sha256)->Arg(55)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(55)->Arg(64)->Arg(1024)->Arg(64 * 1024);
