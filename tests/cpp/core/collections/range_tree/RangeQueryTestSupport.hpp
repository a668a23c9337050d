// Test support for range and sort queries: a range tree in a prefix file standing for one index
// (the tree's own address is the index address), filled from (key, object) pairs and objects
// without a key, registered with a snapshot double as the readers find it, and the addresses
// an iterator hands out.
#pragma once

#include <cstdint>
#include <memory>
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

}
