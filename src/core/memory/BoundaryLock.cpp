/*
 * Joins the tail of one page lock and the head of the next into one contiguous buffer.
 * Construction fills the buffer, changes gather in it with their dirty ranges, and flushBoundary()
 * splits both at the page boundary and hands them to the page locks. tryFlush() does that first
 * and only then lets the page locks write, since they are what reaches the storage. Shared
 * counters tell readers whether such a buffer may hold bytes that the page locks lack.
 */
#include <core/memory/BoundaryLock.hpp>

#include <algorithm>
#include <cstring>

namespace hvk
{

    // The bucket comes from the first address of the right part: address 0x1F80 with a left size
    // of 0x80 crosses the boundary 0x2000.
    BoundaryLock::BoundaryLock(StorageContext context, Address address, std::shared_ptr<DP_Lock> lhs,
                               std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs, std::uint64_t rhs_size,
                               AccessFlags access_options)
        : ResourceLock(context, address, lhs_size + rhs_size, access_options | AccessOptions::no_cow, nullptr,
                       !access_options[AccessOptions::read]),
          m_lhs(std::move(lhs)), m_lhs_size(lhs_size), m_rhs(std::move(rhs)), m_rhs_size(rhs_size),
          m_bucket(bucketOf(Address(address + lhs_size)))
    {
        s_alive.fetch_add(1, std::memory_order_relaxed);
        s_alive_at[m_bucket].fetch_add(1, std::memory_order_relaxed);
        if (access_options[AccessOptions::read]) {
            std::memcpy(m_data.data(), lhsTarget(), m_lhs_size);
            std::memcpy(m_data.data() + m_lhs_size, rhsTarget(), m_rhs_size);
        }
    }

    // The bytes come from the source and not from the new page locks, which receive them only
    // through a flush.
    BoundaryLock::BoundaryLock(StorageContext context, Address address, const BoundaryLock &source,
                               std::shared_ptr<DP_Lock> lhs, std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs,
                               std::uint64_t rhs_size, AccessFlags access_options)
        : ResourceLock(context, address, lhs_size + rhs_size, access_options | AccessOptions::no_cow, nullptr,
                       false),
          m_lhs(std::move(lhs)), m_lhs_size(lhs_size), m_rhs(std::move(rhs)), m_rhs_size(rhs_size),
          m_bucket(bucketOf(Address(address + lhs_size)))
    {
        s_alive.fetch_add(1, std::memory_order_relaxed);
        s_alive_at[m_bucket].fetch_add(1, std::memory_order_relaxed);
        std::memcpy(m_data.data(), source.getBuffer(), size());
    }

    BoundaryLock::~BoundaryLock()
    {
        // The flush must run here, while the page locks are still members to copy into.
        try {
            flushBoundary();
        } catch (...) {
            // a destructor lets nothing escape; only an allocation can fail here
        }
        // The counts fall only after the copy back. Their release order pairs with the acquire
        // loads in noneAlive() and noneAliveAt(), so a reader that sees 0 also sees the bytes
        // copied into the page locks.
        s_alive_at[m_bucket].fetch_sub(1, std::memory_order_release);
        s_alive.fetch_sub(1, std::memory_order_release);
    }

    std::uint8_t *BoundaryLock::lhsTarget() const
    {
        // With the window at 0x1F80 and the left lock at 0x1000, the target is byte 0xF80 of its
        // buffer.
        return m_lhs->getBuffer() + (m_address - m_lhs->getAddress());
    }

    std::uint8_t *BoundaryLock::rhsTarget() const
    {
        return m_rhs->getBuffer() + (m_address + m_lhs_size - m_rhs->getAddress());
    }

    void BoundaryLock::flushBoundary()
    {
        while (beginFlush()) {
            FlushGuard guard(*this);
            // Marking comes before the copy, so that changed bytes do not land in a page lock
            // still marked clean.
            m_lhs->setDirty();
            std::memcpy(lhsTarget(), m_data.data(), m_lhs_size);
            m_rhs->setDirty();
            std::memcpy(rhsTarget(), m_data.data() + m_lhs_size, m_rhs_size);
            const Address lhs_begin = m_address;
            const Address rhs_begin = m_address + m_lhs_size;
            // After an overflow the single ranges are no longer known, so both parts are reported
            // dirty in full.
            if (m_dirty_ranges.isOverflow()) {
                m_lhs->setDirty(lhs_begin, rhs_begin);
                m_rhs->setDirty(rhs_begin, rhs_begin + m_rhs_size);
            } else if (!m_dirty_ranges.empty()) {
                // Ranges are offsets into the window. With address 0x1F80 and a left size of 0x80,
                // the range 0x70 to 0x90 gives the left lock 0x1FF0 to 0x2000 and the right lock
                // 0x2000 to 0x2010. One that ends or starts exactly at 0x80 touches one side only.
                for (const auto &[begin, end] : m_dirty_ranges.getData()) {
                    if (begin < m_lhs_size) {
                        m_lhs->setDirty(lhs_begin + begin, lhs_begin + std::min<std::uint64_t>(end, m_lhs_size));
                    }
                    if (end > m_lhs_size) {
                        m_rhs->setDirty(rhs_begin + (std::max<std::uint64_t>(begin, m_lhs_size) - m_lhs_size),
                                        rhs_begin + (end - m_lhs_size));
                    }
                }
            }
            guard.end(true);
        }
    }

    bool BoundaryLock::tryFlush(FlushMethod method)
    {
        if (method == FlushMethod::diff) {
            return false;
        }
        flushBoundary();
        // Both results are stored before they are joined, because && between the calls would skip
        // the right page when the left one answers false.
        const bool lhs_clean = m_lhs->tryFlush(FlushMethod::full);
        const bool rhs_clean = m_rhs->tryFlush(FlushMethod::full);
        return lhs_clean && rhs_clean;
    }

    void BoundaryLock::flush() { tryFlush(FlushMethod::full); }

    // Only the pointers change, so a replacement must cover the same page: the copy targets are
    // computed from its address, and pending changes go into it at the next flush.
    void BoundaryLock::rebase(const LockRebaseMap &map)
    {
        __rebase(m_lhs, map);
        __rebase(m_rhs, map);
    }

}
