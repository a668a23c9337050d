// The inverted index of tags over a null-storage memspace, each beside its standard peer on the
// same pairs: tagging (10^5 objects x 10 tags in one flush, and one flush per pair) beside
// filling a std::unordered_map of std::vectors; a tag lookup (open the list, walk it) beside a
// find in that map and a vector walk; a cancelled change (add, then remove, before a flush)
// beside an insert and erase in a std::unordered_set; a leaf stepping over 10^6 objects beside
// a std::vector walk; storing and restoring a 20-node query beside copying its bytes and
// building the tree from its leaves directly; and 10^5 results of an AND detached every 1000
// keys beside std::set_intersection. Each reports both times per op and ours / peer; the
// tagging runs fill fresh structures, made outside the figures on a heap handed back first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/vspace/FixedObjectList.hpp>
#include <core/vspace/VObjectCache.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

    using hvk::TagAddress;
    using hvk::UniqueAddress;
    using Index = hvk::FT_BaseIndex<TagAddress, UniqueAddress>;
    using Batch = Index::BatchOperation;
    using Iterator = hvk::FT_Iterator<UniqueAddress>;
    using Map = std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>;

    constexpr std::uint64_t UUID = 0xBE7C4;

    UniqueAddress object(std::uint64_t n) { return UniqueAddress(hvk::Address(64 + 16 * n), 1); }

    // A fresh index over a null memspace with the fixture's cache ring.
    struct Space
    {
        hvk::bench::NullMemspace m_space{4096, std::uint64_t(1) << 30, std::uint64_t(1) << 36, 16, UUID};
        hvk::FixedObjectList m_ring{16384};
        hvk::VObjectCache m_cache{m_space.m_memspace, m_ring};
        Index m_index{m_space.m_memspace, m_cache};

        // Files each object under its tags (object n under tags (n + i * 7) % tags, i < per).
        void fill(std::uint64_t objects, std::uint64_t tags, std::uint64_t per)
        {
            const auto batch = m_index.getBatchOperation();
            for (std::uint64_t n = 0; n < objects; ++n) {
                for (std::uint64_t i = 0; i < per; ++i) {
                    batch->addTag({object(n), nullptr}, TagAddress(1 + (n + i * 7) % tags));
                }
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
        }
    };

    void fillMap(Map &map, std::uint64_t objects, std::uint64_t tags, std::uint64_t per)
    {
        for (std::uint64_t n = 0; n < objects; ++n) {
            for (std::uint64_t i = 0; i < per; ++i) {
                map[1 + (n + i * 7) % tags].push_back(object(n).getValue());
            }
        }
    }

    // A new space and an empty map, the old ones let go of and the freed heap handed back, so
    // that neither side fills memory the other (or its own last run) warmed.
    void fresh(std::unique_ptr<Space> &space, Map &map)
    {
        space.reset();
        map = Map();
        malloc_trim(0);
        space = std::make_unique<Space>();
    }

    // Tagging in one flush: 10^5 objects x 10 tags of 1000, each side into a fresh structure
    // made (and the last one let go of) outside the figures.
    void BM_TagInOneFlush(benchmark::State &state)
    {
        const std::uint64_t objects = 100'000, tags = 1000, per = 10;
        std::unique_ptr<Space> space;
        Map map;
        hvk::bench::compare(
            state, "unordered_map", objects * per,
            [&] { fresh(space, map); }, [&] { space->fill(objects, tags, per); },
            [&] { fillMap(map, objects, tags, per); });
    }
    BENCHMARK(BM_TagInOneFlush)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

    // One flush per pair: 10^3 objects x 10 tags of 100.
    void BM_TagFlushPerPair(benchmark::State &state)
    {
        const std::uint64_t objects = 1000, tags = 100, per = 10;
        Map map;
        std::unique_ptr<Space> space;
        hvk::bench::compare(
            state, "unordered_map", objects * per,
            [&] { fresh(space, map); },
            [&] {
                const auto batch = space->m_index.getBatchOperation();
                for (std::uint64_t n = 0; n < objects; ++n) {
                    for (std::uint64_t i = 0; i < per; ++i) {
                        batch->addTag({object(n), nullptr}, TagAddress(1 + (n + i * 7) % tags));
                        batch->flush(nullptr, nullptr, nullptr, nullptr);
                    }
                }
            },
            [&] { fillMap(map, objects, tags, per); });
    }
    BENCHMARK(BM_TagFlushPerPair)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

    // Open a tag's list (100 objects) and walk it, for each of 1000 tags.
    void BM_TagLookup(benchmark::State &state)
    {
        const std::uint64_t objects = 10'000, tags = 1000, per = 10;
        Space space;
        space.fill(objects, tags, per);
        Map map;
        fillMap(map, objects, tags, per);
        for (auto &entry : map) {
            std::sort(entry.second.begin(), entry.second.end());
        }
        std::uint64_t sum = 0;
        const auto lookups = [&] {
            for (std::uint64_t tag = 1; tag <= tags; ++tag) {
                const auto leaf = space.m_index.makeIterator(TagAddress(tag), -1);
                while (!leaf->isEnd()) {
                    UniqueAddress key;
                    leaf->next(&key);
                    sum += key.getValue();
                }
            }
        };
        // the peer's lists are at hand from the start: ours are opened into the cache once
        lookups();
        hvk::bench::compare(
            state, "unordered_map", tags, lookups,
            [&] {
                for (std::uint64_t tag = 1; tag <= tags; ++tag) {
                    const auto &list = map.find(tag)->second;
                    for (auto it = list.rbegin(); it != list.rend(); ++it) {
                        sum += *it;
                    }
                }
            });
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_TagLookup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

    // A change undone before the flush: no list is touched.
    void BM_CancelledChange(benchmark::State &state)
    {
        const std::uint64_t ops = 100'000;
        Space space;
        const auto batch = space.m_index.getBatchOperation();
        std::unordered_set<std::uint64_t> peer;
        hvk::bench::compare(
            state, "unordered_set", ops,
            [&] {
                for (std::uint64_t n = 0; n < ops; ++n) {
                    batch->addTag({object(n), nullptr}, TagAddress(n % 64));
                    batch->removeTag({object(n), nullptr}, TagAddress(n % 64));
                }
            },
            [&] {
                for (std::uint64_t n = 0; n < ops; ++n) {
                    peer.insert(object(n).getValue() ^ (n % 64));
                    peer.erase(object(n).getValue() ^ (n % 64));
                }
            });
    }
    BENCHMARK(BM_CancelledChange)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

    // A leaf over one list of 10^6 objects, stepped through next.
    void BM_LeafStep(benchmark::State &state)
    {
        const std::uint64_t objects = 1'000'000;
        Space space;
        space.fill(objects, 1, 1);
        std::vector<std::uint64_t> peer;
        for (std::uint64_t n = 0; n < objects; ++n) {
            peer.push_back(object(n).getValue());
        }
        std::uint64_t sum = 0;
        hvk::bench::compare(
            state, "vector", objects,
            [&] {
                const auto leaf = space.m_index.makeIterator(TagAddress(1), -1);
                while (!leaf->isEnd()) {
                    UniqueAddress key;
                    leaf->next(&key);
                    sum += key.getValue();
                }
            },
            [&] {
                for (auto it = peer.rbegin(); it != peer.rend(); ++it) {
                    sum += *it;
                }
                benchmark::DoNotOptimize(sum);
            });
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_LeafStep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

    // The snapshot the reader restores leaves through: the one prefix's index; it has no range
    // indexes.
    struct Snapshot
    {
        Index &m_index;

        Snapshot *getFixture(std::uint64_t) { return this; }
        template <typename K> hvk::RT_IndexSource<K> getRangeIndex(std::uint64_t uuid, hvk::Address)
        {
            FT_READ_FAIL(hvk::InputException, "Prefix: ", uuid, " not found");
        }
        Snapshot &getTagIndex() { return *this; }
        std::unique_ptr<Iterator> makeIterator(std::vector<TagAddress> &&path, int direction)
        {
            const TagAddress key = path.back();
            return m_index.makeIterator(key, direction, std::move(path));
        }
    };

    // AND of three ORX unions of five leaves and one more leaf: 20 nodes.
    std::unique_ptr<Iterator> query20(const Index &index)
    {
        hvk::FT_JoinANDIterator<UniqueAddress, true>::list_t parts;
        for (std::uint64_t u = 0; u < 3; ++u) {
            hvk::FT_JoinORXIterator<UniqueAddress>::list_t leaves;
            for (std::uint64_t l = 0; l < 5; ++l) {
                leaves.push_back(index.makeIterator(TagAddress(1 + u * 5 + l), -1));
            }
            parts.push_back(std::make_unique<hvk::FT_JoinORXIterator<UniqueAddress>>(std::move(leaves), -1, true));
        }
        parts.push_back(index.makeIterator(TagAddress(16), -1));
        return std::make_unique<hvk::FT_JoinANDIterator<UniqueAddress, true>>(std::move(parts), -1);
    }

    void BM_Query20Store(benchmark::State &state)
    {
        Space space;
        space.fill(1000, 16, 4);
        const auto query = query20(space.m_index);
        std::vector<std::uint8_t> bytes;
        query->serialize(bytes);
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> copy;
        hvk::bench::compare(
            state, "byte_copy", 1,
            [&] {
                out.clear();
                query->serialize(out);
            },
            [&] {
                copy = bytes;
                benchmark::DoNotOptimize(copy.data());
            });
    }
    BENCHMARK(BM_Query20Store)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

    void BM_Query20Restore(benchmark::State &state)
    {
        Space space;
        space.fill(1000, 16, 4);
        std::vector<std::uint8_t> bytes;
        query20(space.m_index)->serialize(bytes);
        Snapshot snapshot{space.m_index};
        std::unique_ptr<Iterator> restored;
        hvk::bench::compare(
            state, "direct_build", 1,
            [&] {
                auto position = bytes.cbegin();
                restored = hvk::deserializeFT_Iterator<UniqueAddress>(snapshot, position, bytes.cend());
            },
            [&] { restored = query20(space.m_index); });
    }
    BENCHMARK(BM_Query20Restore)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

    // An AND of two lists of 2 x 10^5 objects with 10^5 in common, walked down and detached
    // every 1000 results, as queries are between uses.
    void BM_DetachedAND(benchmark::State &state)
    {
        const std::uint64_t objects = 300'000;
        Space space;
        const auto batch = space.m_index.getBatchOperation();
        std::vector<std::uint64_t> a, b;
        for (std::uint64_t n = 0; n < objects; ++n) {
            if (n % 3 != 2) {
                batch->addTag({object(n), nullptr}, TagAddress(1));
                a.push_back(object(n).getValue());
            }
            if (n % 3 != 0) {
                batch->addTag({object(n), nullptr}, TagAddress(2));
                b.push_back(object(n).getValue());
            }
        }
        batch->flush(nullptr, nullptr, nullptr, nullptr);
        std::vector<std::uint64_t> common;
        std::size_t results = 0;
        hvk::bench::compare(
            state, "set_intersection", objects / 3,
            [&] {
                hvk::FT_JoinANDIterator<UniqueAddress, true>::list_t children;
                children.push_back(space.m_index.makeIterator(TagAddress(1), -1));
                children.push_back(space.m_index.makeIterator(TagAddress(2), -1));
                hvk::FT_JoinANDIterator<UniqueAddress, true> query(std::move(children), -1);
                results = 0;
                while (!query.isEnd()) {
                    query.next(nullptr);
                    if (++results % 1000 == 0) {
                        query.detach();
                    }
                }
            },
            [&] {
                common.clear();
                std::set_intersection(a.rbegin(), a.rend(), b.rbegin(), b.rend(), std::back_inserter(common),
                                      std::greater<>());
                benchmark::DoNotOptimize(common.data());
            });
        state.counters["results"] = static_cast<double>(results);
    }
    BENCHMARK(BM_DetachedAND)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}
