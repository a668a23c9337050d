// RangeIteratorFactory<K>: the stored form of a range query over one range index: the index
// (its record in its prefix's memspace), the holder of its range tree, the RT_Range and the
// null-first flag. Each run of the query asks it for a fresh RT_RangeIterator (plain walks,
// counts, signatures) or RT_FTIterator (joins with tag queries) over the same result set.
// Stored form (kind 1), 37 to 55 bytes: u16 1, the index fields (RT_IndexFields.hpp), the
// RT_Range and u8 null-first. Fixed once built; any number of iterators may be handed out.
// Not thread-safe beyond that: one query, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/range_tree/IteratorFactory.hpp>
#include <core/collections/range_tree/RT_FTIterator.hpp>
#include <core/collections/range_tree/RT_IndexFields.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/collections/range_tree/RT_RangeIterator.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> class RangeIteratorFactory : public IteratorFactory
    {
    public:
        RangeIteratorFactory(const mptr &index, SharedPtrWrapper<K> tree, const RT_Range<K> &range, bool null_first)
            : m_index(index), m_tree(std::move(tree)), m_range(range), m_null_first(null_first)
        {
        }

        std::unique_ptr<FT_IteratorBase> createBaseIterator() const override
        {
            return std::make_unique<RT_RangeIterator<K>>(FT_IteratorBase::nextUID(), m_index, m_tree, m_range,
                                                         m_null_first);
        }

        std::unique_ptr<FT_Iterator<UniqueAddress>> createFTIterator() const override
        {
            return std::make_unique<RT_FTIterator<K>>(FT_IteratorBase::nextUID(), m_index, m_tree, m_range,
                                                      m_null_first);
        }

        std::uint16_t getSerialTypeId() const override { return 1; }

        void serializeImpl(std::vector<std::uint8_t> &out) const override
        {
            writeRangeFields(out, m_index, m_range, m_null_first);
        }

        const mptr &getIndex() const { return m_index; }
        const RT_Range<K> &getRange() const { return m_range; }
        bool isNullFirst() const { return m_null_first; }

    private:
        const mptr m_index;
        const SharedPtrWrapper<K> m_tree;
        const RT_Range<K> m_range;
        const bool m_null_first;
    };

}
