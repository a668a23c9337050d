// AllocationCounter: counts the heap allocations made on the constructing thread while it lives:
// every call of the global operator new (plain and array forms) and, in sanitizer builds, every
// allocation of the sanitizer's allocator (malloc included). Outside sanitizers the test binary
// replaces those operators with malloc-based ones that count; under a sanitizer a hook on its
// allocator counts instead.
// Not shared between threads: each counts its own thread's allocations; counters do not nest.
#pragma once

#include <cstdint>

namespace hvk::test
{

    class AllocationCounter
    {
    public:
        AllocationCounter();
        ~AllocationCounter();
        AllocationCounter(const AllocationCounter &) = delete;
        AllocationCounter &operator=(const AllocationCounter &) = delete;

        std::uint64_t count() const { return m_count; }

    private:
        std::uint64_t m_count = 0;
    };

}
