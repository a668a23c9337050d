// Field masks beside the byte vector they are: getMask / setMask of random field offsets against
// getItem / setItem of the same bytes on a plain v_bvector<uint8_t>, and the same nibble
// operations on a std::vector<uint8_t> printed beside them. Each vector holds the nibbles of
// 4096 offsets (2048 bytes), written once before timing, so no timed step grows a vector; each
// iteration goes over the same 2^16 random offsets on all three, after one untimed round of
// each. Reads sum what they read.
// Counters: "ns_per_op" (the mask), "bvector_ns_per_op" and "vs_bvector" (mask / byte vector),
// "std_vector_ns_per_op".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <object_model/class/FieldMask.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

    using hvk::bench::timed;
    using hvk::object_model::FieldMask;
    using hvk::object_model::FieldMaskFlags;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint32_t OFFSETS = 4096;
    constexpr std::size_t PROBES = std::size_t(1) << 16;

    struct Masks : hvk::bench::NullMemspace
    {
        Masks() : NullMemspace(PAGE, std::uint64_t(1) << 28, std::uint64_t(1) << 32)
        {
            std::mt19937 random(42);
            for (std::size_t i = 0; i < PROBES; ++i) {
                m_offsets.push_back(random() % OFFSETS);
            }
            for (std::uint32_t offset = 0; offset < OFFSETS; ++offset) {
                m_mask.setMask(offset, FieldMaskFlags::fromValue(offset & 0xF));
            }
            for (std::uint32_t slot = 0; slot < OFFSETS / 2; ++slot) {
                m_bytes.setItem(slot, static_cast<std::uint8_t>(slot));
            }
            m_std_bytes.assign(OFFSETS / 2, 0);
        }

        FieldMask m_mask{m_memspace};
        hvk::v_bvector<std::uint8_t> m_bytes{m_memspace};
        std::vector<std::uint8_t> m_std_bytes;
        std::vector<std::uint32_t> m_offsets;
    };

    template <typename Mask, typename Bytes, typename StdBytes>
    void compareThree(benchmark::State &state, Mask &&mask, Bytes &&bytes, StdBytes &&std_bytes)
    {
        double mask_total = 0;
        double bytes_total = 0;
        double std_total = 0;
        // each side's pages and caches at hand before the first timed round
        mask();
        bytes();
        std_bytes();
        for (auto _ : state) {
            const double mask_time = timed(mask);
            bytes_total += timed(bytes);
            std_total += timed(std_bytes);
            mask_total += mask_time;
            state.SetIterationTime(mask_time);
        }
        const double ops = static_cast<double>(state.iterations() * PROBES);
        state.counters["ns_per_op"] = mask_total * 1e9 / ops;
        state.counters["bvector_ns_per_op"] = bytes_total * 1e9 / ops;
        state.counters["vs_bvector"] = mask_total / bytes_total;
        state.counters["std_vector_ns_per_op"] = std_total * 1e9 / ops;
    }

    void BM_FieldMaskGet(benchmark::State &state)
    {
        Masks masks;
        std::uint64_t sum = 0;
        compareThree(
            state,
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    sum += masks.m_mask.getMask(offset).value();
                }
            },
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    sum += masks.m_bytes.getItem(offset / 2);
                }
            },
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    const std::uint64_t slot = offset / 2;
                    if (slot < masks.m_std_bytes.size()) {
                        sum += FieldMask::decode(masks.m_std_bytes[slot], FieldMask::getShift(offset));
                    }
                }
            });
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_FieldMaskGet)->UseManualTime()->Iterations(200);

    void BM_FieldMaskSet(benchmark::State &state)
    {
        Masks masks;
        compareThree(
            state,
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    masks.m_mask.setMask(offset, FieldMaskFlags::fromValue(offset & 0xF));
                }
            },
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    masks.m_bytes.setItem(offset / 2, static_cast<std::uint8_t>(offset));
                }
            },
            [&] {
                for (const std::uint32_t offset : masks.m_offsets) {
                    const std::uint64_t slot = offset / 2;
                    const unsigned shift = FieldMask::getShift(offset);
                    std::uint8_t &byte = masks.m_std_bytes[slot];
                    byte = static_cast<std::uint8_t>(((offset & 0xF) << shift) | (byte & ~(0xF << shift)));
                }
            });
        benchmark::DoNotOptimize(masks.m_std_bytes.data());
    }
    BENCHMARK(BM_FieldMaskSet)->UseManualTime()->Iterations(200);

}
