// RT_IndexSource<K>: what the readers of stored range and sort iterators get for the prefix
// UUID and the index address they read: the index record in its prefix's memspace and the
// index's range tree, opened anew (null when the index has none). The snapshot they read
// against offers
//   template <typename K> RT_IndexSource<K> getRangeIndex(std::uint64_t uuid, Address index)
// raising InputException "Prefix: " + uuid + " not found" for a prefix it does not hold.
// A plain value.
#pragma once

#include <memory>

#include <core/collections/range_tree/RangeTree.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> struct RT_IndexSource
    {
        mptr m_index;
        std::shared_ptr<RangeTree<K>> m_tree;
    };

}
