// o_ref_counter<T, N>: two packed counters sharing one fixed area of N bytes, the second
// right behind the first; bytes after the second carry no meaning. The owner decides what
// each counts. Updates that do not fit leave the area as it was.
// A fixed-size overlay of alignment 1; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T, std::size_t N> class o_ref_counter : public o_fixed<o_ref_counter<T, N>>
    {
        using packed_t = o_packed_int<T>;

    public:
        o_ref_counter(T first, T second) : m_area{}
        {
            std::uint8_t *cursor = m_area;
            packed_t::write(cursor, first, areaEnd());
            packed_t::write(cursor, second, areaEnd());
        }

        T getFirst() const
        {
            const std::uint8_t *cursor = m_area;
            return packed_t::read(cursor, areaEnd());
        }

        T getSecond() const
        {
            const std::uint8_t *cursor = m_area + firstLength();
            return packed_t::read(cursor, areaEnd());
        }

        // Replaces the first counter, moving the second when the first's length changes;
        // "ref_counter overflow" when both would no longer fit.
        void setFirst(T value)
        {
            const std::uint64_t n = packed_t::measure(value);
            const std::uint64_t c = firstLength();
            if (n != c) {
                const std::uint64_t second_length = packed_t::safeSizeOf(bounded(m_area + c));
                if (n > c && n + second_length > N) {
                    THROWF(InternalException) << "ref_counter overflow";
                }
                std::memmove(m_area + n, m_area + c, second_length);
            }
            std::uint8_t *cursor = m_area;
            packed_t::write(cursor, value, areaEnd());
        }

        // "packed_int overflow" when the second counter would pass the area's end.
        void setSecond(T value)
        {
            std::uint8_t *cursor = m_area + firstLength();
            packed_t::write(cursor, value, areaEnd());
        }

    private:
        const std::uint8_t *areaEnd() const { return m_area + N; }

        const_bounded_buf_t bounded(const std::uint8_t *from) const
        {
            return const_bounded_buf_t(Settings::m_decode_error, from, areaEnd());
        }

        std::uint64_t firstLength() const { return packed_t::safeSizeOf(bounded(m_area)); }

        std::uint8_t m_area[N];
    };
#pragma pack(pop)

    static_assert(sizeof(o_ref_counter<std::uint32_t, 6>) == 6);

}
