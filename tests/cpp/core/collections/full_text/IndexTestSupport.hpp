// Test support for inverted indexes: a test memspace with a prefix UUID, the cache ring and the
// fixture's object cache over it, a tag index (TagAddress keys, object addresses) whose posting
// lists count their bulk calls, and the per-object and per-key callback recorder a flush is
// given (reference counts as the tag layer keeps them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/vspace/FixedObjectList.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <support/TestMemspace.hpp>

#include "LeafTestSupport.hpp"

namespace hvk::testing
{

    // The bulk calls made on posting lists since the last reset.
    struct ListCalls
    {
        static inline int inserts = 0;
        static inline int erases = 0;

        static void reset() { inserts = erases = 0; }
    };

    // A posting list that counts its bulk calls.
    class CountingList : public MorphingBIndex<UniqueAddress>
    {
    public:
        using MorphingBIndex::MorphingBIndex;

        template <typename It> Counts bulkInsertUnique(It begin, It end, const ItemCallback *callback = nullptr)
        {
            ++ListCalls::inserts;
            return MorphingBIndex::bulkInsertUnique(begin, end, callback);
        }

        template <typename It> std::uint64_t bulkErase(It begin, It end, const ItemCallback *callback = nullptr)
        {
            ++ListCalls::erases;
            return MorphingBIndex::bulkErase(begin, end, callback);
        }
    };

    using TagIndex = FT_BaseIndex<TagAddress, UniqueAddress, Address, CountingList>;
    using Batch = TagIndex::BatchOperation;

    // The index, counting the bulk key steps of the flushes of batch operations made over it
    // as a CountingIndex (FT_BatchOperation<CountingIndex>).
    class CountingIndex : public TagIndex
    {
    public:
        using TagIndex::TagIndex;

        static inline int key_steps = 0;

        template <typename It> auto bulkGetInvertedLists(It first, It last, const KeyCallback *key_added = nullptr)
        {
            ++key_steps;
            return TagIndex::bulkGetInvertedLists(first, last, key_added);
        }
    };
    using Designator = Batch::designator_t;

    constexpr std::uint64_t TEST_UUID = 0x5eed;
    constexpr std::uint64_t PASSIVE = std::uint64_t(0x1000) << 50;

    inline Designator object(std::uint64_t value) { return {ua(value), nullptr}; }

    // What a flush told its callbacks, in order, and the reference counts they imply.
    struct Recorder
    {
        std::vector<std::string> events;
        std::map<std::uint64_t, int> refs;
        std::map<std::uint64_t, int> key_refs;
        // Throws (before counting) on this value's next added or removed call.
        std::uint64_t fail_on = 0;

        Batch::ValueCallback added = [this](UniqueAddress value) { onValue("+", value, 1); };
        Batch::ValueCallback removed = [this](UniqueAddress value) { onValue("-", value, -1); };
        Batch::KeyCallback key_added = [this](TagAddress key) { onKey("+k", key, 1); };
        Batch::KeyCallback key_removed = [this](TagAddress key) { onKey("-k", key, -1); };

        void flush(Batch &batch) { batch.flush(&added, &removed, &key_added, &key_removed); }

        void onValue(const char *what, UniqueAddress value, int delta)
        {
            if (value.getValue() == fail_on) {
                fail_on = 0;
                throw std::runtime_error("callback failed");
            }
            events.push_back(what + std::to_string(value.getValue()));
            refs[value.getValue()] += delta;
        }
        void onKey(const char *what, TagAddress key, int delta)
        {
            events.push_back(what + std::to_string(key.m_value));
            key_refs[key.normalised()] += delta;
        }
    };

    struct IndexFixture : ::testing::Test
    {
        explicit IndexFixture(std::uint32_t ring_capacity = 64) : ring(ring_capacity) {}

        TestMemspace space{16, std::uint64_t(1) << 26, TEST_UUID};
        FixedObjectList ring;
        VObjectCache cache{space.memspace(), ring};
        CountingIndex index{space.memspace(), cache};
        Recorder recorder;

        // Files (or removes) the objects under the key and flushes.
        void file(std::uint64_t key, const Keys &objects, bool remove = false)
        {
            const auto batch = index.getBatchOperation();
            for (const std::uint64_t value : objects) {
                remove ? batch->removeTag(object(value), key) : batch->addTag(object(value), key);
            }
            recorder.flush(*batch);
        }

        // The stored entry of the key: (the key as stored, its packed list address).
        std::optional<std::pair<std::uint64_t, std::uint64_t>> entryOf(std::uint64_t key) const
        {
            const auto it = index.find(TagAddress(key));
            if (it == index.end()) {
                return std::nullopt;
            }
            return std::make_pair((*it).m_key.m_value, (*it).m_value.m_value);
        }

        // The objects of the key's list, ascending, read through a leaf.
        Keys objectsOf(std::uint64_t key) const
        {
            const auto leaf = index.makeIterator(TagAddress(key), 1);
            return leaf ? walkAddresses(*leaf, 1) : Keys{};
        }
    };

    inline Keys range(std::uint64_t first, std::uint64_t count)
    {
        Keys keys;
        for (std::uint64_t i = 0; i < count; ++i) {
            keys.push_back(first + i);
        }
        return keys;
    }

}
