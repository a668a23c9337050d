// object_model::ObjectIteratorPool: the per-prefix pool of live query iterators, a fixture
// resource the Python layer adds to every opened prefix, whose detach and close it registers
// with the fixture. Until query iterables land no iterator joins it: detach has none to detach
// and close none to release.
// Thread-safety: none of its own; callers hold the API lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvk::object_model
{

    class ObjectIteratorPool
    {
    public:
        // The number of iterators detached for the fixture's detach counter.
        std::size_t detach(std::uint64_t) { return 0; }
        void close() {}
    };

}
