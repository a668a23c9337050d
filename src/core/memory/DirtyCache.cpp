#include <core/memory/DirtyCache.hpp>

#include <algorithm>

#include <core/memory/ResourceLock.hpp>
#include <core/memory/page_geometry.hpp>

namespace hvk
{

    namespace
    {
        using LockQueue = std::deque<std::shared_ptr<ResourceLock>>;

        // Walks the queue from the front, removing each lock for which step returns true,
        // until done() holds; the order of the others is kept, also when step throws.
        template <typename StepF, typename DoneF> void drain(LockQueue &locks, StepF &&step, DoneF &&done)
        {
            auto out = locks.begin();
            auto in = locks.begin();
            auto close = [&] {
                if (out != in) {
                    out = std::move(in, locks.end(), out);
                    locks.erase(out, locks.end());
                }
            };
            try {
                for (; in != locks.end() && !done(); ++in) {
                    if (step(*in)) {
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

    void DirtyCache::subtract(std::uint64_t bytes)
    {
        if (m_counter) {
            m_size -= bytes;
            *m_counter -= bytes;
        }
    }

    void DirtyCache::append(std::shared_ptr<ResourceLock> lock)
    {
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
        std::uint64_t removed = 0;
        try {
            drain(
                m_locks,
                [&](const std::shared_ptr<ResourceLock> &lock) {
                    if (!lock->tryFlush(method)) {
                        return false;
                    }
                    removed += lock->usedMem();
                    return true;
                },
                [] { return false; });
        } catch (...) {
            subtract(removed);
            throw;
        }
        subtract(removed);
    }

    void DirtyCache::flush()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            lock->flush();
        }
        m_locks.clear();
        subtract(m_size.load());
    }

    std::uint64_t DirtyCache::flush(std::uint64_t limit)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::uint64_t removed = 0;
        try {
            drain(
                m_locks,
                [&](const std::shared_ptr<ResourceLock> &lock) {
                    // owners besides the queue's own reference and the recycler's are users
                    const long owners = 1 + (lock->isRecycled() ? 1 : 0);
                    if (lock.use_count() > owners) {
                        return false;
                    }
                    lock->flush();
                    removed += lock->usedMem();
                    return true;
                },
                [&] { return removed >= limit; });
        } catch (...) {
            subtract(removed);
            throw;
        }
        subtract(removed);
        return removed;
    }

    void DirtyCache::flushDirty(const std::function<void(std::uint64_t page_num, const std::uint8_t *bytes)> &callback)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            if (lock->resetDirtyFlag()) {
                const std::uint64_t address = lock->getAddress();
                callback(m_shift ? address >> m_shift : address / m_page_size, lock->getBuffer());
            }
        }
        m_locks.clear();
        subtract(m_size.load());
    }

    void DirtyCache::forAll(const std::function<void(const ResourceLock &)> &callback) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            callback(*lock);
        }
    }

}
