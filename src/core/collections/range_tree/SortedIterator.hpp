// SortedIterator: a query iterator over object addresses that yields them in an order of its
// own (by a range index's key), with the unsorted query behind it for counting and joining
// (beginFTQuery) and fresh sorted copies (beginSorted). Stored form: the u16 kind
// (getSerialTypeId) and the kind's own fields; the only kind is RT_SortIterator (1).
// Not thread-safe: one query, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/Serializable.hpp>
#include <core/serialization/bytes.hpp>

namespace hvk
{

    class SortedIterator : public FT_IteratorBase, public serial::Serializable
    {
    public:
        using FT_IteratorBase::FT_IteratorBase;

        // The sort is restricted to a query's objects.
        virtual bool hasFTQuery() const = 0;
        // That query, restarted in direction -1, or null.
        virtual std::unique_ptr<FT_Iterator<UniqueAddress>> beginFTQuery() const = 0;
        // A fresh copy at its first item with this uid, restricted to the filter when one is given.
        virtual std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<FT_Iterator<UniqueAddress>> filter) const = 0;
        virtual std::uint16_t getSerialTypeId() const = 0;

        void serialize(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeImpl(out);
        }
        virtual void serializeImpl(std::vector<std::uint8_t> &out) const = 0;
    };

}
