// Packed u32 encode / decode beside a plain memcpy of fixed-width u32 values; read the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <core/serialization/packed_int.hpp>

namespace
{

    using packed32 = hvk::o_packed_int<std::uint32_t>;

    // Values of every encoded length, the short ones most common.
    std::vector<std::uint32_t> sampleValues(std::size_t n)
    {
        std::mt19937 random(42);
        std::geometric_distribution<int> bits(0.15);
        std::vector<std::uint32_t> values(n);
        for (auto &value : values) {
            // The distribution starts at 0, so the width runs from 1 to 32 bits. The cap also
            // keeps the shift below within 0..31; a negative shift count would be undefined.
            const int width = std::min(32, 1 + bits(random));
            // Keeps the top `width` bits of the draw: width 5 shifts by 27 and leaves a value in
            // 0..31. Leading bits may be zero, so the width is an upper limit.
            value = static_cast<std::uint32_t>(random()) >> (32 - width);
        }
        return values;
    }

    constexpr std::size_t c_count = 4096;

    void BM_PackedEncode(benchmark::State &state)
    {
        const auto values = sampleValues(c_count);
        // Sized for the longest encoding of each value, so the bound passed to write() leaves room
        // for whatever mix of lengths the sample holds.
        std::vector<std::uint8_t> buffer(c_count * packed32::c_max_bytes);
        for (auto _ : state) {
            std::uint8_t *cursor = buffer.data();
            const std::uint8_t *end = buffer.data() + buffer.size();
            for (std::uint32_t value : values) {
                packed32::write(cursor, value, end);
            }
            // With the clobber after it, this keeps the stores into the buffer from being dropped
            // as unused.
            benchmark::DoNotOptimize(cursor);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * c_count);
    }
    BENCHMARK(BM_PackedEncode);

    void BM_FixedEncode(benchmark::State &state)
    {
        const auto values = sampleValues(c_count);
        // Exactly 4096 * 4 = 16384 bytes, which the loop fills to the end.
        std::vector<std::uint8_t> buffer(c_count * sizeof(std::uint32_t));
        for (auto _ : state) {
            std::uint8_t *cursor = buffer.data();
            for (std::uint32_t value : values) {
                std::memcpy(cursor, &value, sizeof(value));
                cursor += sizeof(value);
            }
            benchmark::DoNotOptimize(cursor);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * c_count);
    }
    BENCHMARK(BM_FixedEncode);

    void BM_PackedDecode(benchmark::State &state)
    {
        const auto values = sampleValues(c_count);
        std::vector<std::uint8_t> buffer(c_count * packed32::c_max_bytes);
        std::uint8_t *out = buffer.data();
        for (std::uint32_t value : values) {
            // Encoding is done once, outside the timed loop. `out` moves with each write and ends
            // just past the last encoded byte.
            packed32::write(out, value, buffer.data() + buffer.size());
        }
        for (auto _ : state) {
            const std::uint8_t *cursor = buffer.data();
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < c_count; ++i) {
                // Takes `out` as the end of the data, not the end of the larger buffer. Lengths
                // vary, so a value's start is known only once the one before it has been read. The
                // sum may wrap, which is harmless as it only keeps the reads alive.
                sum += packed32::read(cursor, out);
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * c_count);
    }
    BENCHMARK(BM_PackedDecode);

    void BM_FixedDecode(benchmark::State &state)
    {
        const auto values = sampleValues(c_count);
        std::vector<std::uint8_t> buffer(c_count * sizeof(std::uint32_t));
        std::memcpy(buffer.data(), values.data(), buffer.size());
        for (auto _ : state) {
            const std::uint8_t *cursor = buffer.data();
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < c_count; ++i) {
                std::uint32_t value;
                // Copying into a local avoids reading a std::uint32_t through a byte pointer,
                // which would break the aliasing rules.
                std::memcpy(&value, cursor, sizeof(value));
                cursor += sizeof(value);
                sum += value;
            }
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * c_count);
    }
    BENCHMARK(BM_FixedDecode);

}
