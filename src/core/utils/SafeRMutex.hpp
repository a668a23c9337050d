// SafeRMutex: a recursive mutex. The thread that holds it may lock it again; it is free once
// that thread has unlocked it as many times as it locked it. Constant-initialised, so a
// static instance is usable before any dynamic initialisation runs.
// Thread-safe. Invariant: free (no owner, level 0) or held by one thread at level >= 1; a
// thread finds its own id in the owner word only while it holds the mutex, and only the
// owner touches the level.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hvk
{

    class SafeRMutex
    {
    public:
        constexpr SafeRMutex() noexcept = default;
        SafeRMutex(const SafeRMutex &) = delete;
        SafeRMutex &operator=(const SafeRMutex &) = delete;

        void lock()
        {
            if (relock()) {
                return;
            }
            m_mutex.lock();
            own();
        }

        // Takes the mutex only when that needs no wait: at once when this thread holds it, else
        // when no other thread does. False when another thread holds it.
        bool try_lock()
        {
            if (relock()) {
                return true;
            }
            if (!m_mutex.try_lock()) {
                return false;
            }
            own();
            return true;
        }

        // Requires: the calling thread holds the mutex.
        void unlock()
        {
            if (--m_level == 0) {
                m_owner.store(nullptr, std::memory_order_relaxed);
                m_mutex.unlock();
            }
        }

        // Whether the calling thread holds the mutex: one relaxed load, as in lock().
        bool heldByThisThread() const noexcept { return m_owner.load(std::memory_order_relaxed) == currentThreadId(); }

    private:
        // One level more when this thread holds the mutex.
        bool relock() noexcept
        {
            // Relaxed suffices: only this thread ever stores its own id, so it reads its own
            // last store; the mutex orders the level between owners.
            if (m_owner.load(std::memory_order_relaxed) == currentThreadId()) {
                ++m_level;
                return true;
            }
            return false;
        }

        // Requires: the plain mutex just taken by this thread.
        void own() noexcept
        {
            m_owner.store(currentThreadId(), std::memory_order_relaxed);
            m_level = 1;
        }

        // A per-thread address: unique among live threads and fits an atomic word that is
        // null-initialised at compile time (std::thread::id cannot be).
        static const void *currentThreadId() noexcept
        {
            static thread_local const char marker = 0;
            return &marker;
        }

        std::mutex m_mutex;
        std::atomic<const void *> m_owner{nullptr};
        std::int32_t m_level = 0;
    };

}
