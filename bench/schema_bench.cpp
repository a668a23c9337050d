// A class's schema taking 10^6 value changes (add or remove of a type) over 100 members of
// mixed types, then its flush, beside an std::unordered_map of counters keyed by the same
// (member, type) pairs. Each member holds mostly its own type, whose changes the schema does
// not count, and a mix of five others. Each round starts from a schema whose cells hold the
// members' first values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <object_model/class/Schema.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

    using hvk::object_model::Schema;
    using hvk::object_model::SchemaTypeId;

    constexpr std::uint32_t MEMBERS = 100;
    constexpr std::size_t CHANGES = 1000000;
    constexpr std::uint32_t INSTANCES = 1000;
    constexpr SchemaTypeId TYPES[] = {1, 2, 4, 6, 14, 28};

    struct Change
    {
        std::uint32_t m_field_id;
        SchemaTypeId m_type;
        std::int32_t m_change;
    };

    std::uint32_t fieldOf(std::uint32_t member) { return member * 64 + 1; }

    // Changes that never take a count below 0: a removal picks a value held now.
    std::vector<Change> changes()
    {
        std::mt19937_64 rng(29);
        // member -> type -> count of values beyond the starting ones
        std::vector<std::unordered_map<SchemaTypeId, std::uint32_t>> held(MEMBERS);
        std::vector<Change> result;
        result.reserve(CHANGES);
        while (result.size() < CHANGES) {
            const auto member = static_cast<std::uint32_t>(rng() % MEMBERS);
            const SchemaTypeId type = rng() % 10 < 7 ? TYPES[member % 6] : TYPES[rng() % 6];
            std::uint32_t &count = held[member][type];
            const bool remove = count > 0 && rng() % 2 == 0;
            count += remove ? -1 : 1;
            result.push_back(Change{fieldOf(member), type, remove ? -1 : 1});
        }
        return result;
    }

    std::uint64_t keyOf(const Change &change) { return (std::uint64_t(change.m_field_id) << 16) | change.m_type; }

    void BM_SchemaAddRemove(benchmark::State &state)
    {
        hvk::bench::NullMemspace setup(4096, std::uint64_t(1) << 28, std::uint64_t(1) << 32);
        const std::vector<Change> work = changes();
        std::unique_ptr<Schema> schema;
        std::unordered_map<std::uint64_t, std::int64_t> counters;
        hvk::bench::compare(
            state, "unordered_map", CHANGES,
            [&] {
                schema = std::make_unique<Schema>(setup.m_memspace, [] { return INSTANCES; });
                for (std::uint32_t member = 0; member < MEMBERS; ++member) {
                    for (std::uint32_t i = 0; i < INSTANCES; ++i) {
                        schema->add(fieldOf(member), TYPES[member % 6]);
                    }
                    schema->add(fieldOf(member), TYPES[(member + 1) % 6]);
                }
                schema->flush();
                counters = {};
            },
            [&] {
                for (const Change &change : work) {
                    if (change.m_change > 0) {
                        schema->add(change.m_field_id, change.m_type);
                    } else {
                        schema->remove(change.m_field_id, change.m_type);
                    }
                }
                schema->flush();
            },
            [&] {
                for (const Change &change : work) {
                    counters[keyOf(change)] += change.m_change;
                }
                benchmark::DoNotOptimize(counters.size());
            });
    }
    BENCHMARK(BM_SchemaAddRemove)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}
