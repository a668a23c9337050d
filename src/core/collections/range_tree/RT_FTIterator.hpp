// RT_FTIterator<K>: the joinable iterator of a range query, an OR union (FT_JoinORXIterator,
// duplicates kept) of one leaf per range of the tree from the range where the lower bound falls
// up to the last range not wholly beyond the upper bound: the whole block's leaf for a range
// that lies inside the RT_Range, the block's bound leaf (FT_BoundIterator) for one it cuts, and
// the null block's leaf when the range is open on the nulls' side. It yields the objects by
// descending address (ascending when made so) and joins with tag queries.
// Stored form (kind 2): the index fields (RT_IndexFields.hpp), the RT_Range and u8 null-first.
// Its signature is that of the range's plain iterator (the leaves carry no index key).
// A detached one builds its leaves again from the tree as it then stands and joins them to the
// key it stood on, so leaves over split or freed blocks are never read. It resumes by address,
// not by pair: an object that the range holds under several keys, detached while on it, may
// come once more or once less than it has keys there. Copies (beginTyped) are built from the
// tree the same way and keep the uid. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/collections/range_tree/RT_IndexFields.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/collections/range_tree/RT_RangeIterator.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>
#include <core/memory/Address.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> class RT_FTIterator : public FT_JoinORXIterator<UniqueAddress>
    {
    public:
        using union_t = FT_JoinORXIterator<UniqueAddress>;
        using base_t = typename union_t::base_t;
        using list_t = typename union_t::list_t;

        // Positioned at its first key. InternalException "Memspace.UUID is not set" when the
        // index's memspace has none.
        RT_FTIterator(std::uint64_t uid, const mptr &index, SharedPtrWrapper<K> tree, const RT_Range<K> &range,
                      bool null_first, int direction = -1)
            : union_t(uid, makeQuery(tree, range, null_first, direction), direction, false),
              m_uuid(index.getMemspace().getUUID()), m_index(index), m_tree(std::move(tree)), m_range(range),
              m_null_first(null_first), m_direction(direction)
        {
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::RANGE_TREE); }

        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            writeRangeFields(out, m_index, m_range, m_null_first);
        }

        void getSignature(std::vector<std::uint8_t> &out) const override
        {
            RT_RangeIterator<K>::signatureOf(m_index, m_range, out);
        }

        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<RT_FTIterator>(this->getUID(), m_index, m_tree, m_range, m_null_first, direction);
        }

        void detach() override
        {
            union_t::detach();
            m_tree.detach();
        }

        std::uint64_t getPrefixUUID() const { return m_uuid; }
        Address getIndexAddress() const { return m_index.m_address; }
        const RT_Range<K> &getRange() const { return m_range; }
        bool isNullFirst() const { return m_null_first; }

    protected:
        void rebuildChildren(list_t &children) const override
        {
            children = makeQuery(m_tree, m_range, m_null_first, m_direction);
        }

    private:
        static list_t makeQuery(const SharedPtrWrapper<K> &holder, const RT_Range<K> &range, bool null_first,
                                int direction)
        {
            list_t children;
            RangeTree<K> *tree = holder.get();
            if (!tree) {
                return children;
            }
            auto walk = range.m_min ? tree->lowerBound(*range.m_min) : tree->beginRange(true);
            for (; !walk.isEnd() && range.notAbove(walk.getLowerBound()->m_key); walk.next()) {
                // the block holds keys from its first pair's up to the next range's
                const auto &next = walk.getUpperBound();
                const bool inside = range.notBelow(walk.getLowerBound()->m_key) &&
                                    (next ? range.notAbove(next->m_key) : !range.m_max);
                if (inside) {
                    children.push_back(walk->makeIterator());
                } else {
                    children.push_back(walk->makeIterator(range));
                }
            }
            if (null_first ? !range.m_min : !range.m_max) {
                if (auto null_block = tree->getNullBlock()) {
                    children.push_back(null_block->makeIterator());
                }
            }
            if (direction > 0) {
                for (auto &child : children) {
                    child = child->beginTyped(direction);
                }
            }
            return children;
        }

        const std::uint64_t m_uuid;
        const mptr m_index;
        const SharedPtrWrapper<K> m_tree;
        const RT_Range<K> m_range;
        const bool m_null_first;
        const int m_direction;
    };

}
