// AtomicMutex: the process-wide recursive mutex that an open atomic section holds for its whole
// life (reentrant, so nested sections of one thread do not block themselves) and that the
// autocommit cycle takes, so that no cycle commits part of a section.
// Thread-safe; always taken with the interpreter lock released.
#pragma once

#include <mutex>

namespace hvk
{

    class AtomicMutex
    {
    public:
        using Lock = std::unique_lock<std::recursive_mutex>;

        // Blocks until the mutex is free or held by this thread.
        static Lock lock() { return Lock(m_mutex); }
        // An empty lock when another thread holds the mutex.
        static Lock tryLock() { return Lock(m_mutex, std::try_to_lock); }

    private:
        static std::recursive_mutex m_mutex;
    };

}
