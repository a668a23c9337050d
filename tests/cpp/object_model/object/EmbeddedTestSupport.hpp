// Helpers of the embedded layout tests: byte vectors written from elements into heap buffers of
// exactly the measured size (so ASan sees any byte past them), and bounded size walks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/bounded_buf.hpp>

namespace hvk::object_model::testing
{

    using Bytes = std::vector<std::uint8_t>;

    // Bytes in a heap block of exactly their size.
    class ExactBuffer
    {
    public:
        explicit ExactBuffer(std::uint64_t size) : m_data(new std::uint8_t[size ? size : 1]), m_size(size) {}
        ExactBuffer(const std::uint8_t *data, std::uint64_t size) : ExactBuffer(size)
        {
            std::copy(data, data + size, m_data.get());
        }

        std::uint8_t *data() { return m_data.get(); }
        const std::uint8_t *data() const { return m_data.get(); }
        std::uint64_t size() const { return m_size; }
        Bytes bytes() const { return Bytes(data(), data() + m_size); }
        const_bounded_buf_t bounded() const { return const_bounded_buf_t(Settings::m_decode_error, data(), data() + m_size); }

    private:
        std::unique_ptr<std::uint8_t[]> m_data;
        std::uint64_t m_size;
    };

    // Writes T from the arguments into a buffer of exactly T::measure(args) bytes.
    template <typename T, typename... Args> ExactBuffer write(const Args &...args)
    {
        ExactBuffer buffer(T::measure(args...));
        T::__new(buffer.data(), args...);
        return buffer;
    }

    // T's bounded size walk over the bytes must raise the decode error.
    template <typename T> void expectCorrupt(const std::uint8_t *data, std::uint64_t size)
    {
        const ExactBuffer copy(data, size);
        EXPECT_THROW(T::safeSizeOf(copy.bounded()), IOException) << "size " << size;
    }

}
