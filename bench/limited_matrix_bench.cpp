// The member cache of a class (a LimitedMatrixCache over a stored member table of 40 rows of
// 8 cells) beside an std::unordered_map from the packed key to the member, each run timing
// both: a hit is two array indexes; a miss reads the stored table's item count from its
// mapped head and walks nothing, since the counts are equal.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <core/collections/vector/LimitedMatrixCache.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

#pragma pack(push, 1)
    // Packed to 6 bytes (2 + 4), with no padding between the two members.
    struct Field
    {
        std::uint16_t m_zero;
        std::uint32_t m_name;
    };
#pragma pack(pop)

    struct Member
    {
        std::uint32_t m_field_id;
        std::string m_name;
    };

    using Key = std::pair<std::uint32_t, std::uint32_t>;

    struct Adapter
    {
        // Derives the member from the cell's position and its stored field. Key (2, 3) with m_name
        // 19 gives id 2 * 64 + 3 + 1 = 132 and name "member19". The factor 64 exceeds COLUMNS, so
        // no two cells share an id.
        Member operator()(Key key, const Field &field) const
        {
            return Member{key.first * 64 + key.second + 1, "member" + std::to_string(field.m_name)};
        }
    };

    constexpr std::uint32_t ROWS = 40;
    constexpr std::uint32_t COLUMNS = 8;
    constexpr std::size_t PROBES = 4096;

    // The fixed seed draws the same rows and columns for hits and misses; only the column shift
    // differs.
    std::vector<Key> keys(bool present)
    {
        std::mt19937_64 rng(13);
        std::vector<Key> result;
        for (std::size_t i = 0; i < PROBES; ++i) {
            const auto row = static_cast<std::uint32_t>(rng() % ROWS);
            const auto column = static_cast<std::uint32_t>(rng() % COLUMNS);
            // A miss keeps a valid row and moves the column into 8 .. 15, past the stored ones:
            // column 3 becomes 11.
            result.emplace_back(row, present ? column : column + COLUMNS);
        }
        return result;
    }

    // The row is widened before the shift, since shifting a 32-bit value by 32 is undefined. Key
    // (2, 3) packs to 0x200000003.
    std::uint64_t packed(Key key) { return (std::uint64_t(key.first) << 32) | key.second; }

    void lookups(benchmark::State &state, bool present)
    {
        hvk::bench::NullMemspace setup(4096, std::uint64_t(1) << 28, std::uint64_t(1) << 30);
        hvk::VLimitedMatrix<Field> stored(setup.m_memspace);
        std::unordered_map<std::uint64_t, Member> map;
        for (std::uint32_t row = 0; row < ROWS; ++row) {
            for (std::uint32_t column = 0; column < COLUMNS; ++column) {
                const Field field{0, row * COLUMNS + column};
                stored.set({row, column}, field);
                map.emplace(packed({row, column}), Adapter{}({row, column}, field));
            }
        }
        // Built after the last set(), so the table no longer changes while the cache is probed.
        const hvk::LimitedMatrixCache<Field, Member, Adapter> cache(stored, Adapter{});
        // Drawn outside the timed lambdas, so both sides look up the same keys and neither pays
        // for the generator.
        const auto probes = keys(present);
        hvk::bench::compare(
            state, "unordered_map", PROBES,
            [&] {
                for (const Key &key : probes) {
                    benchmark::DoNotOptimize(cache.tryGet(key));
                }
            },
            [&] {
                for (const Key &key : probes) {
                    const auto it = map.find(packed(key));
                    // Yields a pointer to the member, or null on a miss, so no string is copied.
                    benchmark::DoNotOptimize(it == map.end() ? nullptr : &it->second);
                }
            });
    }

    void BM_MatrixCacheHit(benchmark::State &state) { lookups(state, true); }
    BENCHMARK(BM_MatrixCacheHit)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
    void BM_MatrixCacheMiss(benchmark::State &state) { lookups(state, false); }
    BENCHMARK(BM_MatrixCacheMiss)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
