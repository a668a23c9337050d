// failPoint: a named point at which a test may end the process (crash tests of the storage's
// commit and open sequences) or raise (failure tests: "memspace.alloc" before every allocation,
// "prefix.map" before every mapping that misses the fast page table). Without a handler (always,
// outside tests) it costs one predictable branch. The handler is set before the code under test
// runs and cleared after it; it is called on every thread and must be safe to call there.
#pragma once

#include <atomic>

namespace hvk
{

    using FailPointHandler = void (*)(const char *name);

    inline std::atomic<FailPointHandler> g_fail_point_handler{nullptr};

    inline void failPoint(const char *name)
    {
        if (const FailPointHandler handler = g_fail_point_handler.load(std::memory_order_relaxed)) [[unlikely]] {
            handler(name);
        }
    }

}
