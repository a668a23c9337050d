// RangeTreeBlock<K>: the b-index of one range of a range tree, its pairs (BlockItemT) in block
// order (by object address, then key), with the leaves that queries read it through. A handle
// like any v_bindex; the range tree owns the persistent block. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include <core/collections/full_text/FT_BoundIterator.hpp>
#include <core/collections/range_tree/RT_BlockIterator.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    template <typename K> class RangeTreeBlock : public FT_BlockIndex<K>
    {
    public:
        using base_t = FT_BlockIndex<K>;
        using base_t::base_t;

        // The whole block, greatest address first, over a copy of this handle.
        std::unique_ptr<RT_BlockIterator<K>> makeIterator() const
        {
            return std::make_unique<RT_BlockIterator<K>>(base_t(*this), -1);
        }

        // The objects whose key lies in the range, greatest address first.
        std::unique_ptr<FT_Iterator<UniqueAddress>> makeIterator(const RT_Range<K> &range) const
        {
            return std::make_unique<FT_BoundIterator<K>>(base_t(*this), -1, range);
        }
    };

}
