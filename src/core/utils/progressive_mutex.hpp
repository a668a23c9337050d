// progressive_mutex: a reader/writer mutex whose scoped lock climbs from no hold to a shared
// hold and on to the unique hold as its holder finds it needs more ("look first, create
// second"), and climbs down the same way.
// Thread-safe: any number of scoped locks on one mutex may be used from different threads;
// one scoped lock belongs to one thread at a time. Unique acquirers are serialised by the
// writer mutex; shared acquirers wait only while the mutex is held uniquely, so a steady
// stream of readers can keep a writer waiting.
// Invariant: the counter is 0 (free), n > 0 (n shared holds) or -1 (held uniquely); whoever
// holds the unique hold, or is on its way to it, holds the writer mutex. The waiter count is
// the number of threads inside a wait for the counter to drain, so that letting go of a hold
// takes the signal mutex only when somebody waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hvk
{

    // Limit of a timed wait, in microseconds.
    using ProgressiveMutexDuration = std::int64_t;

    class progressive_mutex
    {
    public:
        // Holds a progressive_mutex in one of three modes: 0 nothing, 1 shared, -1 unique.
        // Its destructor gives up whatever it holds. Requires: the mutex outlives it.
        class scoped_lock
        {
        public:
            static constexpr std::int32_t val_unique = -1;
            static constexpr std::int32_t val_zero = 0;

            explicit scoped_lock(progressive_mutex &mutex) noexcept : m_mutex(&mutex) {}
            scoped_lock(const scoped_lock &) = delete;
            scoped_lock &operator=(const scoped_lock &) = delete;
            ~scoped_lock() { release(); }

            // No hold: a shared hold. Shared or unique hold: the unique hold.
            void lock();
            // A shared hold unless one is held; under the unique hold it returns at once,
            // since the unique hold covers reading.
            void readLock();
            // The unique hold; a shared hold is given up first (not upgraded in place).
            void uniqueLock();
            // As readLock(), giving up after the duration; false when it gave up. Under the
            // unique hold it returns true at once.
            bool readLockWait(ProgressiveMutexDuration duration);
            // As uniqueLock(); the duration limits only the wait for shared holders to leave.
            // False when it gave up; a shared hold given up on the way is not taken back.
            bool uniqueLockWait(ProgressiveMutexDuration duration);
            // The unique hold unless another scoped lock holds or is acquiring it; false at
            // once in that case, keeping any shared hold.
            bool upgradeToUniqueLock();
            // Unique to shared, shared to nothing.
            void downgradeLock();
            void release();

        private:
            void acquireShared();
            void releaseShared();
            // With the writer mutex held: waits until no shared hold is left and takes the
            // unique hold.
            void awaitDrainedAndTakeUnique();

            progressive_mutex *const m_mutex;
            std::int32_t m_mode = 0;
        };

        progressive_mutex() = default;
        progressive_mutex(const progressive_mutex &) = delete;
        progressive_mutex &operator=(const progressive_mutex &) = delete;

    private:
        // Wakes the unique acquirer waiting for the shared holders to leave, if any.
        void signalDrained();

        std::atomic<std::int32_t> m_counter{0};
        std::atomic<std::int32_t> m_waiters{0};
        std::timed_mutex m_writer;
        std::mutex m_signal;
        std::condition_variable m_drained;
    };

}
