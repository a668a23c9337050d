// RT_BlockIterator<K>: the leaf over one whole range-tree block. It is the plain block leaf
// (FT_IndexIterator over the block's b-index: object addresses in address order, no index key)
// that also hands out the whole pair it stands on, so that a sort can read the key of each
// object a join reaches. Compares, copies and detaches as the plain leaf; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <core/collections/full_text/FT_BoundIterator.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    template <typename K> class RT_BlockIterator : public FT_IndexIterator<FT_BlockIndex<K>, UniqueAddress, std::uint64_t>
    {
    public:
        using leaf_t = FT_IndexIterator<FT_BlockIndex<K>, UniqueAddress, std::uint64_t>;

        RT_BlockIterator(FT_BlockIndex<K> &&block, int direction) : leaf_t(std::move(block), direction) {}

        // Requires: not at the end.
        BlockItemT<K> getItem() const { return **this->joinable(); }
    };

}
