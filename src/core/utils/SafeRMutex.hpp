// SafeRMutex: a recursive mutex: the owning thread may lock it again and frees it by
// unlocking as many times. Thread-safe. constexpr-constructible, so a static one is free
// before any code runs.
// Invariant: free (no owner, level 0) or held by one thread at level 1 or more.
#pragma once

#include <atomic>
#include <mutex>

namespace hvk
{

    class SafeRMutex
    {
    public:
        constexpr SafeRMutex() noexcept {}
        SafeRMutex(const SafeRMutex &) = delete;
        SafeRMutex &operator=(const SafeRMutex &) = delete;

        void lock()
        {
            if (m_owner.load(std::memory_order_relaxed) == self()) {
                ++m_level;
                return;
            }
            m_mutex.lock();
            m_owner.store(self(), std::memory_order_relaxed);
            m_level = 1;
        }

        // Requires: the calling thread holds the mutex.
        void unlock()
        {
            if (--m_level == 0) {
                m_owner.store(nullptr, std::memory_order_relaxed);
                m_mutex.unlock();
            }
        }

    private:
        // The calling thread's id: the address of a per-thread marker.
        static const void *self() noexcept
        {
            static thread_local const char marker = 0;
            return &marker;
        }

        std::atomic<const void *> m_owner = nullptr;
        unsigned m_level = 0;
        std::mutex m_mutex;
    };

}
