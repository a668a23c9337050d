// AllocationCounter: counts the calls of the global operator new (plain and array forms) made on
// the constructing thread while it lives. The test binary replaces those operators with
// malloc-based ones that count for a running counter; they otherwise behave as the standard ones.
// Not shared between threads: each counts its own thread's calls; counters do not nest.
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
