/*
 * Queues dirty page locks and writes them out under one mutex, keeping the byte charge in step
 * with the queue. The partial and per-page flushes share drain, which compacts the queue in place
 * and reports the bytes removed to subtract; they differ in how a lock is written and when the
 * walk stops. The full flush works without drain: it writes every lock first and only then empties
 * the queue.
 */
#include <core/memory/DirtyCache.hpp>

#include <algorithm>

#include <core/memory/ResourceLock.hpp>
#include <core/memory/page_geometry.hpp>

namespace hvk
{

    namespace
    {
        using LockQueue = std::deque<std::shared_ptr<ResourceLock>>;

        // Walks the queue from the front while done(bytes removed) is false, removing each lock
        // for which write returns true; the order of the others is kept, also when write
        // throws. The charge of the removed locks goes to settle, also on failure; returns it.
        template <typename WriteF, typename DoneF, typename SettleF>
        std::uint64_t drain(LockQueue &locks, WriteF &&write, DoneF &&done, SettleF &&settle)
        {
            std::uint64_t removed = 0;
            auto out = locks.begin();
            auto in = locks.begin();
            // Closes the gap left by removed locks. With A, B, C, D queued, A and C removed and
            // the walk stopped at D, B already sits in place 0; D moves to place 1 and the two
            // places behind it are erased. After a throw, in still points at the lock that failed,
            // so it stays queued with those after it.
            auto close = [&] {
                if (out != in) {
                    out = std::move(in, locks.end(), out);
                    locks.erase(out, locks.end());
                }
                settle(removed);
            };
            try {
                for (; in != locks.end() && !done(removed); ++in) {
                    if (write(*in)) {
                        // The charge is read before the reset, which may destroy the lock if the
                        // queue held the last reference.
                        removed += (*in)->usedMem();
                        in->reset();
                    } else {
                        if (out != in) {
                            *out = std::move(*in);
                        }
                        ++out;
                    }
                }
            } catch (...) {
                close();
                throw;
            }
            close();
            return removed;
        }
    }

    DirtyCache::DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> &counter)
        : DirtyCache(page_size, &counter)
    {
    }

    DirtyCache::DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t> *counter)
        : m_counter(counter), m_page_size(page_size), m_shift(getPageShift(page_size, false))
    {
    }

    DirtyCache::~DirtyCache()
    {
        // an emptied queue leaves the counter alone: its owner may be gone by now
        if (const std::uint64_t size = m_size.load()) {
            subtract(size);
        }
    }

    void DirtyCache::subtract(std::uint64_t bytes)
    {
        // Without a counter append charges nothing, so there is nothing to take off and m_size
        // stays 0.
        if (m_counter) {
            m_size -= bytes;
            *m_counter -= bytes;
        }
    }

    void DirtyCache::append(std::shared_ptr<ResourceLock> lock)
    {
        // Read first, because the push moves the pointer away. The charge follows the push, so a
        // push that throws charges nothing.
        const std::uint64_t used = lock->usedMem();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locks.push_back(std::move(lock));
        if (m_counter) {
            m_size += used;
            *m_counter += used;
        }
    }

    void DirtyCache::tryFlush(FlushMethod method)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        drain(
            m_locks, [&](const std::shared_ptr<ResourceLock> &lock) { return lock->tryFlush(method); },
            [](std::uint64_t) { return false; }, [this](std::uint64_t removed) { subtract(removed); });
    }

    void DirtyCache::flush()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // If a flush throws, the whole queue and its charge stay as they were, including the locks
        // already written.
        for (const auto &lock : m_locks) {
            lock->flush();
        }
        m_locks.clear();
        // The mutex has been held throughout, so no append can have added to the charge being
        // taken off.
        subtract(m_size.load());
    }

    std::uint64_t DirtyCache::flush(std::uint64_t limit)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The limit is tested before each lock: with limit 100 and locks of 60 bytes, two are
        // removed and 120 is returned; limit 0 removes none. The lock is passed by reference, so
        // the walk itself adds nothing to use_count.
        return drain(
            m_locks,
            [](const std::shared_ptr<ResourceLock> &lock) {
                // owners besides the queue's own reference and the recycler's are users
                const long owners = 1 + (lock->isRecycled() ? 1 : 0);
                if (lock.use_count() > owners) {
                    return false;
                }
                lock->flush();
                return true;
            },
            [limit](std::uint64_t removed) { return removed >= limit; },
            [this](std::uint64_t removed) { subtract(removed); });
    }

    void DirtyCache::flushDirty(const std::function<void(std::uint64_t page_num, const std::uint8_t *bytes)> &callback)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        drain(
            m_locks,
            [&](const std::shared_ptr<ResourceLock> &lock) {
                const std::uint64_t address = lock->getAddress();
                // A shift of 0 falls back to division. With a shift of 12, address 0x3000 is page
                // 3.
                const std::uint64_t page_num = m_shift ? address >> m_shift : address / m_page_size;
                lock->writeOut([&](const std::uint8_t *bytes) { callback(page_num, bytes); });
                return true;
            },
            [](std::uint64_t) { return false; }, [this](std::uint64_t removed) { subtract(removed); });
    }

    void DirtyCache::forAll(const std::function<void(const ResourceLock &)> &callback) const
    {
        // The callback runs under this non-recursive mutex, so it must not call an operation of
        // the same cache that locks it; size() takes no lock.
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            callback(*lock);
        }
    }

}
