// IteratorFactory: a stored recipe for a query over object addresses that hands out, each time
// the query runs, a plain iterator and a joinable FT iterator over the same result set. Its
// stored form is the u16 kind (getSerialTypeId) and then the kind's own fields. The only kind
// is the range factory (RangeIteratorFactory, kind 1). Factories never change once built;
// thread-safety is the implementation's.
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

    class IteratorFactory : public serial::Serializable
    {
    public:
        void serialize(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeImpl(out);
        }

        virtual std::unique_ptr<FT_IteratorBase> createBaseIterator() const = 0;
        virtual std::unique_ptr<FT_Iterator<UniqueAddress>> createFTIterator() const = 0;
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeImpl(std::vector<std::uint8_t> &out) const = 0;
    };

}
