// Test support for range and sort queries: a range tree in a prefix file standing for one index
// (the tree's own address is the index address), filled from (key, object) pairs and objects
// without a key, registered with a snapshot double as the readers find it; a test over one such
// index; and the addresses an iterator hands out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/RangeTreeBuilder.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>

#include "RangeTreeTestSupport.hpp"
#include "core/collections/full_text/ReaderTestSupport.hpp"

namespace hvk::testing
{

    template <typename K> using KeyedObjects = std::vector<std::pair<K, std::uint64_t>>;

    // One index over a tree; `objects` without a key.
    template <typename K> class TestIndex
    {
    public:
        TestIndex(Memspace &memspace, std::uint32_t max_block_size, const KeyedObjects<K> &pairs,
                  const Keys &objects = {})
            : m_tree(std::make_shared<RangeTree<K>>(memspace, max_block_size))
        {
            change(pairs, {}, objects, {});
        }

        // One flush of the inserts and erases.
        void change(const KeyedObjects<K> &inserts, const KeyedObjects<K> &erases, const Keys &null_inserts,
                    const Keys &null_erases)
        {
            RangeTreeBuilder<K> builder;
            for (const auto &[key, object] : inserts) {
                builder.insert({key, ua(object)});
            }
            for (const auto &[key, object] : erases) {
                builder.erase({key, ua(object)});
            }
            for (const std::uint64_t object : null_inserts) {
                builder.insertNull(ua(object));
            }
            for (const std::uint64_t object : null_erases) {
                builder.eraseNull(ua(object));
            }
            builder.flush(*m_tree);
        }

        RangeTree<K> &tree() { return *m_tree; }
        mptr index() const { return mptr(m_tree->getMemspace(), m_tree->getAddress()); }
        SharedPtrWrapper<K> holder() const { return SharedPtrWrapper<K>(m_tree); }

        // Registers the index with the snapshot under the memspace's UUID, its tree opened anew.
        void registerWith(RangeIndexes &snapshot) const
        {
            snapshot.addRangeIndex<K>(m_tree->getMemspace().getUUID(),
                                      RT_IndexSource<K>{index(), std::make_shared<RangeTree<K>>(index())});
        }

    private:
        std::shared_ptr<RangeTree<K>> m_tree;
    };

    // A test over one index in its prefix file, which the snapshot double finds.
    template <typename K> class IndexTest : public FilePrefixTest
    {
    protected:
        void open(std::uint32_t max_block_size, const KeyedObjects<K> &pairs, const Keys &objects)
        {
            index.emplace(memspace(), max_block_size, pairs, objects);
            index->registerWith(snapshot);
        }

        void TearDown() override
        {
            snapshot = SnapshotDouble();
            index.reset();
            FilePrefixTest::TearDown();
        }

        std::optional<TestIndex<K>> index;
        SnapshotDouble snapshot;
    };

    // Appends up to n keys (all, by default) that next hands out.
    inline void take(FT_IteratorBase &it, Keys &seen, std::size_t n = ~std::size_t(0))
    {
        for (std::size_t i = 0; i < n && !it.isEnd(); ++i) {
            std::uint64_t key = 0;
            it.next(&key);
            seen.push_back(key);
        }
    }

    // Stored bytes and the message their reader raises.
    struct Refusal
    {
        Bytes bytes;
        std::string message;
    };

    // The bytes with the one at `at` changed.
    inline Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value)
    {
        bytes[at] = value;
        return bytes;
    }

    inline Keys sorted(Keys keys)
    {
        std::sort(keys.begin(), keys.end());
        return keys;
    }

}
