// walk_guard: stops a walk along stored links that comes back to a position it has passed,
// which only damaged links make it do, with the decode error (IOException "Data decoding
// error: corrupt data detected"). Brent's cycle detection: the position reached after each
// power-of-two number of steps is kept and every later one compared with it, so a walk that
// runs into a cycle raises within the steps before the cycle and twice its length. A walk
// that never comes back ends with the nodes the file holds. Per step: an address compare and
// a counter compare. Every step of one walk goes one way (down, up, forward or backward).
// A plain value; not thread-safe.
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/memory/Settings.hpp>

namespace hvk
{

    class walk_guard
    {
    public:
        // The walk stands on the position it reached; a null address is a position too.
        void step(Address at)
        {
            if (at == m_kept) [[unlikely]] {
                Settings::m_decode_error();
            }
            if (--m_left == 0) [[unlikely]] {
                m_kept = at;
                m_span *= 2;
                m_left = m_span;
            }
        }

    private:
        // no position before the first step
        Address m_kept = ~std::uint64_t(0);
        std::uint64_t m_span = 1;
        std::uint64_t m_left = 1;
    };

}
