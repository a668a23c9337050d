// selectModCandidates beside std::set_intersection: 10^6 objects of 64 B allocated in one
// prefix and committed, then one byte written on every hundredth of their data pages in a second
// commit. Ours narrows a fixed-key query of every object's key to the pages the change logs name
// for that commit and counts the result; the peer counts std::set_intersection of the same keys,
// sorted, with the sorted keys on the changed pages. The data is built once, outside the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/memory/Prefix.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BaseStorage.hpp>
#include <core/storage/o_change_log.hpp>
#include <object_model/tags/ModificationCandidates.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;

    constexpr std::uint64_t OBJECTS = 1'000'000;

    // An output iterator that only counts what is written.
    struct Counter
    {
        using iterator_category = std::output_iterator_tag;
        using value_type = void;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = void;

        std::uint64_t *m_count;
        Counter &operator*() { return *this; }
        Counter &operator=(std::uint64_t)
        {
            ++*m_count;
            return *this;
        }
        Counter &operator++() { return *this; }
        Counter operator++(int) { return *this; }
    };

    void BM_ModCandidatesVsIntersection(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        const hvk::BaseStorage &storage = prefix.m_fixture->getPrefix().getStorage();
        const std::uint32_t shift = hvk::getPageShift(storage.getPageSize(), true);
        std::vector<UniqueAddress> keys;
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            for (std::uint64_t n = 0; n < OBJECTS; ++n) {
                keys.push_back(UniqueAddress(prefix.m_fixture->alloc(64), 1));
            }
        }
        prefix.m_fixture->commit();
        std::sort(keys.begin(), keys.end());
        const auto pageOf = [shift](std::uint64_t value) { return (value >> 14) >> shift; };
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            std::uint64_t pages = 0, last = ~0ull;
            for (const UniqueAddress key : keys) {
                if (pageOf(key.getValue()) == last) {
                    continue;
                }
                last = pageOf(key.getValue());
                if (pages++ % 100 == 0) {
                    hvk::MemLock written =
                        prefix.m_fixture->getPrefix().mapRange(key.getAddress(), 1, hvk::AccessOptions::write);
                    written.modify();
                }
            }
        }
        prefix.m_fixture->commit();
        const std::uint32_t changed_state = prefix.m_fixture->getPrefix().getStateNum(true);
        std::set<std::uint64_t> changed;
        storage.fetchDP_ChangeLogs(changed_state, changed_state + 1,
                                   [&](const hvk::BaseStorage::DP_ChangeLogT &log) {
                                       changed.insert(log.begin(), log.end());
                                   });
        std::vector<std::uint64_t> values;
        for (const UniqueAddress key : keys) {
            values.push_back(key.getValue());
        }

        // the keys on the changed pages, sorted as the keys are
        std::vector<std::uint64_t> on_changed;
        for (const std::uint64_t value : values) {
            if (changed.count(pageOf(value))) {
                on_changed.push_back(value);
            }
        }
        std::uint64_t ours = 0, theirs = 0;
        hvk::bench::compare(
            state, "set_intersection", 1,
            [&] {
                ours = 0;
                const auto candidates = hvk::object_model::selectModCandidates(
                    std::make_unique<hvk::FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(),
                                                                             -1, true),
                    storage, changed_state, changed_state);
                for (; candidates && !candidates->isEnd(); candidates->next(nullptr)) {
                    ++ours;
                }
            },
            [&] {
                theirs = 0;
                std::set_intersection(values.begin(), values.end(), on_changed.begin(), on_changed.end(),
                                      Counter{&theirs});
            });
        if (ours != theirs || ours == 0) {
            state.SkipWithError("the counts differ");
        }
        state.counters["results"] = static_cast<double>(ours);
    }
    BENCHMARK(BM_ModCandidatesVsIntersection)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}
