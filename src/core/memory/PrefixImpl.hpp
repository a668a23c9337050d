// PrefixImpl: the prefix over a storage and its own page cache. A read-write prefix works in
// the state after the storage's newest one (the open transaction); commit makes it durable and
// moves on, atomic sections work one state higher each and merge back or are thrown away. A
// read-only prefix works in the storage's newest state and follows other processes' commits
// through refresh. Byte ranges map to one page lock each: a data-page lock for a range inside
// one page, a boundary lock for a range from inside one page into the next, a wide lock for
// whole pages (with a residual page lock for a partial last page).
// Always owned by a shared pointer. Not thread-safe: callers hold the API mutex, and state
// numbers change only while the fixture holds its commit mutex exclusively.
// Invariant: m_state_num - m_atomic_depth is the state of the enclosing transaction (read-write)
// or the newest state seen (read-only); the page cache holds one open section per depth.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <core/memory/Prefix.hpp>
#include <core/memory/PrefixCache.hpp>

namespace hvk
{

    class BaseStorage;
    class CacheRecycler;

    // Which lock kind serves a range.
    enum class RangeKind : std::uint8_t
    {
        // inside one page
        page,
        // two pages, starting inside the first
        boundary,
        // whole pages from the first page's start, the last one possibly partial
        wide,
    };

    // InternalException "Unaligned wide range: " + address for three or more pages that do not
    // start on a page boundary. Requires: size > 0.
    RangeKind getRangeKind(Address address, std::uint64_t size, unsigned shift);

    // The newest state not after state_num in which any page of first ... end - 1 was written
    // (0 for an empty run). A wide lock's diff flush leaves its unchanged pages at older states,
    // and each page of a read at this state resolves to its own newest version.
    // The storage's findMutation failure for an unwritten page passes through.
    template <typename StorageT>
    std::uint32_t findUniqueMutation(const StorageT &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num)
    {
        std::uint32_t result = 0;
        for (std::uint64_t page = first_page; page < end_page; ++page) {
            const std::uint32_t mutation = storage.findMutation(page, state_num);
            if (mutation > result) {
                result = mutation;
            }
        }
        return result;
    }

    // The same over the pages that have a version; false (mutation_id untouched) when none has.
    template <typename StorageT>
    bool tryFindUniqueMutation(const StorageT &storage, std::uint64_t first_page, std::uint64_t end_page,
                               std::uint32_t state_num, std::uint32_t &mutation_id)
    {
        bool found = false;
        std::uint32_t result = 0;
        for (std::uint64_t page = first_page; page < end_page; ++page) {
            std::uint32_t mutation = 0;
            if (storage.tryFindMutation(page, state_num, mutation)) {
                result = found ? std::max(result, mutation) : mutation;
                found = true;
            }
        }
        if (found) {
            mutation_id = result;
        }
        return found;
    }

    class PrefixImpl : public Prefix, public std::enable_shared_from_this<PrefixImpl>
    {
    public:
        // dirty_meter: the workspace's count of bytes in dirty page locks.
        PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler *recycler,
                   std::shared_ptr<BaseStorage> storage);
        PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler &recycler,
                   std::shared_ptr<BaseStorage> storage);
        ~PrefixImpl() override;

        // A page already mapped in the current state (outside atomic sections) comes from the
        // cache's fast page table, without the page maps (and walks read it in place, see
        // Prefix::mapForWalk); a write takes that path only when the page's lock is the state's
        // own version.
        MemLock mapRange(Address address, std::uint64_t size, AccessFlags options) override;
        // Maps at an explicit state.
        MemLock mapRange(Address address, std::uint64_t size, std::uint32_t state_num, AccessFlags options);

        // Records the lock for the fast path when it serves the current state.
        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page_num, std::uint32_t state_num, AccessFlags options);
        // The page locks come from the fast page table when it holds both as mapPage gives them.
        // Requires: options hold read.
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, Address address, std::uint64_t size,
                                                       std::uint32_t state_num, AccessFlags options);
        // end_page: one past the last page. Requires: address on a page boundary.
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, Address address,
                                               std::uint64_t size, std::uint32_t state_num, AccessFlags options);
        // Adds read when the address or the size is not a multiple of the page size.
        void adjustAccessMode(AccessFlags &options, Address address, std::uint64_t size) const;

        std::uint64_t getPageSize() const override;
        std::uint32_t getStateNum(bool finalized) const override;
        // Writes every dirty page version of the open state; the state moves on only when the
        // storage made something durable. A failure leaves the state, and every change not
        // written yet dirty and queued; the storage's commit is ended either way.
        std::uint32_t commit(ProcessTimer *timer = nullptr) override;
        // Closes the storage, then releases the page cache (dirty pages are not written), so that
        // a prefix held past its workspace keeps nothing of the workspace's recycler or counters.
        void close(ProcessTimer *timer = nullptr) override;
        std::uint64_t getLastUpdated() const override;
        bool beginRefresh() override;
        // Hides the cached versions of the pages that other processes changed.
        bool completeRefresh() override;
        AccessType getAccessType() const override;
        BaseStorage &getStorage() const override;
        // A view of a committed state, the last one by default. InputException "Unable to create
        // snapshot, no data transaction yet" on a read-write prefix without a commit; InputException
        // "Requested state number is not available (" + name + "): " + state for 0 or an
        // uncommitted state.
        // The view holds this prefix alive.
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = {}) const override;
        std::uint64_t getDirtySize() const override;
        void beginAtomic() override;
        // Without an open section both fail (InternalException from the cache) before anything
        // changes.
        void endAtomic() override;
        void cancelAtomic() override;
        void cleanup() const override;
        std::uint64_t flushDirty(std::uint64_t limit) override;
        // "dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow".
        void getStats(const StatsCallback &callback) const override;

        PrefixCache &getCache() const { return m_cache; }

    private:
        // Points the fast path at the current state, or at none inside a section.
        void serveCurrentState();
        // The page's lock from the fast page table when it holds the one mapPage would return at
        // the current state (outside sections) for the options, else null.
        std::shared_ptr<DP_Lock> findFast(std::uint64_t page_num, AccessFlags options) const;
        // mapPage's lookup or new version.
        std::shared_ptr<DP_Lock> findOrMakePage(std::uint64_t page_num, std::uint32_t state_num,
                                                AccessFlags options);
        // Maps the residual page of a wide range once, always with read.
        void mapResidual(std::shared_ptr<DP_Lock> &res_lock, std::uint64_t page_num, std::uint32_t state_num,
                         AccessFlags options);

        const std::shared_ptr<BaseStorage> m_storage;
        const AccessType m_access_type;
        const std::uint64_t m_page_size;
        const unsigned m_shift;
        std::uint32_t m_state_num;
        // Views look versions up in it through const access.
        mutable PrefixCache m_cache;
        std::uint32_t m_atomic_depth = 0;
    };

}
