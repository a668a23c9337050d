// PrefixCache: the page cache of one prefix. It keeps every page version in use, data-page,
// wide and boundary locks each in a PageMap keyed by (page, state), finds the newest version
// not newer than a state (a wide or boundary one only for its own size: a range of another size
// from the same address is a version of its own over the same pages), creates versions read
// from the storage or copied for a newer state, and writes the dirty ones at commit (boundary
// locks into their pages, then wide locks, then data pages, each queue by diffs first, in full
// for what declined). It also runs the page-level half of atomic sections (one list of
// volatile locks per open section), refresh (missing markers) and the statistics. A fast page
// table serves pages that the prefix mapped in its current state without the maps: the cache
// forgets a page there whenever a version of it is made, moved or hidden, and empties the table
// when sections open or close, at refresh and at clear; hits record their use with the
// recycler's mark, not its mutex.
// Ownership: the maps hold their locks weakly; MemLocks, the recycler, the dirty-page queues and
// the sections' lists keep them alive. The cache owns the queues that its locks' contexts name,
// so it must outlive their use.
// Thread-safety: every path that maps pages runs under the API mutex: lookups, new versions,
// commits, sections, refreshes, release, and the recycler's evictions that any prefix's mapping
// starts, which take locks out of the fast page table (debug builds check it there). Commits,
// section changes and refreshes do not overlap lookups. Each map guards itself, so statistics
// walks may run from other threads. The cache never holds two map mutexes at once, nor one while
// it reads the storage or calls the recycler.
// Invariants: the markers stay alive as long as the cache; a lock made with no_flush is in the
// list of the section of its state, and keeps no_flush in the enclosing section's list when that
// one merges while another stays open; a wide lock's residual is a version of the last page not
// newer than the wide lock (so never a section's copy under a version outside that section).
// Requires: a lock is made with no_flush only while a section is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/BoundaryLock.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/DirtyCache.hpp>
#include <core/memory/FastPageTable.hpp>
#include <core/memory/PageMap.hpp>
#include <core/memory/StorageContext.hpp>
#include <core/memory/WideLock.hpp>

namespace hvk
{

    class BaseStorage;
    class CacheRecycler;
    class ProcessTimer;

    class PrefixCache
    {
    public:
        // The locks made or copied in one open atomic section.
        struct VolatileLocks
        {
            std::uint32_t m_state_num = 0;
            std::vector<std::shared_ptr<DP_Lock>> m_dp_locks;
            std::vector<std::shared_ptr<WideLock>> m_wide_locks;
            std::vector<std::shared_ptr<BoundaryLock>> m_boundary_locks;
            // the pages whose versions the section's versions hid with a marker at its state
            std::vector<std::pair<bool, std::uint64_t>> m_hidden;
        };

        // recycler and dirty_meter may be null (a snapshot view's cache).
        PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::uint64_t> *dirty_meter);
        PrefixCache(const PrefixCache &) = delete;
        PrefixCache &operator=(const PrefixCache &) = delete;
        virtual ~PrefixCache();

        // The newest version of the page not newer than state_num, its state in read_state_num;
        // none when uncached or hidden by a marker. For a write it moves a clean version that
        // nobody else holds to state_num in place (dirty) and reports state_num.
        std::shared_ptr<DP_Lock> findPage(std::uint64_t page_num, std::uint32_t state_num, AccessFlags options,
                                          std::uint32_t &read_state_num);
        // The fast path (FastPageTable): the table, and the state its lookups answer for (the
        // prefix's current one, none inside an atomic section).
        const FastPageTable &getFastPages() const { return m_fast_pages; }
        void serveFast(std::optional<std::uint32_t> state_num) { m_fast_pages.serve(state_num); }
        // Records the lock for the fast path when the recycler holds it. The table serves one
        // state at a time: recording at another state forgets what it held. Requires: the lock is
        // what findPage gives for a read of the page at the state.
        void enterFast(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<DP_Lock> &lock);
        // A new page lock (read at read_state_num with read), entered under the larger state.
        // Storage errors propagate and nothing is entered.
        std::shared_ptr<DP_Lock> createPage(std::uint64_t page_num, std::uint32_t read_state_num,
                                            std::uint32_t state_num, AccessFlags options,
                                            std::shared_ptr<ResourceLock> cow_lock);
        // The copy-on-write version of the lock for state_num.
        std::shared_ptr<DP_Lock> insertCopy(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num,
                                            AccessFlags options);

        // (true, lock): the wide lock to use; (false, none): a miss; (true, none): call again with
        // the residual lock of the last page. A version serves its own size only: the newest one
        // of another range from the address is a miss, once its changes are written out (see
        // writeOut) so that a new version reads them. An expired version is rebuilt only over a
        // residual of its own state, else it is a miss. Storage errors of the write-out propagate.
        std::pair<bool, std::shared_ptr<WideLock>> findRange(std::uint64_t first_page, Address address,
                                                             std::uint64_t size, std::uint32_t state_num,
                                                             AccessFlags options, std::uint32_t &read_state_num,
                                                             std::shared_ptr<DP_Lock> res_lock);
        // A new wide lock (read at read_state_num with read), entered under the larger state. One
        // made for a read (state_num 0) with a residual is the version of the newer of the read
        // state and the residual's; at an open section's state it joins that section (no_flush).
        std::shared_ptr<WideLock> createRange(std::uint64_t first_page, std::uint64_t size,
                                              std::uint32_t read_state_num, std::uint32_t state_num,
                                              AccessFlags options, std::shared_ptr<DP_Lock> res_lock,
                                              std::shared_ptr<ResourceLock> cow_lock);
        std::shared_ptr<WideLock> insertWideCopy(std::shared_ptr<WideLock> lock, std::uint32_t state_num,
                                                 AccessFlags options, std::shared_ptr<DP_Lock> res_lock);

        // The cached boundary lock of the size (whatever its state), or one built over the two
        // page locks when they are given or cached, once a newest lock of another range from the
        // address has copied its changes into its pages; none otherwise, and for a write over
        // pages older than state_num. Fills lhs and rhs with the cached page locks it looked up;
        // a lock it builds takes them over (they are left empty).
        std::shared_ptr<BoundaryLock> findBoundaryRange(std::uint64_t first_page, Address address, std::uint64_t size,
                                                        std::uint32_t state_num, AccessFlags options,
                                                        std::uint32_t &read_state_num, std::shared_ptr<DP_Lock> &lhs,
                                                        std::shared_ptr<DP_Lock> &rhs);
        // A boundary lock for state_num over the two page locks, with the given lock's bytes.
        std::shared_ptr<BoundaryLock> insertCopy(Address address, std::uint64_t size, const BoundaryLock &lock,
                                                 std::shared_ptr<DP_Lock> lhs, std::shared_ptr<DP_Lock> rhs,
                                                 std::uint32_t state_num, AccessFlags options);

        // Writes every dirty lock. Storage errors propagate; what was not written stays queued.
        // Past 512 boundary entries, drops those whose locks nobody holds.
        void commit(ProcessTimer *timer = nullptr);
        // Copies every boundary lock's changes into its page locks and every wide lock's tail
        // into its residual.
        void flushBoundary();
        // Bytes held by both dirty-page queues.
        std::uint64_t getDirtySize() const;
        // Writes dirty locks that nobody else holds, wide ones first, until the limit; returns
        // the bytes written.
        std::uint64_t flushDirty(std::uint64_t limit);

        std::uint64_t getPageSize() const { return m_page_size; }
        BaseStorage &getStorage() const { return m_storage; }
        const PageMap<DP_Lock> &getDPMap() const { return m_dp_map; }
        const PageMap<BoundaryLock> &getBoundaryMap() const { return m_boundary_map; }
        const PageMap<WideLock> &getWideMap() const { return m_wide_map; }
        CacheRecycler *getCacheRecycler() const { return m_recycler; }

        // Opens a section at state_num (the enclosing state plus 1).
        void beginAtomic(std::uint32_t state_num);
        // Folds the top section (from_state) into the enclosing state (to_state) and closes it;
        // reused_locks receives the locks that now serve the enclosing state. The merged locks
        // keep no_flush while an enclosing section stays open. InternalException "endAtomic
        // without beginAtomic" when no section is open.
        void merge(std::uint32_t from_state, std::uint32_t to_state,
                   std::vector<std::shared_ptr<ResourceLock>> &reused_locks);
        // Forgets every version of the top section and closes it. InternalException
        // "cancelAtomic without beginAtomic" when no section is open.
        void rollback(std::uint32_t state_num);
        // Enters the lock as its range's version at state_num, or lets the existing version take
        // over its changes and returns that version. A range across pages names a WideLock.
        std::shared_ptr<DP_Lock> replaceRange(Address address, std::uint64_t size, std::uint32_t state_num,
                                              std::shared_ptr<DP_Lock> lock);
        // The same for the boundary map; true when an existing version took over.
        bool replaceBoundaryRange(Address address, std::uint64_t size, std::uint32_t state_num,
                                  std::shared_ptr<BoundaryLock> lock);
        // Removes the entry with exactly (first page, state): data-page map for a range in one
        // page, wide map otherwise. Nothing when there is none.
        void eraseRange(Address address, std::uint64_t size, std::uint32_t state_num);
        void eraseBoundaryRange(Address address, std::uint64_t size, std::uint32_t state_num);
        // Hides the cached versions of the page, and of every cached wide range that may cover
        // it, from lookups at state_num and later.
        void markAsMissing(std::uint64_t page_num, std::uint32_t state_num);
        // Empties the boundary map.
        void beginRefresh();
        // Drops the entries whose locks died and the markers that a later entry took over from,
        // up to state_num or to the state an open section started from (const: the maps are
        // mutable).
        void clearExpired(std::uint32_t state_num) const;
        // (dirty pages queued, those of them with a diff base), wide locks counted by whole pages.
        std::pair<std::uint64_t, std::uint64_t> getCoWStats() const;
        // Bytes of the alive data-page locks plus the whole-page bytes of the alive wide locks.
        std::uint64_t getSizeOfResources() const;
        // Every alive boundary, then wide, then data-page lock; the markers are left out.
        void forEach(const std::function<void(ResourceLock &)> &callback) const;
        // Forgets every change and every entry, also the locks of this storage in the recycler and
        // the dirty queues' bytes on the workspace's counter; nothing is written.
        void release();
        // Empties the boundary, wide and data-page maps.
        void clear();
        bool empty() const;

    protected:
        const std::uint64_t m_page_size;
        const unsigned m_shift;
        const std::uint64_t m_mask;
        BaseStorage &m_storage;
        DirtyCache m_dirty_dp_cache;
        DirtyCache m_dirty_wide_cache;
        const StorageContext m_dp_context;
        const StorageContext m_wide_context;
        mutable PageMap<DP_Lock> m_dp_map;
        mutable PageMap<BoundaryLock> m_boundary_map;
        mutable PageMap<WideLock> m_wide_map;
        CacheRecycler *const m_recycler;
        FastPageTable m_fast_pages;
        const std::shared_ptr<DP_Lock> m_missing_dp_lock;
        const std::shared_ptr<WideLock> m_missing_wide_lock;
        // Innermost section at the back.
        std::vector<VolatileLocks> m_volatile_locks;

    private:
        // Hands a new or copied lock to the top section's list (no_flush) or the recycler.
        template <typename LockT>
        void registerLock(const std::shared_ptr<LockT> &lock, AccessFlags options,
                          std::vector<std::shared_ptr<LockT>> VolatileLocks::*list);
        // Whether a found version may move to state_num in place: a write outside a section, a
        // clean version that no snapshot shares and that only the caller and the recycler hold.
        // use_count: the lock's owners, this lookup's reference included.
        static bool canMoveInPlace(const ResourceLock &lock, long use_count, std::uint32_t read_state_num,
                                   std::uint32_t state_num, AccessFlags options);
        // Writes a dirty wide lock at its state, then its residual, which received its tail, so
        // that another range over the same pages reads their bytes from the storage and the lock
        // has nothing left to write over it. A lock of an open section (no_flush) keeps its changes.
        static void writeOut(WideLock &lock);
        // The open section of the state, if any.
        VolatileLocks *findSection(std::uint32_t state_num);
        // Records a use in the recycler, when there is one and the lock is not a section's.
        void touch(const std::shared_ptr<ResourceLock> &lock, AccessFlags options) const;
        // The sizes of the two parts of a boundary range that starts at address in first_page.
        std::pair<std::uint64_t, std::uint64_t> boundarySizes(std::uint64_t first_page, Address address,
                                                              std::uint64_t size) const;

        // Takes the section's boundary locks, hands their changes to their page locks and drops
        // their entries of from_state.
        std::vector<std::shared_ptr<BoundaryLock>> takeBoundaryLocks(VolatileLocks &section,
                                                                     std::uint32_t from_state);
        // resetNoFlush unless an enclosing section stays open.
        void makeFlushable(ResourceLock &lock) const;
        // Enters the marker under exactly (page, state) in the map of that kind (wide or data-page),
        // and in the list of the open section of the state, if any.
        void hide(bool wide, std::uint64_t page_num, std::uint32_t state_num);
        // Whether the entry under exactly (page, state) of that kind holds the marker.
        bool isHidden(bool wide, std::uint64_t page_num, std::uint32_t state_num) const;
        // Removes the marker under exactly (page, state) of that kind; false when none is there.
        bool unhide(bool wide, std::uint64_t page_num, std::uint32_t state_num);
        // Hides the version that a lookup of that kind at the state gives, if any and not a
        // marker, once a dirty one has written its bytes (a section's keeps them).
        void hideNewest(bool wide, std::uint64_t page_num, std::uint32_t state_num);
        // A version made for writing at state_num over pages makes the cached versions of the
        // other kind over them stale from that state on: they are hidden there, once a dirty one
        // has written its bytes, so that the new version and later lookups read the pages from
        // the storage. supersedeRanges: the wide versions that span a page from first_page to
        // end_page with one of their whole pages (whole_only) or with any byte. supersedePages:
        // those of a wide version's whole pages, wide (its own older ones too, as its entry
        // takes the marker's place) and data-page.
        void supersedeRanges(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num,
                             bool whole_only);
        void supersedePages(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num);
    };

}
