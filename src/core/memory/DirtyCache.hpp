// DirtyCache: the queue of page locks waiting to be written, in the order they became dirty.
// A lock appends itself on each clean-to-dirty transition; commit drains the queue by diffs
// and then in full, memory pressure drains it up to a byte budget. The queue holds strong
// references, so a dirty lock stays alive until written. A lock may stay queued after it
// became clean; the drains drop it without writing.
// Thread-safety: every operation holds the queue's mutex for its whole run, the locks' flushes
// included, so a flush must never append to the same queue. size() and the shared counter are
// atomic and may be read from any thread.
// Invariant: with a counter, size() is the sum of usedMem() over the queued locks and every
// change of it is applied to the counter too; without one size() stays 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <core/memory/FlushMethod.hpp>

namespace hvk
{

    class ResourceLock;

    class DirtyCache
    {
    public:
        DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> &counter);
        explicit DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> *counter = nullptr);
        // Takes what is still queued off the shared counter.
        ~DirtyCache();
        DirtyCache(const DirtyCache &) = delete;
        DirtyCache &operator=(const DirtyCache &) = delete;

        void append(std::shared_ptr<ResourceLock> lock);
        // tryFlush on every queued lock in order; those that end clean leave the queue.
        void tryFlush(FlushMethod method);
        // flush on every queued lock in order, then empties the queue.
        void flush();
        // Writes and removes locks from the front until the bytes removed reach the limit,
        // skipping locks owned by anyone besides the queue and the recycler; returns the
        // bytes removed (the last lock may pass the limit).
        std::uint64_t flush(std::uint64_t limit);
        // Hands the page number and bytes of every queued dirty lock to the callback, making
        // each lock clean once the callback returned, and empties the queue. If the callback
        // throws, the lock it was given stays dirty and queued with those after it.
        void flushDirty(const std::function<void(std::uint64_t page_num, const std::uint8_t *bytes)> &callback);

        std::uint64_t size() const { return m_size.load(); }
        void forAll(const std::function<void(const ResourceLock &)> &callback) const;

    private:
        void subtract(std::uint64_t bytes);

        std::atomic<std::uint64_t> *const m_counter;
        mutable std::mutex m_mutex;
        std::deque<std::shared_ptr<ResourceLock>> m_locks;
        const std::uint64_t m_page_size;
        const unsigned m_shift;
        std::atomic<std::uint64_t> m_size = 0;
    };

}
