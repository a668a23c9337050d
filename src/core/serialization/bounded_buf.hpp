// const_bounded_buf_t / bounded_buf_t: a byte range [begin, end) with a pointer to an
// overflow handler, through which bytes that may be corrupt are decoded. Any step that
// would read past end calls the handler, which throws; nothing past end is ever read.
// The handler is not owned and must outlive the buffer (the system's handlers are static).
// Plain values, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    using OverflowHandler = std::function<void()>;

    template <typename ByteT> class BoundedBuffer
    {
    public:
        using byte_type = ByteT;

        explicit BoundedBuffer(const OverflowHandler &handler) : m_handler(&handler) {}
        BoundedBuffer(const OverflowHandler &handler, ByteT *begin, ByteT *end)
            : m_handler(&handler), m_begin(begin), m_end(end)
        {
        }

        void init(ByteT *begin, ByteT *end)
        {
            m_begin = begin;
            m_end = end;
        }

        ByteT *begin() const { return m_begin; }
        ByteT *end() const { return m_end; }
        std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }
        const OverflowHandler &handler() const { return *m_handler; }

        // Calls the handler; a handler that returns is itself a fault.
        [[noreturn, gnu::cold, gnu::noinline]] void overflow() const
        {
            (*m_handler)();
            THROWF_COLD(InternalException, "Overflow handler of a bounded buffer returned");
        }

        // Requires that n more bytes lie within the buffer from its begin.
        void require(std::size_t n) const
        {
            if (n > size()) {
                overflow();
            }
        }

        // Moves the begin by n bytes, calling the handler when it would pass end.
        void advance(std::size_t n)
        {
            require(n);
            m_begin += n;
        }

        // A fixed-size value read from the begin, which then moves past it.
        template <typename T> T read()
        {
            static_assert(std::is_trivially_copyable_v<T>);
            require(sizeof(T));
            T value;
            std::memcpy(&value, m_begin, sizeof(T));
            m_begin += sizeof(T);
            return value;
        }

        // The same buffer from a later begin, keeping the end and handler.
        BoundedBuffer from(ByteT *begin) const { return BoundedBuffer(*m_handler, begin, m_end); }

    private:
        const OverflowHandler *m_handler;
        ByteT *m_begin = nullptr;
        ByteT *m_end = nullptr;
    };

    using const_bounded_buf_t = BoundedBuffer<const std::uint8_t>;
    using bounded_buf_t = BoundedBuffer<std::uint8_t>;

}
