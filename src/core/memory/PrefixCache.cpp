/*
 * Keeps versions of pages, multi-page ranges and ranges across one page boundary in three maps
 * keyed by page and state, and turns a lookup into a lock usable at the wanted state. A find
 * method reuses, rebuilds or moves a version; when it gives none, the create and copy methods
 * enter a new one, a writer first flushing and hiding what it overlaps. The maps hold locks
 * weakly, so holders, the recycler or an open atomic section keep them alive. Sections nest as a
 * stack: beginAtomic pushes one, merge folds the top into the enclosing state, rollback drops it.
 */
#include <core/memory/PrefixCache.hpp>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BaseStorage.hpp>
#include <core/utils/ProcessTimer.hpp>

namespace hvk
{

    namespace
    {
        // Beyond this many boundary entries, commit drops those whose locks nobody holds.
        constexpr std::size_t MAX_BOUNDARY_ENTRIES = 512;

        // A recreated version keeps no copy of its bytes: a dirty one is never expired, so the
        // storage holds them. At its own state it carries the request's options.
        AccessFlags recreateOptions(std::uint32_t found_state, std::uint32_t state_num, AccessFlags options)
        {
            const AccessFlags read_unique = {AccessOptions::read, AccessOptions::unique};
            // A version found at state 5 for a request at state 7 is rebuilt for reading, even
            // when the request writes; bringing it to state 7 is a separate step, by a move or a
            // copy.
            return found_state == state_num ? options | read_unique : read_unique;
        }
    }

    // The two missing locks are markers shared by all hidden entries and recognised by their
    // pointer. The members keep them alive, so a marker entry does not expire. Their size of 0
    // matters too: it matches no real range in findRange, spans no page in findSpanning and adds
    // nothing to the size totals.
    PrefixCache::PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::uint64_t> *dirty_meter)
        : m_page_size(storage.getPageSize()), m_shift(getPageShift(m_page_size, true)),
          m_mask(getPageMask(m_page_size)), m_storage(storage), m_dirty_dp_cache(m_page_size, dirty_meter),
          m_dirty_wide_cache(m_page_size, dirty_meter), m_dp_context{&m_dirty_dp_cache, &storage},
          m_wide_context{&m_dirty_wide_cache, &storage}, m_dp_map(m_shift), m_boundary_map(m_shift),
          m_wide_map(m_shift), m_recycler(recycler), m_fast_pages(m_shift),
          m_missing_dp_lock(std::make_shared<DP_Lock>(StorageContext{}, 0, 0, AccessFlags{}, 0, 0, nullptr)),
          m_missing_wide_lock(
              std::make_shared<WideLock>(StorageContext{}, 0, 0, AccessFlags{}, 0, 0, nullptr, nullptr))
    {
    }

    PrefixCache::~PrefixCache() = default;

    // Tells whether a writer may re-stamp an older version with its own state instead of copying
    // it. Nobody else may hold the lock: the caller's reference counts 1 and the recycler's, if
    // the flag is set, 1 more. A recycled lock with count 2 can move; a third reference is a
    // reader still using the old state, so it cannot. Dirty locks stay because their bytes still
    // belong to the older state.
    bool PrefixCache::canMoveInPlace(const ResourceLock &lock, long use_count, std::uint32_t read_state_num,
                                     std::uint32_t state_num, AccessFlags options)
    {
        if (!options[AccessOptions::write] || read_state_num == state_num || options[AccessOptions::no_flush]) {
            return false;
        }
        // the recycled bit first: a recycler letting go meanwhile only makes this refuse
        const std::uint16_t flags = lock.getFlags();
        if (flags & (ResourceLock::DIRTY | ResourceLock::FROZEN)) {
            return false;
        }
        return use_count == 1 + ((flags & ResourceLock::RECYCLED) ? 1 : 0);
    }

    // Hands the lock to the recycler, which keeps a reference to it. Requests with no_flush are
    // left out, as are caches built without a recycler.
    void PrefixCache::touch(const std::shared_ptr<ResourceLock> &lock, AccessFlags options) const
    {
        if (m_recycler && !options[AccessOptions::no_flush]) {
            m_recycler->use(lock);
        }
    }

    // Gives a new lock an owner, since the maps hold it weakly: the innermost section's list for
    // no_flush, otherwise the recycler. Requires an open section when no_flush is set, because the
    // last list is taken without a check.
    template <typename LockT>
    void PrefixCache::registerLock(const std::shared_ptr<LockT> &lock, AccessFlags options,
                                   std::vector<std::shared_ptr<LockT>> VolatileLocks::*list)
    {
        if (options[AccessOptions::no_flush]) {
            (m_volatile_locks.back().*list).push_back(lock);
        } else {
            touch(lock, options);
        }
    }

    // The order matters: flushing the wide lock hands its partial last page to the residual lock,
    // which is then flushed to carry those bytes on. A clean wide lock leaves its residual
    // untouched.
    void PrefixCache::writeOut(WideLock &lock)
    {
        if (lock.isDirty()) {
            lock.flush();
            if (const auto &res_lock = lock.getResLock()) {
                res_lock->flush();
            }
        }
    }

    // Enters a marker at exactly this state, so that lookups from this state on stop there while
    // older states still find their own versions. When the state belongs to an open section, the
    // page is also noted there, which lets merge pass the marker on and rollback remove it.
    void PrefixCache::hide(bool wide, std::uint64_t page_num, std::uint32_t state_num)
    {
        if (wide) {
            m_wide_map.insert(state_num, m_missing_wide_lock, page_num);
        } else {
            m_dp_map.insert(state_num, m_missing_dp_lock, page_num);
            m_fast_pages.forget(page_num);
        }
        if (VolatileLocks *section = findSection(state_num)) {
            section->m_hidden.emplace_back(wide, page_num);
        }
    }

    // The state must match exactly, because find falls back to older entries. A marker at state 5
    // is also what a lookup at state 7 finds, but it does not count as hidden at 7.
    bool PrefixCache::isHidden(bool wide, std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t found_state = 0;
        if (wide) {
            const auto entry = m_wide_map.find(state_num, page_num, found_state);
            return entry && found_state == state_num && entry->lock() == m_missing_wide_lock;
        }
        const auto entry = m_dp_map.find(state_num, page_num, found_state);
        return entry && found_state == state_num && entry->lock() == m_missing_dp_lock;
    }

    // Removes the marker if it still stands and tells whether it did. A version entered later
    // under the same key has replaced it, and that one must stay. The fast page table is not
    // updated here: merge and rollback clear it before they call this.
    bool PrefixCache::unhide(bool wide, std::uint64_t page_num, std::uint32_t state_num)
    {
        if (!isHidden(wide, page_num, state_num)) {
            return false;
        }
        if (wide) {
            m_wide_map.eraseAt(state_num, page_num);
        } else {
            m_dp_map.eraseAt(state_num, page_num);
        }
        return true;
    }

    // Flushes the version a lookup at this state finds, then puts a marker over it. The flush
    // comes first because the version written next may be read from storage and would otherwise
    // miss these bytes. With no version, or a marker already found, there is nothing to hide; an
    // expired lock needs no flush but is still hidden.
    void PrefixCache::hideNewest(bool wide, std::uint64_t page_num, std::uint32_t state_num)
    {
        std::uint32_t found_state = 0;
        if (wide) {
            const auto entry = m_wide_map.find(state_num, page_num, found_state);
            const auto lock = entry ? entry->lock() : nullptr;
            if (!entry || lock == m_missing_wide_lock) {
                return;
            }
            if (lock) {
                writeOut(*lock);
            }
        } else {
            const auto entry = m_dp_map.find(state_num, page_num, found_state);
            const auto lock = entry ? entry->lock() : nullptr;
            if (!entry || lock == m_missing_dp_lock) {
                return;
            }
            if (lock) {
                lock->flush();
            }
        }
        hide(wide, page_num, state_num);
    }

    // Hides wide versions that overlap the pages. With whole_only a range that merely ends in a
    // page is spared, as its tail lives in that page's own lock. For 4 KiB pages, a range of 10240
    // bytes from page 4 has two whole pages, 4 and 5: for page 6 it is hidden without whole_only
    // and kept with it.
    void PrefixCache::supersedeRanges(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num,
                                      bool whole_only)
    {
        // findSpanning returns a list and releases the map's mutex, so hideNewest can insert into
        // the same map inside the loop.
        for (const std::uint64_t page_num : m_wide_map.findSpanning(state_num, first_page, end_page, whole_only)) {
            hideNewest(true, page_num, state_num);
        }
    }

    // Clears the way for a wide version over these pages, which callers limit to its whole pages.
    // The residual page is left out, since its page lock goes on holding the tail.
    void PrefixCache::supersedePages(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state_num)
    {
        // a range ending in one of the pages hands its tail to that page's version first
        supersedeRanges(first_page, end_page, state_num, false);
        for (std::uint64_t page_num = first_page; page_num < end_page; ++page_num) {
            hideNewest(false, page_num, state_num);
        }
    }

    // Splits a range at the end of its first page. With 4 KiB pages, address 8176 in page 1 and
    // size 40 give 16 bytes on the left and 24 on the right. Requires that the range crosses that
    // boundary, or the unsigned right size wraps.
    std::pair<std::uint64_t, std::uint64_t> PrefixCache::boundarySizes(std::uint64_t first_page, Address address,
                                                                       std::uint64_t size) const
    {
        const std::uint64_t lhs_size = ((first_page + 1) << m_shift) - address;
        return {lhs_size, size - lhs_size};
    }

    // Gives the page's newest version not above state_num, rebuilding an expired one at its own
    // state. The result may be older than asked for: read_state_num tells its state, and a writer
    // has to copy when the two differ. Null means no version or a hidden one, so that the page
    // must be created.
    std::shared_ptr<DP_Lock> PrefixCache::findPage(std::uint64_t page_num, std::uint32_t state_num,
                                                   AccessFlags options, std::uint32_t &read_state_num)
    {
        const auto entry = m_dp_map.find(state_num, page_num, read_state_num);
        if (!entry) {
            return nullptr;
        }
        auto lock = entry->lock();
        if (!lock) {
            lock = std::make_shared<DP_Lock>(m_dp_context, page_num << m_shift, m_page_size,
                                             recreateOptions(read_state_num, state_num, options), read_state_num,
                                             read_state_num, nullptr);
            m_dp_map.insert(read_state_num, lock);
            m_fast_pages.forget(page_num);
        }
        // Tested before the move and the touch, so that the shared marker is neither given a new
        // state nor handed to the recycler.
        if (lock == m_missing_dp_lock) {
            return nullptr;
        }
        // The move renames the entry, say from (page, 5) to (page, 7), without copying bytes. The
        // old key is erased while read_state_num still names it, and the fast page table drops the
        // page because what it recorded of the version's state no longer holds.
        if (canMoveInPlace(*lock, lock.use_count(), read_state_num, state_num, options)) {
            supersedeRanges(page_num, page_num + 1, state_num, true);
            m_dp_map.erase(read_state_num, lock);
            lock->updateStateNum(state_num);
            m_dp_map.insert(state_num, lock);
            m_fast_pages.forget(page_num);
            read_state_num = state_num;
        }
        touch(lock, options);
        return lock;
    }

    // Makes a page version from storage. A writer first flushes and hides the wide ranges holding
    // the whole page, as their bytes would otherwise be missing from what is read. The new lock is
    // entered under the state it reports itself.
    std::shared_ptr<DP_Lock> PrefixCache::createPage(std::uint64_t page_num, std::uint32_t read_state_num,
                                                     std::uint32_t state_num, AccessFlags options,
                                                     std::shared_ptr<ResourceLock> cow_lock)
    {
        if (options[AccessOptions::write]) {
            // what the superseded versions wrote out is stored at the state: read from there
            read_state_num = state_num;
            supersedeRanges(page_num, page_num + 1, state_num, true);
        }
        if (options[AccessOptions::no_flush]) {
            cow_lock.reset();
        }
        auto lock = std::make_shared<DP_Lock>(m_dp_context, page_num << m_shift, m_page_size, options, read_state_num,
                                              state_num, std::move(cow_lock));
        m_dp_map.insert(lock->getStateNum(), lock);
        m_fast_pages.forget(page_num);
        registerLock(lock, options, &VolatileLocks::m_dp_locks);
        return lock;
    }

    // Enters a copy of an existing version at the given state. The page number is taken before the
    // source lock is moved into the copy.
    std::shared_ptr<DP_Lock> PrefixCache::insertCopy(std::shared_ptr<DP_Lock> lock, std::uint32_t state_num,
                                                     AccessFlags options)
    {
        const std::uint64_t page_num = lock->getAddress() >> m_shift;
        supersedeRanges(page_num, page_num + 1, state_num, true);
        auto copy = std::make_shared<DP_Lock>(std::move(lock), state_num, options);
        m_dp_map.insert(state_num, copy);
        m_fast_pages.forget(copy->getAddress() >> m_shift);
        registerLock(copy, options, &VolatileLocks::m_dp_locks);
        return copy;
    }

    // The flag tells whether a version of this size exists, the pointer whether it can be used
    // now. False asks for a new range; true with null asks for the residual page, which a partial
    // last page needs before a rebuild or a move; true with a lock is the result, possibly of an
    // older state as read_state_num tells.
    std::pair<bool, std::shared_ptr<WideLock>> PrefixCache::findRange(std::uint64_t first_page, Address address,
                                                                      std::uint64_t size, std::uint32_t state_num,
                                                                      AccessFlags options,
                                                                      std::uint32_t &read_state_num,
                                                                      std::shared_ptr<DP_Lock> res_lock)
    {
        const auto entry = m_wide_map.find(state_num, first_page, read_state_num);
        if (!entry) {
            return {false, nullptr};
        }
        auto lock = entry->lock();
        if (entry->m_size != size) {
            // another range from the address (or the missing marker, of size 0): a mapping of
            // its own, made over the pages once the other's changes are in them
            if (lock) {
                writeOut(*lock);
            }
            return {false, nullptr};
        }
        // A range of 10240 bytes over 4 KiB pages leaves 2048 bytes on a third page, so it needs a
        // page lock for that tail; a range of 8192 bytes does not.
        const bool needs_residual = (size & m_mask) != 0 && !res_lock;
        if (!lock) {
            if (needs_residual) {
                return {true, nullptr};
            }
            // a version rebuilt over another state's last page would hand its tail to that one
            if (res_lock && res_lock->getStateNum() != read_state_num) {
                return {false, nullptr};
            }
            lock = std::make_shared<WideLock>(m_wide_context, address, size,
                                              recreateOptions(read_state_num, state_num, options), read_state_num,
                                              read_state_num, res_lock, nullptr);
            m_wide_map.insert(read_state_num, lock);
        }
        if (canMoveInPlace(*lock, lock.use_count(), read_state_num, state_num, options)) {
            if (needs_residual) {
                return {true, nullptr};
            }
            // Done before the entry moves, because these calls look up and flush the versions that
            // overlap the range. The lock then takes its new state together with the residual page
            // given for that state.
            supersedePages(first_page, first_page + (size >> m_shift), state_num);
            m_wide_map.erase(read_state_num, lock);
            lock->updateStateNum(state_num, std::move(res_lock));
            m_wide_map.insert(state_num, lock);
            read_state_num = state_num;
        }
        touch(lock, options);
        return {true, lock};
    }

    // Makes a wide version from storage, its tail coming from the residual lock. A state_num of 0
    // with a residual means that the state is to be derived: a range read at state 5 over a last
    // page of state 7 becomes a version of state 7.
    std::shared_ptr<WideLock> PrefixCache::createRange(std::uint64_t first_page, std::uint64_t size,
                                                       std::uint32_t read_state_num, std::uint32_t state_num,
                                                       AccessFlags options, std::shared_ptr<DP_Lock> res_lock,
                                                       std::shared_ptr<ResourceLock> cow_lock)
    {
        VolatileLocks *section = nullptr;
        if (state_num == 0 && res_lock) {
            // the tail is the residual's: the version is that of the newer of the two, and
            // belongs to the section whose copy of the last page it reads
            state_num = std::max(read_state_num, res_lock->getStateNum());
            section = findSection(state_num);
            options.set(AccessOptions::no_flush, section != nullptr);
        }
        if (options[AccessOptions::write]) {
            read_state_num = state_num;
            supersedePages(first_page, first_page + (size >> m_shift), state_num);
        }
        if (options[AccessOptions::no_flush]) {
            cow_lock.reset();
        }
        auto lock = std::make_shared<WideLock>(m_wide_context, first_page << m_shift, size, options, read_state_num,
                                               state_num, std::move(res_lock), std::move(cow_lock));
        m_wide_map.insert(lock->getStateNum(), lock);
        // The section found by state may be an outer one, whereas registerLock would put the lock
        // in the innermost. The wrong list would end the lock with a different section from the
        // page its tail belongs to.
        if (section) {
            section->m_wide_locks.push_back(lock);
        } else {
            registerLock(lock, options, &VolatileLocks::m_wide_locks);
        }
        return lock;
    }

    // Enters a copy of a wide version at the given state, over its own residual page. Superseding
    // can leave a marker under this very key; the insert replaces it, so a later unhide finds no
    // marker and leaves the copy alone.
    std::shared_ptr<WideLock> PrefixCache::insertWideCopy(std::shared_ptr<WideLock> lock, std::uint32_t state_num,
                                                          AccessFlags options, std::shared_ptr<DP_Lock> res_lock)
    {
        const std::uint64_t first_page = lock->getAddress() >> m_shift;
        supersedePages(first_page, first_page + (lock->size() >> m_shift), state_num);
        auto copy = std::make_shared<WideLock>(std::move(lock), state_num, options, std::move(res_lock));
        m_wide_map.insert(state_num, copy);
        registerLock(copy, options, &VolatileLocks::m_wide_locks);
        return copy;
    }

    // A boundary lock lies over two page locks. Pages may be passed in as a pair, or are looked up
    // here and left in lhs and rhs. Null means that a page is missing, that a writer found a page
    // older than its state, or that a matching entry expired and the call gave no pages to rebuild
    // it from.
    std::shared_ptr<BoundaryLock> PrefixCache::findBoundaryRange(std::uint64_t first_page, Address address,
                                                                 std::uint64_t size, std::uint32_t state_num,
                                                                 AccessFlags options, std::uint32_t &read_state_num,
                                                                 std::shared_ptr<DP_Lock> &lhs,
                                                                 std::shared_ptr<DP_Lock> &rhs)
    {
        const auto [lhs_size, rhs_size] = boundarySizes(first_page, address, size);
        // an alive lock of another range from the address
        std::shared_ptr<BoundaryLock> other;
        if (lhs && rhs) {
            // an expired entry is rebuilt over the given pages in its place
            auto lock = m_boundary_map.findOrBuild(
                state_num, first_page, size, read_state_num, [&](std::uint32_t found) {
                    const AccessFlags read_options =
                        found == state_num ? options | AccessOptions::read : AccessFlags(AccessOptions::read);
                    return std::make_shared<BoundaryLock>(m_dp_context, address, std::move(lhs), lhs_size,
                                                          std::move(rhs), rhs_size, read_options);
                });
            if (lock && lock->size() == size) {
                return lock;
            }
            other = std::move(lock);
        } else if (const auto entry = m_boundary_map.find(state_num, first_page, read_state_num)) {
            auto lock = entry->lock();
            if (entry->m_size == size) {
                return lock;
            }
            other = std::move(lock);
        }
        if (other) {
            // its changes reach the pages that this range is built over
            other->flushBoundary();
        }
        if (lhs && rhs) {
            // The pair counts as old as its older page: pages of states 7 and 5 give 5. For a
            // writer at state 7 both pages therefore have to be at 7 before the lock can be built.
            read_state_num = std::min(lhs->getStateNum(), rhs->getStateNum());
        } else {
            std::uint32_t lhs_state = 0;
            std::uint32_t rhs_state = 0;
            lhs = findPage(first_page, state_num, options, lhs_state);
            rhs = findPage(first_page + 1, state_num, options, rhs_state);
            if (!lhs || !rhs) {
                return nullptr;
            }
            read_state_num = std::min(lhs_state, rhs_state);
        }
        if (read_state_num != state_num && options[AccessOptions::write]) {
            // a write over older pages: the caller maps them for writing first
            return nullptr;
        }
        // Pages of an earlier state do not belong to the open section, so the lock over them is
        // not tied to it either, and a rollback leaves it in place.
        if (read_state_num < state_num) {
            options.set(AccessOptions::no_flush, false);
        }
        auto lock = std::make_shared<BoundaryLock>(m_dp_context, address, std::move(lhs), lhs_size, std::move(rhs),
                                                   rhs_size, options);
        m_boundary_map.insert(read_state_num, lock);
        if (options[AccessOptions::no_flush]) {
            m_volatile_locks.back().m_boundary_locks.push_back(lock);
        }
        return lock;
    }

    std::shared_ptr<BoundaryLock> PrefixCache::insertCopy(Address address, std::uint64_t size,
                                                          const BoundaryLock &lock, std::shared_ptr<DP_Lock> lhs,
                                                          std::shared_ptr<DP_Lock> rhs, std::uint32_t state_num,
                                                          AccessFlags options)
    {
        // The left part runs to the end of the left page: a page at 4096 of 4096 bytes and address
        // 8176 give 16. It is computed before lhs is moved into the copy.
        const std::uint64_t lhs_size = lhs->getAddress() + lhs->size() - address;
        auto copy = std::make_shared<BoundaryLock>(m_dp_context, address, lock, std::move(lhs), lhs_size,
                                                   std::move(rhs), size - lhs_size, options);
        m_boundary_map.insert(state_num, copy);
        if (options[AccessOptions::no_flush]) {
            m_volatile_locks.back().m_boundary_locks.push_back(copy);
        }
        return copy;
    }

    // Writes the dirty versions out from the outermost layer inwards. Boundary locks pass their
    // bytes to page locks first, wide locks then write and pass on their tails, and the pages go
    // last, so that they are flushed with all those bytes in them.
    void PrefixCache::commit(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        if (timer) {
            child.emplace("PrefixCache::commit", timer);
        }
        m_boundary_map.forEach([](BoundaryLock &lock) { lock.flushBoundary(); });
        if (m_boundary_map.size() > MAX_BOUNDARY_ENTRIES) {
            // a held lock keeps its entry, so that the next mapping of its range finds it rather
            // than building a second copy of the same bytes
            m_boundary_map.eraseExpired();
        }
        m_dirty_wide_cache.tryFlush(FlushMethod::diff);
        m_dirty_wide_cache.flush();
        m_dirty_dp_cache.tryFlush(FlushMethod::diff);
        m_dirty_dp_cache.flush();
    }

    // Brings the page locks up to date with the boundary ranges and the tails of wide ranges lying
    // over them. Unlike commit, it leaves the dirty caches unflushed.
    void PrefixCache::flushBoundary()
    {
        m_boundary_map.forEach([](BoundaryLock &lock) { lock.flushBoundary(); });
        m_wide_map.forEach([](WideLock &lock) { lock.flushResidual(); });
    }

    std::uint64_t PrefixCache::getDirtySize() const { return m_dirty_dp_cache.size() + m_dirty_wide_cache.size(); }

    // Wide locks go first, as in commit, and pages get what is left of the limit: with a limit of
    // 1 MiB and 256 KiB written by wide locks, 768 KiB remain. The comparison also keeps the
    // unsigned subtraction from wrapping when the first flush goes past the limit.
    std::uint64_t PrefixCache::flushDirty(std::uint64_t limit)
    {
        std::uint64_t written = m_dirty_wide_cache.flush(limit);
        if (written < limit) {
            written += m_dirty_dp_cache.flush(limit - written);
        }
        return written;
    }

    // Null when the state is not that of an open section, which is how callers tell committed or
    // plain open states from uncommitted section states.
    PrefixCache::VolatileLocks *PrefixCache::findSection(std::uint32_t state_num)
    {
        const auto it = std::find_if(m_volatile_locks.begin(), m_volatile_locks.end(),
                                     [&](const VolatileLocks &section) { return section.m_state_num == state_num; });
        return it == m_volatile_locks.end() ? nullptr : &*it;
    }

    // The table refers to the lock without owning it, so a lock qualifies only while the recycler
    // holds it. The last argument records whether the version is the state's own; a walk may
    // modify it in place only then.
    void PrefixCache::enterFast(std::uint64_t page_num, std::uint32_t state_num, const std::shared_ptr<DP_Lock> &lock)
    {
        if (lock && lock->isRecycled()) {
            m_fast_pages.enter(page_num, state_num, *lock, lock->getStateNum() == state_num);
        }
    }

    // The fast page table is emptied because its pages are marked as belonging to the previous
    // state. A walk that modified one in place would change bytes that a rollback of this section
    // has to leave alone.
    void PrefixCache::beginAtomic(std::uint32_t state_num)
    {
        m_fast_pages.clear();
        m_volatile_locks.emplace_back();
        m_volatile_locks.back().m_state_num = state_num;
    }

    // Callers run after the ended section was popped, so an empty stack means that the outermost
    // section has just merged.
    void PrefixCache::makeFlushable(ResourceLock &lock) const
    {
        // inside an enclosing section the lock still holds that section's uncommitted bytes
        if (m_volatile_locks.empty()) {
            lock.resetNoFlush();
        }
    }

    // Empties the section's boundary list into the page locks below. merge needs this before it
    // looks at the pages, since the flush can make a clean page dirty and so decide whether that
    // page is kept.
    std::vector<std::shared_ptr<BoundaryLock>> PrefixCache::takeBoundaryLocks(VolatileLocks &section,
                                                                             std::uint32_t from_state)
    {
        std::vector<std::shared_ptr<BoundaryLock>> locks = std::move(section.m_boundary_locks);
        for (const auto &lock : locks) {
            eraseBoundaryRange(lock->getAddress(), lock->size(), from_state);
            lock->flushBoundary();
        }
        return locks;
    }

    // Moves the top section's changes from from_state to to_state, pages first, then wide ranges,
    // then boundary locks, because the later kinds rest on page locks that may be replaced on the
    // way. Locks that become versions of to_state are returned in reused_locks and join the
    // enclosing section, if there is one, so that its own rollback can discard them.
    void PrefixCache::merge(std::uint32_t from_state, std::uint32_t to_state,
                            std::vector<std::shared_ptr<ResourceLock>> &reused_locks)
    {
        if (m_volatile_locks.empty()) {
            THROWF(InternalException) << "endAtomic without beginAtomic";
        }
        m_fast_pages.clear();
        VolatileLocks section = std::move(m_volatile_locks.back());
        m_volatile_locks.pop_back();
        VolatileLocks *const enclosing = m_volatile_locks.empty() ? nullptr : &m_volatile_locks.back();

        const auto boundary_locks = takeBoundaryLocks(section, from_state);
        // the residuals of dirty wide locks: they receive those tails later, so they stay
        std::unordered_set<const DP_Lock *> residuals;
        // Collected before the page loop, which drops clean pages. A residual may be clean now and
        // still be due to receive a tail from its wide lock.
        for (const auto &lock : section.m_wide_locks) {
            if (lock->isDirty() && lock->getResLock()) {
                residuals.insert(lock->getResLock().get());
            }
        }

        LockRebaseMap absorbed;
        for (const auto &lock : section.m_dp_locks) {
            if (isHidden(false, lock->getAddress() >> m_shift, from_state)) {
                // a later version of the section over the page made it stale
                continue;
            }
            // The entry leaves from_state in either case. A clean page carries no change, so the
            // version below it serves again.
            eraseRange(lock->getAddress(), lock->size(), from_state);
            if (!lock->isDirty() && !residuals.contains(lock.get())) {
                continue;
            }
            lock->merge(to_state);
            // If to_state already has an alive version, that one takes the bytes and this lock is
            // finished. The pair goes into absorbed, so that wide and boundary locks still
            // pointing at the old lock can be redirected to the survivor.
            if (auto existing = replaceRange(lock->getAddress(), lock->size(), to_state, lock)) {
                absorbed.emplace(lock.get(), std::move(existing));
                continue;
            }
            reused_locks.push_back(lock);
            if (enclosing) {
                enclosing->m_dp_locks.push_back(lock);
            }
        }
        for (const auto &lock : section.m_wide_locks) {
            // Skipping also preserves the marker. It sits under the key that eraseRange would
            // remove, and the last loop needs it to hide the page in the enclosing state.
            if (isHidden(true, lock->getAddress() >> m_shift, from_state)) {
                continue;
            }
            eraseRange(lock->getAddress(), lock->size(), from_state);
            if (!lock->isDirty()) {
                continue;
            }
            lock->merge(to_state);
            // Points the residual at the page lock that survived the page loop; without it the
            // tail would be flushed into a lock that is no longer in the map.
            lock->rebase(absorbed);
            if (auto existing = replaceRange(lock->getAddress(), lock->size(), to_state, lock)) {
                // the version that took the bytes over hands its tail to the same residual
                auto &wide = static_cast<WideLock &>(*existing);
                if (wide.getResLock() && lock->getResLock()) {
                    wide.rebase({{wide.getResLock().get(), lock->getResLock()}});
                }
                absorbed.emplace(lock.get(), std::move(existing));
                continue;
            }
            reused_locks.push_back(lock);
            if (enclosing) {
                enclosing->m_wide_locks.push_back(lock);
            }
        }
        // the enclosing state's boundary version takes the section's bytes over, or the section's
        // lock becomes that version over the page locks that now serve the enclosing state
        for (const auto &lock : boundary_locks) {
            lock->rebase(absorbed);
            if (!replaceBoundaryRange(lock->getAddress(), lock->size(), to_state, lock) && enclosing) {
                enclosing->m_boundary_locks.push_back(lock);
            }
        }
        // what the section's versions hid stays hidden in the enclosing state
        for (const auto &[wide, page_num] : section.m_hidden) {
            // A marker that was replaced by a newer version of the section is no longer there, and
            // nothing is passed on for it.
            if (unhide(wide, page_num, from_state)) {
                hideNewest(wide, page_num, to_state);
            }
        }
    }

    // Drops the top section without writing. With its entries gone, lookups fall back to older
    // versions: after (12, 8) is erased, page 12 at state 8 is served by (12, 7). Locks are
    // discarded before the pages they lie over, and the markers are removed last to bring back
    // what the section hid.
    void PrefixCache::rollback(std::uint32_t state_num)
    {
        if (m_volatile_locks.empty()) {
            THROWF(InternalException) << "cancelAtomic without beginAtomic";
        }
        m_fast_pages.clear();
        const VolatileLocks section = std::move(m_volatile_locks.back());
        m_volatile_locks.pop_back();
        for (const auto &lock : section.m_boundary_locks) {
            eraseBoundaryRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
        }
        for (const auto &lock : section.m_wide_locks) {
            eraseRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
        }
        for (const auto &lock : section.m_dp_locks) {
            eraseRange(lock->getAddress(), lock->size(), state_num);
            lock->discard();
        }
        for (const auto &[wide, page_num] : section.m_hidden) {
            unhide(wide, page_num, state_num);
        }
    }

    // Picks the map by whether the range stays in one page: with 4 KiB pages, address 8192 and
    // size 4096 go to the page map, size 10240 to the wide one. Requires that a lock over several
    // pages really is a WideLock, as the cast is unchecked. Returns the version that took the
    // bytes, or null when the given lock was entered.
    std::shared_ptr<DP_Lock> PrefixCache::replaceRange(Address address, std::uint64_t size, std::uint32_t state_num,
                                                       std::shared_ptr<DP_Lock> lock)
    {
        const std::uint64_t first_page = address >> m_shift;
        std::shared_ptr<DP_Lock> existing;
        if (((address + size - 1) >> m_shift) == first_page) {
            existing = m_dp_map.replace(state_num, lock, first_page);
        } else {
            existing = m_wide_map.replace(state_num, std::static_pointer_cast<WideLock>(lock), first_page);
        }
        if (!existing) {
            makeFlushable(*lock);
        }
        return existing;
    }

    // True when an alive version took the bytes over, false when the given lock became the version
    // itself and may need an owner. The size argument is unused since the map compares the locks'
    // own sizes.
    bool PrefixCache::replaceBoundaryRange(Address address, std::uint64_t, std::uint32_t state_num,
                                           std::shared_ptr<BoundaryLock> lock)
    {
        if (m_boundary_map.replace(state_num, lock, address >> m_shift)) {
            return true;
        }
        makeFlushable(*lock);
        return false;
    }

    // Chooses the map as replaceRange does and removes the entry of exactly this state; an absent
    // entry is no error.
    void PrefixCache::eraseRange(Address address, std::uint64_t size, std::uint32_t state_num)
    {
        const std::uint64_t first_page = address >> m_shift;
        if (((address + size - 1) >> m_shift) == first_page) {
            m_dp_map.eraseAt(state_num, first_page);
        } else {
            m_wide_map.eraseAt(state_num, first_page);
        }
    }

    void PrefixCache::eraseBoundaryRange(Address address, std::uint64_t, std::uint32_t state_num)
    {
        m_boundary_map.eraseAt(state_num, address >> m_shift);
    }

    // Makes later lookups at this state miss the page in all versions that contain it. Markers go
    // in only where something would be found. Unlike hideNewest this flushes nothing, so changes
    // held in those versions are not written out here.
    void PrefixCache::markAsMissing(std::uint64_t page_num, std::uint32_t state_num)
    {
        if (m_dp_map.exists(state_num, page_num)) {
            m_dp_map.insert(state_num, m_missing_dp_lock, page_num);
            m_fast_pages.forget(page_num);
        }
        if (m_wide_map.exists(state_num, page_num)) {
            m_wide_map.insert(state_num, m_missing_wide_lock, page_num);
        }
        // wide ranges that start before the page and reach into it, up to their residual page
        for (const std::uint64_t first_page : m_wide_map.findCovering(state_num, page_num)) {
            m_wide_map.insert(state_num, m_missing_wide_lock, first_page);
        }
    }

    // Boundary entries are dropped without a flush; the next mapping of such a range builds its
    // lock anew over the pages.
    void PrefixCache::beginRefresh()
    {
        m_fast_pages.clear();
        m_boundary_map.clear();
    }

    void PrefixCache::clearExpired(std::uint32_t state_num) const
    {
        // what the open sections' entries hide comes back when they are cancelled
        if (!m_volatile_locks.empty()) {
            // The first section is the outermost and so sets the bound: with sections of states 8
            // and 9 open, a request for state 12 cleans up to 7.
            state_num = std::min(state_num, m_volatile_locks.front().m_state_num - 1);
        }
        m_dp_map.clearExpired(state_num);
        m_boundary_map.clearExpired(state_num);
        m_wide_map.clearExpired(state_num);
    }

    // Counts dirty pages and those with copy-on-write data. A wide lock of two and a half pages
    // counts as 2, since its tail belongs to a page lock that is counted by itself when dirty.
    std::pair<std::uint64_t, std::uint64_t> PrefixCache::getCoWStats() const
    {
        std::uint64_t total = 0;
        std::uint64_t cow = 0;
        m_dirty_dp_cache.forAll([&](const ResourceLock &lock) {
            ++total;
            cow += lock.hasCoWData() ? 1 : 0;
        });
        m_dirty_wide_cache.forAll([&](const ResourceLock &lock) {
            const std::uint64_t pages = lock.size() >> m_shift;
            total += pages;
            cow += lock.hasCoWData() ? pages : 0;
        });
        return {total, cow};
    }

    // Adds up the bytes of alive versions. Wide sizes are rounded down to whole pages so that a
    // tail is not counted both there and in its residual page.
    std::uint64_t PrefixCache::getSizeOfResources() const
    {
        std::uint64_t bytes = 0;
        m_dp_map.forEach([&](DP_Lock &lock) { bytes += lock.size(); });
        m_wide_map.forEach([&](WideLock &lock) { bytes += (lock.size() >> m_shift) << m_shift; });
        return bytes;
    }

    // Visits alive locks and leaves out the shared markers, which stand for no bytes. The callback
    // runs while a map's mutex is held, so it must not write to that map.
    void PrefixCache::forEach(const std::function<void(ResourceLock &)> &callback) const
    {
        m_boundary_map.forEach([&](BoundaryLock &lock) { callback(lock); });
        m_wide_map.forEach([&](WideLock &lock) {
            if (&lock != m_missing_wide_lock.get()) {
                callback(lock);
            }
        });
        m_dp_map.forEach([&](DP_Lock &lock) {
            if (&lock != m_missing_dp_lock.get()) {
                callback(lock);
            }
        });
    }

    // Gives up all cached changes without writing them. Discarding goes through the sections, the
    // maps and the recycler in turn, since a lock may be reachable from just one of them, for
    // instance when a marker has replaced its map entry.
    void PrefixCache::release()
    {
        for (const auto &section : m_volatile_locks) {
            for (const auto &lock : section.m_boundary_locks) {
                lock->discard();
            }
            for (const auto &lock : section.m_wide_locks) {
                lock->discard();
            }
            for (const auto &lock : section.m_dp_locks) {
                lock->discard();
            }
        }
        m_volatile_locks.clear();
        forEach([](ResourceLock &lock) { lock.discard(); });
        // dropped only after the recycler's mutex is released
        std::vector<std::shared_ptr<ResourceLock>> recycled;
        if (m_recycler) {
            // Filtered by storage because other caches may share the recycler. The locks are
            // collected first and released in a second pass, so the recycler is not changed while
            // it is being iterated.
            m_recycler->forEach([&](const std::shared_ptr<ResourceLock> &lock) {
                if (lock->getContext().m_storage == &m_storage) {
                    lock->discard();
                    recycled.push_back(lock);
                }
            });
            const auto guard = m_recycler->lock();
            for (const auto &lock : recycled) {
                m_recycler->release(*lock, guard);
            }
        }
        clear();
    }

    // The fast page table goes first because it refers to locks it does not own. The maps lose
    // just weak references, so a lock that someone still holds lives on.
    void PrefixCache::clear()
    {
        m_fast_pages.clear();
        m_boundary_map.clear();
        m_wide_map.clear();
        m_dp_map.clear();
    }

    // Expired entries and markers count as content, so this can be false when no version is alive.
    bool PrefixCache::empty() const { return m_boundary_map.empty() && m_dp_map.empty() && m_wide_map.empty(); }

}
