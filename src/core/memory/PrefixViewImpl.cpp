/*
 * Answers reads at one fixed state by trying the view's own cache, then the head's cache, then the
 * storage. mapRange sorts a request into one page, a boundary or a wide range; the boundary and
 * wide paths call mapPage for single pages they need. The storage's mutation lookups turn the
 * view's state into the state of the last write, and new versions enter the view's cache under
 * that state. Calls that would commit or take another snapshot throw.
 */
#include <core/memory/PrefixViewImpl.hpp>

#include <tuple>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/BoundaryLock.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/PrefixCache.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/memory/WideLock.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BaseStorage.hpp>

namespace hvk
{

    // Storage and head must be non-null, since both are dereferenced here. Members are initialised
    // in declaration order, and the list depends on it: m_head is set before its cache is fetched,
    // and m_cache needs the storage and the head cache, whose recycler it is given.
    PrefixViewImpl::PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage,
                                   std::shared_ptr<const PrefixImpl> head, std::uint32_t state_num)
        : Prefix(std::move(name)), m_storage(std::move(storage)), m_head(std::move(head)),
          m_head_cache(m_head->getCache()), m_cache(*m_storage, m_head_cache.getCacheRecycler()),
          m_state_num(state_num), m_page_size(m_head_cache.getPageSize()),
          m_page_shift(getPageShift(m_page_size, true))
    {
    }

    // Members are destroyed in reverse order, so m_cache goes while the storage and the head it
    // was built on are still held.
    PrefixViewImpl::~PrefixViewImpl() = default;

    MemLock PrefixViewImpl::mapRange(Address address, std::uint64_t size, AccessFlags)
    {
        const std::uint64_t first = address >> m_page_shift;
        std::shared_ptr<ResourceLock> lock;
        switch (getRangeKind(address, size, m_page_shift)) {
            case RangeKind::page:
                lock = mapPage(first);
                break;
            case RangeKind::boundary:
                lock = mapBoundaryRange(first, address, size);
                break;
            case RangeKind::wide:
                // The end page is exclusive and comes from the last byte: with 4096-byte pages,
                // address 0x2000 and size 0x2800 end at byte 0x47FF on page 4, so end_page is 5.
                lock = mapWideRange(first, ((address + size - 1) >> m_page_shift) + 1, address, size);
                break;
        }
        // The lock may start before the requested address, so the pointer moves on by the
        // difference. It is computed before the lock is moved into the result.
        std::uint8_t *buffer = lock->getBuffer() + (address - lock->getAddress());
        return MemLock(buffer, std::move(lock));
    }

    std::shared_ptr<DP_Lock> PrefixViewImpl::mapPage(std::uint64_t page_num)
    {
        std::uint32_t found_state = 0;
        if (auto lock = m_cache.findPage(page_num, m_state_num, AccessOptions::read, found_state)) {
            return lock;
        }
        std::uint32_t mutation = m_state_num;
        if (!m_storage->tryFindMutation(page_num, m_state_num, mutation)) {
            mutation = m_state_num;
        }
        // A head version counts only at exactly the last-write state. If the view is at 9 and the
        // page was last written at 7, a version reported as 5 is passed over and the page is
        // created at 7.
        if (auto lock = m_head_cache.findPage(page_num, mutation, AccessOptions::read, found_state);
            lock && found_state == mutation) {
            // Frozen before it is shared, so that a later write through the head cannot change
            // bytes this view has handed out.
            lock->freeze();
            m_cache.insert(lock, mutation);
            return lock;
        }
        return m_cache.createPage(page_num, mutation, 0, AccessOptions::read, nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixViewImpl::mapBoundaryRange(std::uint64_t first_page, Address address,
                                                                   std::uint64_t size)
    {
        std::shared_ptr<DP_Lock> lhs;
        std::shared_ptr<DP_Lock> rhs;
        std::uint32_t found_state = 0;
        std::shared_ptr<BoundaryLock> lock;
        // The first lookup passes empty page locks. After a miss both neighbouring pages are
        // mapped and held in lhs and rhs, so the next lookup has them at hand.
        while (!(lock = m_cache.findBoundaryRange(first_page, address, size, m_state_num, AccessOptions::read,
                                                  found_state, lhs, rhs))) {
            lhs = mapPage(first_page);
            rhs = mapPage(first_page + 1);
        }
        return lock;
    }

    std::shared_ptr<WideLock> PrefixViewImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                           Address address, std::uint64_t size)
    {
        // The mask needs a power-of-two page size. With 4096-byte pages, 0x3000 is aligned, while
        // 0x2800 leaves 0x800 bytes on a partial last page.
        const bool aligned = (size & (m_page_size - 1)) == 0;
        std::shared_ptr<DP_Lock> res_lock;
        std::uint32_t found_state = 0;
        auto [retry, lock] = m_cache.findRange(first_page, address, size, m_state_num, AccessOptions::read,
                                               found_state, nullptr);
        if (!lock && retry) {
            // The lookup can ask for a second try, which is given the lock of the last page.
            res_lock = mapPage(end_page - 1);
            std::tie(retry, lock) =
                m_cache.findRange(first_page, address, size, m_state_num, AccessOptions::read, found_state, res_lock);
        }
        if (lock) {
            return lock;
        }
        // the view's own state when no page was ever written
        std::uint32_t mutation = m_state_num;
        // A partial last page is left out: for pages 2 to 4 with page 4 partly covered, just 2 and
        // 3 are considered.
        tryFindUniqueMutation(*m_storage, first_page, aligned ? end_page : end_page - 1, m_state_num, mutation);
        // A partial last page's bytes come from the residual as of the head's own state, which
        // the whole pages' last write does not tell: only whole-page ranges are shared.
        if (aligned) {
            if (auto head = m_head_cache.findRange(first_page, address, size, mutation, AccessOptions::read,
                                                   found_state, nullptr)
                                .second;
                head && found_state == mutation) {
                head->freeze();
                m_cache.insertWide(head, mutation);
                return head;
            }
        } else if (!res_lock) {
            // The last page may already be mapped from the second lookup; it is not mapped twice.
            res_lock = mapPage(end_page - 1);
        }
        return m_cache.createRange(first_page, size, mutation, 0, AccessOptions::read, std::move(res_lock), nullptr);
    }

    std::uint64_t PrefixViewImpl::getPageSize() const { return m_cache.getPageSize(); }

    std::uint32_t PrefixViewImpl::getStateNum(bool) const { return m_state_num; }

    std::uint32_t PrefixViewImpl::commit(ProcessTimer *)
    {
        THROWF(InternalException) << "PrefixViewImpl::commit: cannot commit snapshot";
        return m_state_num;
    }

    void PrefixViewImpl::close(ProcessTimer *) {}

    std::uint64_t PrefixViewImpl::getLastUpdated() const
    {
        THROWF(InternalException) << "PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot";
        return 0;
    }

    AccessType PrefixViewImpl::getAccessType() const { return AccessType::READ_ONLY; }

    BaseStorage &PrefixViewImpl::getStorage() const { return *m_storage; }

    std::shared_ptr<Prefix> PrefixViewImpl::getSnapshot(std::optional<std::uint32_t>) const
    {
        THROWF(InternalException) << "PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot";
        return nullptr;
    }

    std::uint64_t PrefixViewImpl::getDirtySize() const { return 0; }

    std::uint64_t PrefixViewImpl::flushDirty(std::uint64_t) { return 0; }

}
