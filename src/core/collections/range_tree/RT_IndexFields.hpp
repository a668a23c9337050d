// The fields that open every stored range factory, range FT iterator and sort iterator, and
// their signatures: u64 serial type id of the key type K (4 for i64, 8 for u64), u64 that of
// UniqueAddress (10), u64 prefix UUID of the index's memspace and u64 index address.
// A range query goes on with its RT_Range and u8 null-first.
// InternalException "Memspace.UUID is not set" for a memspace without a UUID. Reentrant.
#pragma once

#include <cstdint>
#include <vector>

#include <core/collections/range_tree/RT_Range.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/bytes.hpp>
#include <core/serialization/type_id.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <typename K> void writeIndexFields(std::vector<std::uint8_t> &out, const mptr &index)
    {
        serial::write(out, serial::typeId<K>());
        serial::write(out, serial::typeId<UniqueAddress>());
        serial::write(out, index.getMemspace().getUUID());
        serial::write(out, index.m_address.m_value);
    }


    template <typename K>
    void writeRangeFields(std::vector<std::uint8_t> &out, const mptr &index, const RT_Range<K> &range, bool null_first)
    {
        writeIndexFields<K>(out, index);
        range.serialize(out);
        serial::write(out, std::uint8_t(null_first ? 1 : 0));
    }

}
