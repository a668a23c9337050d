// failPoint: a named point at which a test may end the process (crash tests of the storage's
// commit and open sequences), raise (failure tests: "memspace.alloc" before every allocation,
// "prefix.map" before every mapping that misses the fast page table) or count ("prefix.range"
// before every mapping of a file prefix, its argument the address). Without a handler (always,
// outside tests) it costs one predictable branch. The handler is set before the code under test
// runs and cleared after it; it is called on every thread and must be safe to call there.
#pragma once

#include <atomic>
#include <cstdint>

namespace hvk
{

    // name: the point; arg: what it is at (the address of a mapping; 0 elsewhere).
    using FailPointHandler = void (*)(const char *name, std::uint64_t arg);

    inline std::atomic<FailPointHandler> g_fail_point_handler{nullptr};

    inline void failPoint(const char *name, std::uint64_t arg = 0)
    {
        if (const FailPointHandler handler = g_fail_point_handler.load(std::memory_order_relaxed)) [[unlikely]] {
            handler(name, arg);
        }
    }

}
