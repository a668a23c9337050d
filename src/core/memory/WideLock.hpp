// WideLock: the page lock of a range that starts on a page boundary and spans more than one
// page. It holds and writes the whole pages itself, page by page at its own state number.
// When the range ends inside a page, that last page belongs to an ordinary page lock, the
// residual, and the wide lock copies its tail bytes (and their dirty ranges) into it instead
// of writing them.
// Thread-safety: that of ResourceLock. While it holds its own flushing bit it marks the
// residual dirty through the residual's atomic operations, never taking the residual's
// flushing bit. The residual sits in another dirty cache than the wide lock.
// Invariant: with a residual the whole-page part is the size rounded down to a page and the
// tail lies at the start of the residual's data; without one the whole range is whole pages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <core/memory/DP_Lock.hpp>

namespace hvk
{

    class WideLock : public DP_Lock
    {
    public:
        // With read: the whole pages are read at read_state_num, the tail is copied from the
        // residual. Requires: a residual exactly when size is not a multiple of the page size.
        WideLock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                 std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<DP_Lock> res_lock,
                 std::shared_ptr<ResourceLock> cow_lock);
        // The copy-on-write version of source for state_num over the given residual.
        WideLock(std::shared_ptr<WideLock> source, std::uint32_t state_num, AccessFlags access_options,
                 std::shared_ptr<DP_Lock> res_lock);

        // Writes the whole pages and hands the tail to the residual. A diff flush declines
        // (false, still dirty, nothing written) without a diff base, in overflow, or when no
        // page's diff succeeds.
        bool tryFlush(FlushMethod method) override;
        // Copies the tail and its dirty ranges into the residual without writing; the wide
        // lock stays dirty.
        void flushResidual();

        // The diff of one page of the data against the cursor (&m_cow_zero for zeros), which
        // then advances by length unless it is the zero base. The page sees the dirty ranges
        // within its own offsets, at any offset in the lock; false in overflow.
        bool getDiffs(const std::uint8_t *&base, const std::uint8_t *page, std::uint64_t length,
                      std::vector<std::uint16_t> &result);

        // Replaces the residual by its entry in the map, when it has one.
        void rebase(const LockRebaseMap &map);
        void updateStateNum(std::uint32_t state_num, std::shared_ptr<DP_Lock> res_lock);

        const std::shared_ptr<DP_Lock> &getResLock() const { return m_res_lock; }

    protected:
        // The copy step of tryFlush and flushResidual. Requires: the flushing bit is held.
        void resLockFlush();

    private:
        // Bytes of the whole-page part.
        std::uint64_t wholePageSize() const;
        // Writes the whole pages by diffs; false (nothing written) when it declines.
        bool writeDiffs(std::vector<std::uint16_t> &diffs);

        std::shared_ptr<DP_Lock> m_res_lock;
    };

}
