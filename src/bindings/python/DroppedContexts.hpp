// DroppedContexts: the atomic and locked contexts whose Python objects went on another thread
// than the one that opened them, while still open. The mutex a section holds is its thread's,
// so such a context waits here for that thread's next entry into the module (the outermost
// PyToolkit::lockPyApi), which ends it as a drop on its own thread would have (an atomic
// section is cancelled, a locked one ends unreported) and frees its record.
// Thread-safety: the list is touched under the API mutex only; an atomic count lets an entry
// with nothing waiting pass with one load.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace hvk::python
{

    class DroppedContexts
    {
    public:
        // Ends the context of a record and frees the record.
        // Requires: the API mutex and the interpreter lock.
        using End = void (*)(PyObject *record) noexcept;

        // Keeps the record until the thread ends it. Requires: the API mutex.
        static void handOver(std::thread::id thread, PyObject *record, End end);
        // Ends the records handed over to the calling thread, in the order they were dropped,
        // under the interpreter lock; nothing once the interpreter finalises.
        // Requires: the API mutex.
        static void endThisThreads() noexcept;
        // For an entry that asks for the owner relation before it takes the API lock (commit,
        // the mutation scope): when records wait, an outermost hold taken and let go ends the
        // calling thread's first. Requires: the interpreter lock.
        static void endBeforeEntry();
        // Whether a record waits, for any thread.
        static bool any() noexcept { return s_count.load(std::memory_order_acquire) != 0; }

    private:
        struct Entry
        {
            std::thread::id m_thread;
            PyObject *m_record;
            End m_end;
        };

        static std::vector<Entry> s_entries;
        static std::atomic<std::size_t> s_count;
    };

}
