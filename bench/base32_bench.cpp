// base32 text beside a plain hex encoding of the same bytes, the other obvious text form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/utils/base32.hpp>

#include "bench_data.hpp"

namespace
{

    // Times encoding to base32, decoding it back, and writing hex as the peer, over pattern bytes
    // whose count is the registered argument. Input and output buffers are set up before the timed
    // loops, so the loops cost conversion alone. Throughput counts raw bytes in all three, not
    // text characters, which keeps the rates comparable. The hex writer puts the high nibble first
    // (0x1F becomes "1f") and needs room for 2 * size + 1 characters.
    void hexEncode(const std::uint8_t *bytes, std::size_t size, char *out)
    {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < size; ++i) {
            out[2 * i] = digits[bytes[i] >> 4];
            out[2 * i + 1] = digits[bytes[i] & 0xF];
        }
        out[2 * size] = '\0';
    }

    void BM_Base32Encode(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        // For 32 bytes, 256 bits need 52 five-bit digits; 32 * 8 / 5 rounds down to 51, so adding
        // 2 covers the partial digit and a terminator.
        std::string out(bytes.size() * 8 / 5 + 2, '\0');
        for (auto _ : state) {
            benchmark::DoNotOptimize(hvk::base32_encode(bytes.data(), bytes.size(), out.data()));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

    void BM_Base32Decode(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        std::string text(bytes.size() * 8 / 5 + 2, '\0');
        // Encoded once, untimed; the decoder gets no text length.
        hvk::base32_encode(bytes.data(), bytes.size(), text.data());
        std::vector<std::uint8_t> out(bytes.size() + 1);
        for (auto _ : state) {
            benchmark::DoNotOptimize(hvk::base32_decode(text.c_str(), out.data(), out.size()));
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

    void BM_HexEncode(benchmark::State &state)
    {
        const auto bytes = hvk::bench::patternBytes(static_cast<std::size_t>(state.range(0)));
        std::string out(bytes.size() * 2 + 1, '\0');
        for (auto _ : state) {
            hexEncode(bytes.data(), bytes.size(), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }

}

// 32 bytes: a signature.
BENCHMARK(BM_Base32Encode)->Arg(32)->Arg(1024);
BENCHMARK(BM_Base32Decode)->Arg(32)->Arg(1024);
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(1024);
