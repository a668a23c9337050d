// safe_buf_t: a writable bounded buffer over the mapped bytes of a record whose address came
// from outside the structure that wrote it. Its overflow handler is always m_bad_address, so a
// size walk that would pass the end raises BadAddressException "Invalid address access"
// instead of reading bytes of another allocation. Overlay size walks take it like any bounded
// buffer (Foundation::BoundedBuf): it is a bounded_buf_t and copies keep its handler.
// A plain value on the stack of one call; the handler is process-wide, built before any handle
// exists and never changed, so it may be read from any thread.
#pragma once

#include <cstdint>

#include <core/serialization/bounded_buf.hpp>

namespace hvk
{

    class safe_buf_t : public bounded_buf_t
    {
    public:
        // Throws BadAddressException "Invalid address access"; never returns.
        static const OverflowHandler m_bad_address;

        safe_buf_t(std::uint8_t *begin, std::uint8_t *end) : bounded_buf_t(m_bad_address, begin, end) {}
    };

}
