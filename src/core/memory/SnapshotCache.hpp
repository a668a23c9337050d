// SnapshotCache: the page cache of a snapshot view. Besides what every page cache does, it
// enters versions shared from the head prefix's cache under the state they were found at.
// Built over the head's storage and recycler, with no dirty-bytes counter: a view never writes.
// Thread-safety: that of PrefixCache (each map guards itself).
#pragma once

#include <cstdint>
#include <memory>

#include <core/memory/PrefixCache.hpp>

namespace hvk
{

    class SnapshotCache : public PrefixCache
    {
    public:
        SnapshotCache(BaseStorage &storage, CacheRecycler *recycler);

        // Enters the lock under the state and records its use with the recycler, if any.
        void insert(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num);
        void insertWide(std::shared_ptr<WideLock> lock, std::uint32_t state_num);
    };

}
