/*
 * Turns a byte range and a state number into one lock, then returns a pointer into that lock's
 * buffer. Each lookup tries the cache first and asks the storage for a stored version only when no
 * cached one can be used; a write that finds an older version makes a new one for its own state.
 * Boundary and wide mappings get the page locks they need through the same single-page path, so
 * the rules for reusing, copying and creating pages hold for them too. The working state number
 * and the section depth steer all of this, and each change to them must be followed by
 * serveCurrentState, or the fast page table would answer for the wrong state.
 */
#include <core/memory/PrefixImpl.hpp>

#include <tuple>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/BoundaryLock.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/PrefixViewImpl.hpp>
#include <core/memory/WideLock.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BaseStorage.hpp>
#include <core/utils/FailPoint.hpp>
#include <core/utils/ProcessTimer.hpp>

namespace hvk
{

    namespace
    {
        // A child timer of the given one, when one is given.
        class ChildTimer
        {
        public:
            ChildTimer(const char *name, ProcessTimer *parent)
            {
                if (parent) {
                    m_timer.emplace(name, parent);
                }
            }

            // The pointer refers into this object's optional, so it is valid only while the
            // ChildTimer lives. Null means no timing was requested.
            ProcessTimer *get() { return m_timer ? &*m_timer : nullptr; }

        private:
            std::optional<ProcessTimer> m_timer;
        };
    }

    // With shift 12, address 0x1FF0 and size 0x20 touch pages 1 and 2 from inside page 1, which is
    // a boundary range. Address 0x2000 with size 0x1800 touches pages 2 and 3 from a page start,
    // which is a wide range.
    RangeKind getRangeKind(Address address, std::uint64_t size, unsigned shift)
    {
        const std::uint64_t first = address >> shift;
        // Uses the last byte, not the end address, so a range that ends exactly on a page boundary
        // does not count the page after it. A size of 0 would break the subtraction.
        const std::uint64_t last = (address + size - 1) >> shift;
        const bool aligned = (address & ((std::uint64_t(1) << shift) - 1)) == 0;
        if (first == last) {
            return RangeKind::page;
        }
        // Must come before the two-page test: an aligned range over two pages is wide, and only an
        // unaligned one is a boundary range.
        if (aligned) {
            return RangeKind::wide;
        }
        if (last == first + 1) {
            return RangeKind::boundary;
        }
        THROWF(InternalException) << "Unaligned wide range: " << address;
        return RangeKind::wide;
    }

    // A storage whose newest state is 7 gives a read-write prefix the working state 8 and a
    // read-only one the state 7. The later members are initialized from m_storage, so it has to
    // stay declared before them.
    PrefixImpl::PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler *recycler,
                           std::shared_ptr<BaseStorage> storage)
        : Prefix(std::move(name)), m_storage(std::move(storage)), m_access_type(m_storage->getAccessType()),
          m_page_size(m_storage->getPageSize()), m_shift(getPageShift(m_page_size, true)),
          m_state_num(m_storage->getMaxStateNum() + (m_access_type == AccessType::READ_WRITE ? 1 : 0)),
          m_cache(*m_storage, recycler, &dirty_meter)
    {
        setFastPages(&m_cache.getFastPages());
        serveCurrentState();
    }

    PrefixImpl::PrefixImpl(std::string name, std::atomic<std::uint64_t> &dirty_meter, CacheRecycler &recycler,
                           std::shared_ptr<BaseStorage> storage)
        : PrefixImpl(std::move(name), dirty_meter, &recycler, std::move(storage))
    {
    }

    PrefixImpl::~PrefixImpl() = default;

    void PrefixImpl::serveCurrentState()
    {
        // Inside a section the table gets no state to serve, so lookups go through the page maps
        // until the outermost section ends.
        m_cache.serveFast(m_atomic_depth == 0 ? std::optional<std::uint32_t>(m_state_num) : std::nullopt);
    }

    MemLock PrefixImpl::mapRange(Address address, std::uint64_t size, AccessFlags options)
    {
        failPoint("prefix.range", address);
        const std::uint64_t page_num = address >> m_shift;
        FastPageTable::Hit hit;
        // A hit needs the whole range inside one page. A write is also refused when the cached
        // lock belongs to an older state, because writing there would change a version that is
        // already visible under that state; it then takes the full path, which makes a new
        // version.
        if (((address + size - 1) >> m_shift) == page_num && m_cache.getFastPages().find(page_num, hit) &&
            (hit.m_own_state || !options[AccessOptions::write])) {
            return MemLock(hit.m_buffer + (address & (m_page_size - 1)), CacheRecycler::reference(*hit.m_lock));
        }
        return mapRange(address, size, m_state_num, options);
    }

    MemLock PrefixImpl::mapRange(Address address, std::uint64_t size, std::uint32_t state_num, AccessFlags options)
    {
        failPoint("prefix.map");
        // Set for reads as well, but the read branches below take the flag off again before they
        // create a lock.
        if (m_atomic_depth > 0) {
            options.set(AccessOptions::no_flush);
        }
        if (m_access_type == AccessType::READ_ONLY) {
            options.set(AccessOptions::unique);
        }
        const std::uint64_t first = address >> m_shift;
        std::shared_ptr<ResourceLock> lock;
        switch (getRangeKind(address, size, m_shift)) {
            case RangeKind::page:
                // Only the single-page case needs this. A boundary range gets read unconditionally
                // because it starts inside a page, and a wide range leaves its partial tail to the
                // residual lock.
                adjustAccessMode(options, address, size);
                lock = mapPage(first, state_num, options);
                break;
            case RangeKind::boundary:
                lock = mapBoundaryRange(first, address, size, state_num, options | AccessOptions::read);
                break;
            case RangeKind::wide:
                // The end is exclusive: address 0x2000 with size 0x1800 and shift 12 gives first
                // page 2 and end page 4.
                lock = mapWideRange(first, ((address + size - 1) >> m_shift) + 1, address, size, state_num, options);
                break;
        }
        // A lock can start before the requested address, as a page lock does, so the offset is
        // added. The pointer is taken before the lock is moved into the result.
        std::uint8_t *buffer = lock->getBuffer() + (address - lock->getAddress());
        return MemLock(buffer, std::move(lock));
    }

    void PrefixImpl::adjustAccessMode(AccessFlags &options, Address address, std::uint64_t size) const
    {
        // One test covers both values, since a low bit set in either survives the OR. With
        // 4096-byte pages, 0x3000 and size 0x1000 leave the options alone, while size 0x800 adds
        // read so that the untouched half of the page keeps its contents.
        if (((address | size) & (m_page_size - 1)) != 0) {
            options.set(AccessOptions::read);
        }
    }

    std::shared_ptr<DP_Lock> PrefixImpl::mapPage(std::uint64_t page_num, std::uint32_t state_num,
                                                 AccessFlags options)
    {
        std::shared_ptr<DP_Lock> lock = findOrMakePage(page_num, state_num, options);
        // Locks for older states or for open sections are not recorded, because the table serves
        // just the current state outside sections.
        if (state_num == m_state_num && m_atomic_depth == 0) {
            m_cache.enterFast(page_num, state_num, lock);
        }
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixImpl::findFast(std::uint64_t page_num, AccessFlags options) const
    {
        FastPageTable::Hit hit;
        if (!m_cache.getFastPages().find(page_num, hit) || (options[AccessOptions::write] && !hit.m_own_state)) {
            return nullptr;
        }
        return std::static_pointer_cast<DP_Lock>(CacheRecycler::reference(*hit.m_lock));
    }

    // Picks the cheapest source for the page: a cached version, then a stored one, then an empty
    // page. A read accepts the version visible at state_num, however old, while a write must end
    // with a version of exactly state_num.
    std::shared_ptr<DP_Lock> PrefixImpl::findOrMakePage(std::uint64_t page_num, std::uint32_t state_num,
                                                        AccessFlags options)
    {
        std::uint32_t found_state = 0;
        std::shared_ptr<DP_Lock> lock = m_cache.findPage(page_num, state_num, options, found_state);
        if (!options[AccessOptions::write]) {
            if (lock) {
                return lock;
            }
            // This lookup fails for a page that was never written, so reading such a page raises
            // an error instead of returning zeros.
            const std::uint32_t read_state = m_storage->findMutation(page_num, state_num);
            // a read never makes a version of the section's state
            options = options - AccessOptions::no_flush;
            return m_cache.createPage(page_num, read_state, 0, options, nullptr);
        }
        if (lock && found_state == state_num) {
            return lock;
        }
        // Without read the caller overwrites the whole page, so no old contents are loaded and the
        // read state is 0. The create flag is added only on a read-write prefix when neither the
        // cache nor the storage has an earlier version; a cached lock makes the storage lookup
        // unnecessary.
        if (!options[AccessOptions::read]) {
            std::uint32_t mutation = 0;
            if (!lock && m_access_type == AccessType::READ_WRITE &&
                !m_storage->tryFindMutation(page_num, state_num, mutation)) {
                options.set(AccessOptions::create);
            }
            return m_cache.createPage(page_num, 0, state_num, options, std::move(lock));
        }
        // An older version is cached: its contents are copied into a new version, so the old state
        // stays readable as it was.
        if (lock) {
            return m_cache.insertCopy(std::move(lock), state_num, options);
        }
        std::uint32_t mutation = 0;
        // Only the storage has the page. If it was last written in state 5 and the working state
        // is 8, the contents of 5 are loaded and the new version belongs to 8.
        if (m_storage->tryFindMutation(page_num, state_num, mutation)) {
            return m_cache.createPage(page_num, mutation, state_num, options, nullptr);
        }
        // There is nothing to load for a page without any version, so read is dropped and create
        // takes its place.
        return m_cache.createPage(page_num, 0, state_num, (options - AccessOptions::read) | AccessOptions::create,
                                  nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixImpl::mapBoundaryRange(std::uint64_t first_page, Address address,
                                                               std::uint64_t size, std::uint32_t state_num,
                                                               AccessFlags options)
    {
        std::shared_ptr<DP_Lock> lhs;
        std::shared_ptr<DP_Lock> rhs;
        // The right page is looked up only after the left one hits, and both must satisfy the same
        // write rule.
        if (state_num == m_state_num && m_atomic_depth == 0 && (lhs = findFast(first_page, options))) {
            rhs = findFast(first_page + 1, options);
        }
        // The first cache lookup gets both page locks or neither, so a lone left hit is discarded.
        if (!rhs) {
            lhs.reset();
        }
        std::uint32_t found_state = 0;
        std::shared_ptr<BoundaryLock> lock;
        // A null result means the cache could not answer with the page locks it was given. Both
        // pages are then mapped through the normal path and the lookup is repeated with them.
        while (!(lock = m_cache.findBoundaryRange(first_page, address, size, state_num, options, found_state, lhs,
                                                  rhs))) {
            lhs = mapPage(first_page, state_num, options);
            rhs = mapPage(first_page + 1, state_num, options);
        }
        if (!options[AccessOptions::write] || found_state == state_num) {
            return lock;
        }
        // The cache may have found an older boundary lock without needing the page locks. The copy
        // has to rest on pages of the written state, so they are mapped here with the write
        // options.
        if (!lhs) {
            lhs = mapPage(first_page, state_num, options);
        }
        if (!rhs) {
            rhs = mapPage(first_page + 1, state_num, options);
        }
        return m_cache.insertCopy(address, size, *lock, std::move(lhs), std::move(rhs), state_num, options);
    }

    void PrefixImpl::mapResidual(std::shared_ptr<DP_Lock> &res_lock, std::uint64_t page_num,
                                 std::uint32_t state_num, AccessFlags options)
    {
        // Several steps of mapWideRange may ask for the tail page; the first mapping is kept. Read
        // is added even for a pure write, because the bytes after the end of the range must
        // survive.
        if (!res_lock) {
            res_lock = mapPage(page_num, state_num, options | AccessOptions::read);
        }
    }

    std::shared_ptr<WideLock> PrefixImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                       Address address, std::uint64_t size, std::uint32_t state_num,
                                                       AccessFlags options)
    {
        // The address is on a page boundary, so the size alone decides. With 4096-byte pages,
        // 10240 bytes from page 2 give end_page 5, a residual of 2048 bytes and whole_end 4: pages
        // 2 and 3 belong to the wide lock and page 4 to the residual lock.
        const bool has_residual = (size & (m_page_size - 1)) != 0;
        // the pages the wide lock reads and writes itself
        const std::uint64_t whole_end = has_residual ? end_page - 1 : end_page;
        std::shared_ptr<DP_Lock> res_lock;
        std::uint32_t found_state = 0;
        auto [retry, lock] = m_cache.findRange(first_page, address, size, state_num, options, found_state, nullptr);
        // The cache can ask for a second attempt with the tail page's lock. That page is mapped
        // only on request, so a plain hit costs no extra page lookup.
        if (!lock && retry) {
            mapResidual(res_lock, end_page - 1, state_num, options);
            std::tie(retry, lock) =
                m_cache.findRange(first_page, address, size, state_num, options, found_state, res_lock);
        }
        if (!options[AccessOptions::write]) {
            if (lock) {
                return lock;
            }
            // Pages last written in states 5 and 7 are read at state 7. The tail page is left out
            // because its own lock finds its version.
            const std::uint32_t read_state = findUniqueMutation(*m_storage, first_page, whole_end, state_num);
            if (has_residual) {
                mapResidual(res_lock, end_page - 1, state_num, options);
            }
            options = options - AccessOptions::no_flush;
            return m_cache.createRange(first_page, size, read_state, 0, options, std::move(res_lock), nullptr);
        }
        if (lock && found_state == state_num) {
            return lock;
        }
        // The whole pages are overwritten, so they need no read state, but a partial tail is still
        // mapped with its old contents. An older wide lock, if found, is handed on to the new one.
        if (!options[AccessOptions::read]) {
            if (has_residual) {
                mapResidual(res_lock, end_page - 1, state_num, options);
            }
            return m_cache.createRange(first_page, size, 0, state_num, options, std::move(res_lock), std::move(lock));
        }
        if (lock) {
            if (has_residual) {
                mapResidual(res_lock, end_page - 1, state_num, options);
            }
            return m_cache.insertWideCopy(std::move(lock), state_num, options, std::move(res_lock));
        }
        std::uint32_t mutation = 0;
        // Pages without a version are skipped here, unlike in the read branch, where one such page
        // makes the lookup fail. A range that is only partly written can therefore still be opened
        // for writing.
        const bool found = tryFindUniqueMutation(*m_storage, first_page, whole_end, state_num, mutation);
        if (has_residual) {
            mapResidual(res_lock, end_page - 1, state_num, options);
        }
        if (found) {
            return m_cache.createRange(first_page, size, mutation, state_num, options, std::move(res_lock), nullptr);
        }
        // nothing stored yet: start from zeros, as a single page does
        return m_cache.createRange(first_page, size, 0, state_num,
                                   (options - AccessOptions::read) | AccessOptions::create, std::move(res_lock),
                                   nullptr);
    }

    std::uint64_t PrefixImpl::getPageSize() const { return m_page_size; }

    std::uint32_t PrefixImpl::getStateNum(bool finalized) const
    {
        // Removing the depth gives the enclosing state. At state 10 with two open sections this is
        // 8, and the finalized answer on a read-write prefix is 7, the state before the open
        // transaction.
        const std::uint32_t state_num = m_state_num - m_atomic_depth;
        return finalized && m_access_type == AccessType::READ_WRITE ? state_num - 1 : state_num;
    }

    std::uint32_t PrefixImpl::commit(ProcessTimer *timer)
    {
        ChildTimer child("Prefix::commit", timer);
        // Stays outside the try block: if the commit cannot begin, there is none to end.
        m_storage->beginCommit();
        bool written = false;
        try {
            m_cache.commit(child.get());
            written = m_storage->flush(child.get());
        } catch (...) {
            // what was not written stays dirty and queued; the storage's commit still ends
            try {
                // A second failure here is swallowed so that the caller receives the error that
                // stopped the commit.
                m_storage->endCommit();
            } catch (...) {
            }
            throw;
        }
        // If state 8 was written, work goes on in state 9 and 8 becomes the last committed one. An
        // empty commit keeps the number, so no gap appears in the sequence of states.
        if (written) {
            ++m_state_num;
            serveCurrentState();
        }
        m_storage->endCommit();
        return m_state_num;
    }

    void PrefixImpl::close(ProcessTimer *timer)
    {
        ChildTimer child("Prefix::close", timer);
        m_storage->close();
        // a prefix still held past its workspace keeps nothing of the workspace's recycler and counter
        m_cache.release();
    }

    std::uint64_t PrefixImpl::getLastUpdated() const { return m_storage->getLastUpdated(); }

    bool PrefixImpl::beginRefresh() { return m_storage->beginRefresh(); }

    bool PrefixImpl::completeRefresh()
    {
        // The cache is prepared before the storage starts to report changed pages, since the
        // callback marks cached versions during the call below.
        m_cache.beginRefresh();
        const bool refreshed = m_storage->completeRefresh(
            [this](std::uint64_t page_num, std::uint32_t state_num) { m_cache.markAsMissing(page_num, state_num); });
        if (refreshed) {
            // Takes the storage's newest state without adding one, which matches the constructor's
            // value for a read-only prefix.
            m_state_num = m_storage->getMaxStateNum();
            serveCurrentState();
        }
        return refreshed;
    }

    AccessType PrefixImpl::getAccessType() const { return m_storage->getAccessType(); }

    BaseStorage &PrefixImpl::getStorage() const { return *m_storage; }

    std::shared_ptr<Prefix> PrefixImpl::getSnapshot(std::optional<std::uint32_t> state_num) const
    {
        // inside an atomic section the open states are the enclosing transaction and the
        // sections; only what was committed before them can be viewed
        const std::uint32_t last_committed = getStateNum(true);
        if (state_num) {
            // With last committed state 7, requests for 1 to 7 pass, while 0 and 8 are rejected.
            if (*state_num == 0 || *state_num > last_committed) {
                THROWF(InputException) << "Requested state number is not available (" << getName()
                                       << "): " << *state_num;
            }
        } else {
            // The error applies to read-write prefixes only; a read-only prefix at state 0 gets a
            // view of state 0.
            if (getAccessType() == AccessType::READ_WRITE && last_committed == 0) {
                THROWF(InputException) << "Unable to create snapshot, no data transaction yet";
            }
            state_num = last_committed;
        }
        return std::make_shared<PrefixViewImpl>(getName(), m_storage, shared_from_this(), *state_num);
    }

    std::uint64_t PrefixImpl::getDirtySize() const { return m_cache.getDirtySize(); }

    void PrefixImpl::beginAtomic()
    {
        // Runs while the enclosing state is still current. Both cache calls come before the
        // counters change, so an exception from either leaves the state number and the depth as
        // they were.
        m_cache.flushBoundary();
        m_cache.beginAtomic(m_state_num + 1);
        ++m_state_num;
        ++m_atomic_depth;
        serveCurrentState();
    }

    void PrefixImpl::endAtomic()
    {
        std::vector<std::shared_ptr<ResourceLock>> reused_locks;
        // Folds the innermost section into the state below it, for example 9 into 8, and must use
        // the numbers from before the decrement.
        m_cache.merge(m_state_num, m_state_num - 1, reused_locks);
        --m_state_num;
        --m_atomic_depth;
        serveCurrentState();
        // The recycler is optional. It is told about the reused locks only after the state and the
        // fast table agree again, and the vector keeps those locks alive until then.
        if (CacheRecycler *recycler = m_cache.getCacheRecycler()) {
            for (const auto &lock : reused_locks) {
                recycler->update(lock);
            }
        }
    }

    void PrefixImpl::cancelAtomic()
    {
        // Drops the versions of the innermost section only; outer sections and the enclosing
        // transaction keep their changes.
        m_cache.rollback(m_state_num);
        --m_state_num;
        --m_atomic_depth;
        serveCurrentState();
    }

    void PrefixImpl::cleanup() const { m_cache.clearExpired(m_state_num); }

    std::uint64_t PrefixImpl::flushDirty(std::uint64_t limit) { return m_cache.flushDirty(limit); }

    void PrefixImpl::getStats(const StatsCallback &callback) const
    {
        // Both lock figures come from a single call, so the total and its copy-on-write part
        // describe the same moment.
        const auto [dirty_total, dirty_cow] = m_cache.getCoWStats();
        callback("dirty_cache_bytes", getDirtySize());
        callback("dirty_dp_total", dirty_total);
        callback("dirty_dp_cow", dirty_cow);
    }

}
