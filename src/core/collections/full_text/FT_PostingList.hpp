// The posting lists of the inverted indexes, seen from the query leaves: FT_PostingListAccess
// gives the index type id under which a leaf over a list of ItemT items is stored.
// Stateless; the type ids are registered on first use (callers hold the API mutex).
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename ItemT> struct FT_PostingListAccess
    {
        static std::uint64_t typeId()
        {
            return serial::composeIndexTypeId(serial::IndexKind::MORPHING_BINDEX, serial::typeId<ItemT>(),
                                              serial::typeId<Address>());
        }
    };

}
