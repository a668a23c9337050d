// selectModCandidates: narrows a query to the objects that lie on data pages written in a range
// of states of its prefix's storage, the candidates for having been modified there; getDPBound
// gives the last key of a data page. A key's data page is (key >> 14) >> page shift.
// Reentrant; the storage is read under its own lock.
#pragma once

#include <cstdint>
#include <memory>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{
    class BaseStorage;
}

namespace hvk::object_model
{

    // The largest UniqueAddress value on the data page: ((page + 1) << shift) << 14, minus 1.
    constexpr std::uint64_t getDPBound(std::uint64_t page, std::uint32_t shift)
    {
        return (((page + 1) << shift) << UniqueAddress::INSTANCE_ID_BITS) - 1;
    }

    // The results of the query that lie on pages the storage's data-page change logs name from
    // from_state up to and including to_state (direction -1, unique keys); null when the query
    // is null or no page changed there. InternalException "Page size is not a power of 2: " +
    // the size for such a storage.
    std::unique_ptr<FT_Iterator<UniqueAddress>> selectModCandidates(std::unique_ptr<FT_Iterator<UniqueAddress>> query,
                                                                    const BaseStorage &storage,
                                                                    std::uint32_t from_state, std::uint32_t to_state);

}
