/*
 * Keeps the lock state in one atomic counter changed by compare-and-swap, with a timed mutex that
 * lets one unique acquirer through at a time. A unique acquirer takes the writer mutex first, then
 * waits on the condition variable until the counter falls to 0 and swaps in -1. Shared acquirers
 * touch the writer mutex only to sleep until a unique holder leaves. Each scoped lock records its
 * own hold in m_mode, which decides what a later call must give back.
 */
#include "progressive_mutex.hpp"

#include <chrono>

#if defined(__SANITIZE_THREAD__)
#define HVK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test stands on a line of its own because a compiler without __has_feature could not parse it
// in the condition above.
#define HVK_TSAN 1
#endif
#endif
#ifdef HVK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace hvk
{

    namespace
    {
        using Clock = std::chrono::steady_clock;

        ProgressiveMutexDuration microsecondsSince(Clock::time_point t0)
        {
            // Rounds down, so a wait shorter than a microsecond counts as 0.
            return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        }

        // ThreadSanitizer does not intercept the clock-based lock that the standard library
        // uses for steady-clock deadlines, so it is told of the lock here.
        bool tryLockUntil(std::timed_mutex &mutex, Clock::time_point deadline)
        {
#ifdef HVK_TSAN
            __tsan_mutex_pre_lock(&mutex, __tsan_mutex_try_lock);
            const bool locked = mutex.try_lock_until(deadline);
            __tsan_mutex_post_lock(&mutex, __tsan_mutex_try_lock | (locked ? 0u : __tsan_mutex_try_lock_failed), 0);
            return locked;
#else
            return mutex.try_lock_until(deadline);
#endif
        }
    }

    void progressive_mutex::signalDrained()
    {
        // A waiter counts itself before it tests the counter, and the counter changed before
        // this test (both sequentially consistent): either it sees the change or it is counted.
        if (m_waiters.load() != 0) {
            // A waiter holds this mutex from its test of the counter until it sleeps, so the
            // notification cannot fall between the two. One wake-up is enough, since waiters hold
            // the writer mutex and so come one at a time.
            std::lock_guard<std::mutex> guard(m_signal);
            m_drained.notify_one();
        }
    }

    void progressive_mutex::scoped_lock::acquireShared()
    {
        auto &counter = m_mutex->m_counter;
        for (;;) {
            std::int32_t value = counter.load();
            if (value == val_unique) {
                // Wait for the unique holder to let go.
                m_mutex->m_writer.lock();
                // The mutex served only to wait; the counter is read afresh because another unique
                // holder may have come in.
                m_mutex->m_writer.unlock();
                continue;
            }
            // A plain increment could turn -1 into 0 and make a uniquely held mutex look free. The
            // swap fails if the value has changed, and the loop tries again.
            if (counter.compare_exchange_strong(value, value + 1)) {
                m_mode = 1;
                return;
            }
        }
    }

    void progressive_mutex::scoped_lock::releaseShared()
    {
        m_mode = 0;
        // fetch_sub returns the old value, so 1 means that the last shared hold has just gone.
        if (m_mutex->m_counter.fetch_sub(1) == 1) {
            m_mutex->signalDrained();
        }
    }

    void progressive_mutex::scoped_lock::awaitDrainedAndTakeUnique()
    {
        auto &m = *m_mutex;
        for (;;) {
            std::int32_t expected = val_zero;
            // A new reader may slip in after the drain was seen, so the swap can fail and the wait
            // begins again.
            if (m.m_counter.compare_exchange_strong(expected, val_unique)) {
                m_mode = val_unique;
                return;
            }
            std::unique_lock<std::mutex> guard(m.m_signal);
            ++m.m_waiters;
            m.m_drained.wait(guard, [&m] { return m.m_counter.load() == val_zero; });
            --m.m_waiters;
        }
    }

    // Two calls in a row climb from nothing to shared and then to unique.
    void progressive_mutex::scoped_lock::lock()
    {
        if (m_mode == 0) {
            acquireShared();
        } else {
            uniqueLock();
        }
    }

    void progressive_mutex::scoped_lock::readLock()
    {
        if (m_mode == 0) {
            acquireShared();
        }
    }

    void progressive_mutex::scoped_lock::uniqueLock()
    {
        if (m_mode == val_unique) {
            return;
        }
        if (m_mode == 1) {
            // Keeping the shared hold while blocking on the writer mutex would deadlock with an
            // owner of that mutex waiting for the drain. Another thread may hold the lock uniquely
            // in between, so what was read before must be checked again.
            releaseShared();
        }
        m_mutex->m_writer.lock();
        awaitDrainedAndTakeUnique();
    }

    bool progressive_mutex::scoped_lock::upgradeToUniqueLock()
    {
        if (m_mode == val_unique) {
            return true;
        }
        auto &m = *m_mutex;
        // This must not block: the mutex's owner may be waiting for this very shared hold to go.
        if (!m.m_writer.try_lock()) {
            return false;
        }
        if (m_mode == 1) {
            m_mode = 0;
            // With the writer mutex held, no other thread can become unique during the change, so
            // what was read under the shared hold still stands. If this was the last hold, the
            // counter goes from 1 to 0 to -1 without a wait, unless a reader slips in.
            if (m.m_counter.fetch_sub(1) == 1) {
                std::int32_t expected = val_zero;
                if (m.m_counter.compare_exchange_strong(expected, val_unique)) {
                    m_mode = val_unique;
                    return true;
                }
            }
        }
        awaitDrainedAndTakeUnique();
        return true;
    }

    bool progressive_mutex::scoped_lock::readLockWait(ProgressiveMutexDuration duration)
    {
        if (m_mode != 0) {
            return true;
        }
        auto &m = *m_mutex;
        ProgressiveMutexDuration remaining = duration;
        for (;;) {
            std::int32_t value = m.m_counter.load();
            if (value != val_unique) {
                if (m.m_counter.compare_exchange_strong(value, value + 1)) {
                    m_mode = 1;
                    return true;
                }
                continue;
            }
            // Tested only after a look at the counter, so a duration of 0 still succeeds when
            // nobody holds the lock uniquely.
            if (remaining < 1) {
                return false;
            }
            const auto t0 = Clock::now();
            if (!tryLockUntil(m.m_writer, Clock::now() + std::chrono::microseconds(remaining))) {
                return false;
            }
            // The loop may have to wait again, so the time spent is deducted: 1000 with 400 spent
            // leaves 600.
            remaining -= microsecondsSince(t0);
            m.m_writer.unlock();
        }
    }

    bool progressive_mutex::scoped_lock::uniqueLockWait(ProgressiveMutexDuration duration)
    {
        if (m_mode == val_unique) {
            return true;
        }
        if (m_mode == 1) {
            releaseShared();
        }
        auto &m = *m_mutex;
        ProgressiveMutexDuration remaining = duration;
        // The time spent here is not taken from remaining.
        m.m_writer.lock();
        for (;;) {
            if (m.m_counter.load() != val_zero) {
                std::unique_lock<std::mutex> guard(m.m_signal);
                ++m.m_waiters;
                while (m.m_counter.load() != val_zero) {
                    if (remaining > 0) {
                        const auto t0 = Clock::now();
                        m.m_drained.wait_for(guard, std::chrono::microseconds(remaining));
                        const auto waited = microsecondsSince(t0);
                        if (waited < remaining) {
                            // A wake-up with readers still present goes on with the rest of the
                            // time only.
                            remaining -= waited;
                            continue;
                        }
                    }
                    --m.m_waiters;
                    guard.unlock();
                    // Lets the next unique acquirer in; m_mode is 0 by now, so the caller is left
                    // with no hold.
                    m.m_writer.unlock();
                    return false;
                }
                --m.m_waiters;
            }
            std::int32_t expected = val_zero;
            if (m.m_counter.compare_exchange_strong(expected, val_unique)) {
                m_mode = val_unique;
                return true;
            }
        }
    }

    void progressive_mutex::scoped_lock::downgradeLock()
    {
        if (m_mode == val_unique) {
            // The counter becomes 1 before the writer mutex is let go, so the next unique acquirer
            // finds this shared hold and waits for it.
            m_mutex->m_counter.store(1);
            m_mode = 1;
            m_mutex->m_writer.unlock();
        } else if (m_mode == 1) {
            releaseShared();
        }
    }

    // Without a hold this does nothing, so the destructor may run after an explicit release.
    void progressive_mutex::scoped_lock::release()
    {
        if (m_mode == val_unique) {
            // Nobody waits for a drain while the writer mutex is held, and whoever takes it next
            // sees the free counter through it; a wait that begins later is for shared holders,
            // whose last release signals it.
            m_mutex->m_counter.store(val_zero, std::memory_order_release);
            m_mode = 0;
            m_mutex->m_writer.unlock();
        } else if (m_mode == 1) {
            releaseShared();
        }
    }

}
