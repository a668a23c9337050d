// BlobSequence<N>: a caller's byte range viewed as consecutive N-byte blobs, which compare
// by their bytes as unsigned values, lexicographically, and can be sorted in place.
// A view: it owns nothing and is not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <std::size_t N> class BlobSequence
    {
    public:
        struct Blob
        {
            std::array<std::uint8_t, N> m_bytes;

            auto operator<=>(const Blob &) const = default;
        };
        static_assert(sizeof(Blob) == N && alignof(Blob) == 1);

        // InternalException "Invalid size of the byte sequence" unless the range holds whole blobs.
        BlobSequence(std::uint8_t *begin, std::uint8_t *end)
        {
            if ((end - begin) % static_cast<std::ptrdiff_t>(N) != 0) {
                THROWF(InternalException) << "Invalid size of the byte sequence";
            }
            m_begin = reinterpret_cast<Blob *>(begin);
            m_end = reinterpret_cast<Blob *>(end);
        }

        Blob *begin() const { return m_begin; }
        Blob *end() const { return m_end; }
        std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }

        // Ascending order of the blobs' bytes.
        void sort() { std::sort(m_begin, m_end); }

    private:
        Blob *m_begin;
        Blob *m_end;
    };

}
