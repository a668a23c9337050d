// FT_BoundIterator<K, KeyT, IndexT>: the leaf over one block of a range tree that yields only
// the objects whose key lies in a range. A block is sorted by object address, so the leaf walks
// addresses in order like the plain block leaf it is built on and steps over every item whose
// key (u64 compared unsigned, or i64 compared signed) is outside the range; each step so
// examines one item, and a block with no item in the range is walked to its end.
// Invariant: after every movement and every re-attachment it stands on an item inside the
// range or at its end. It owns its block handle; it has no index key, so it cannot be stored.
// For comparisons it is the block leaf: two leaves over one block compare 0.0 whatever their
// ranges. peek is not supported ("Not implemented"); copies take new uids. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    // The b-index of one range-tree block, in object-address order.
    template <typename K> using FT_BlockIndex = v_bindex<BlockItemT<K>, Address, typename BlockItemT<K>::CompT>;

    template <typename K, typename KeyT = UniqueAddress, typename IndexT = FT_BlockIndex<K>>
    class FT_BoundIterator : public FT_IndexIterator<IndexT, KeyT, std::uint64_t>
    {
    public:
        using leaf_t = FT_IndexIterator<IndexT, KeyT, std::uint64_t>;
        using base_t = typename leaf_t::base_t;

        // On the first item inside the range in the direction.
        FT_BoundIterator(IndexT &&block, int direction, const RT_Range<K> &range)
            : leaf_t(std::move(block), direction), m_range(range)
        {
            fix(direction);
        }

        void operator++() override
        {
            leaf_t::operator++();
            fix(1);
        }

        void operator--() override
        {
            leaf_t::operator--();
            fix(-1);
        }

        bool join(KeyT key, int direction) override
        {
            if (!leaf_t::join(key, direction)) {
                return false;
            }
            fix(direction);
            return !this->isEnd();
        }

        void joinBound(KeyT key) override
        {
            leaf_t::joinBound(key);
            fix(this->getDirection());
        }

        std::pair<KeyT, bool> peek(KeyT) const override { throw std::runtime_error("Not implemented"); }

        // A new handle on the same block, at the first item inside the range in the direction.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<FT_BoundIterator>(IndexT(*this->index()), direction, m_range);
        }

        const RT_Range<K> &getRange() const { return m_range; }

    protected:
        void reattached() const override { fix(this->getDirection()); }

    private:
        // Steps in the direction while the current item's key is outside the range.
        void fix(int direction) const
        {
            auto *joinable = this->joinable();
            while (joinable && !this->stopped() && !joinable->isEnd() && !m_range.contains((**joinable).m_key)) {
                if (direction >= 1) {
                    ++*joinable;
                } else {
                    --*joinable;
                }
            }
        }

        const RT_Range<K> m_range;
    };

    extern template class FT_IndexIterator<FT_BlockIndex<std::uint64_t>, UniqueAddress, std::uint64_t>;
    extern template class FT_IndexIterator<FT_BlockIndex<std::int64_t>, UniqueAddress, std::uint64_t>;
    extern template class FT_BoundIterator<std::uint64_t>;
    extern template class FT_BoundIterator<std::int64_t>;

}
