// BoundaryLock: a contiguous window over the two page locks of a range that starts inside one
// page and ends in the next. It is filled from the two page locks and copies its bytes and
// dirty ranges back into them before anything is written; it never writes to the storage
// itself and never enters a dirty cache (its options always hold no_cow).
// Thread-safety: that of ResourceLock. While it holds its own flushing bit it marks the page
// locks dirty through their atomic operations, never taking their flushing bits. The count of
// boundary locks alive (in any prefix) is atomic: while it is 0, no range has bytes newer than
// those of its page locks; so is the count by buckets of the boundaries crossed, for a range
// across one boundary.
// Invariant: size() is the left size plus the right size; the left part ends at the end of
// the left lock's page, the right part starts at the right lock's address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <core/memory/DP_Lock.hpp>

namespace hvk
{

    class BoundaryLock : public ResourceLock
    {
    public:
        // With read, the two parts are copied from the page locks.
        BoundaryLock(StorageContext context, Address address, std::shared_ptr<DP_Lock> lhs, std::uint64_t lhs_size,
                     std::shared_ptr<DP_Lock> rhs, std::uint64_t rhs_size, AccessFlags access_options);
        // The same over new page locks, with a copy of the source's bytes.
        // Requires: source.size() == lhs_size + rhs_size.
        BoundaryLock(StorageContext context, Address address, const BoundaryLock &source,
                     std::shared_ptr<DP_Lock> lhs, std::uint64_t lhs_size, std::shared_ptr<DP_Lock> rhs,
                     std::uint64_t rhs_size, AccessFlags access_options);
        // Hands a dirty lock's changes to the page locks first; errors are dropped.
        ~BoundaryLock() override;

        // diff: false at once, nothing done. full: flushBoundary, then a full flush of both
        // page locks (both always run); true when both returned true.
        bool tryFlush(FlushMethod method) override;
        void flush() override;
        // Copies the bytes and dirty ranges into the two page locks and marks them dirty;
        // the boundary lock ends clean.
        void flushBoundary();

        // Replaces either page lock by its entry in the map, when it has one.
        void rebase(const LockRebaseMap &map);

        const std::shared_ptr<DP_Lock> &getLhs() const { return m_lhs; }
        const std::shared_ptr<DP_Lock> &getRhs() const { return m_rhs; }
        std::uint64_t getLhsSize() const { return m_lhs_size; }
        std::uint64_t getRhsSize() const { return m_rhs_size; }

        // Whether no boundary lock is alive: the bytes of a range over two pages are then the
        // bytes of its page locks.
        static bool noneAlive() { return s_alive.load(std::memory_order_acquire) == 0; }
        // Whether no boundary lock across the page boundary at the address is alive (in any
        // prefix): the bytes of a range across it are then those of its two page locks. Locks
        // are counted by buckets of boundaries, so another boundary's lock may answer false.
        static bool noneAliveAt(Address boundary)
        {
            return s_alive_at[bucketOf(boundary)].load(std::memory_order_acquire) == 0;
        }

    private:
        static constexpr unsigned c_bucket_bits = 12;

        static std::size_t bucketOf(Address boundary)
        {
            return static_cast<std::size_t>((boundary * 0x9E3779B97F4A7C15ull) >> (64 - c_bucket_bits));
        }

        // counted from the construction until the changes went back to the page locks, in all
        // and by the bucket of the boundary crossed
        static inline std::atomic<std::uint64_t> s_alive{0};
        static inline std::atomic<std::uint32_t> s_alive_at[std::size_t(1) << c_bucket_bits] = {};

        std::uint8_t *lhsTarget() const;
        std::uint8_t *rhsTarget() const;

        std::shared_ptr<DP_Lock> m_lhs;
        const std::uint64_t m_lhs_size;
        std::shared_ptr<DP_Lock> m_rhs;
        const std::uint64_t m_rhs_size;
        // the bucket of the boundary crossed
        const std::size_t m_bucket;
    };

}
