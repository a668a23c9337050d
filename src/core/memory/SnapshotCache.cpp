/*
 * Files existing page locks in a snapshot view's own maps, then reports them to the recycler.
 */
#include <core/memory/SnapshotCache.hpp>

#include <core/memory/CacheRecycler.hpp>

namespace hvk
{

    namespace
    {
        template <typename LockT>
        void enter(PageMap<LockT> &map, CacheRecycler *recycler, const std::shared_ptr<LockT> &lock,
                   std::uint32_t state_num)
        {
            map.insert(state_num, lock);
            if (recycler) {
                recycler->update(lock);
            }
        }
    }

    SnapshotCache::SnapshotCache(BaseStorage &storage, CacheRecycler *recycler)
        : PrefixCache(storage, recycler, nullptr)
    {
    }

    void SnapshotCache::insert(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num)
    {
        // The fast-page entry is keyed by page number, the address shifted right by m_shift, and
        // is dropped before the map gains the version.
        m_fast_pages.forget(lock->getAddress() >> m_shift);
        enter(m_dp_map, m_recycler, lock, state_num);
    }

    void SnapshotCache::insertWide(std::shared_ptr<WideLock> lock, std::uint32_t state_num)
    {
        enter(m_wide_map, m_recycler, lock, state_num);
    }

}
