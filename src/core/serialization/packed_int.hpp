// o_packed_int<T, nullable>: an unsigned integer (u16, u32 or u64) stored in groups of 7 bits,
// most significant group first, one byte per group and as few groups as the value needs;
// every byte but the last has its top bit (0x80) set.
// The nullable form reserves the single byte 0x7F for null and writes 127 as 80 7F; its
// values are std::optional<T>. Decoders of either form accept 80 7F as 127.
// Length limits: a u32 encoding has at most 5 bytes and a u64 one at most 10; a 5th (10th)
// byte with its top bit set is "bad data". The u16 form takes the u32 limit and keeps the
// low 16 bits of what it decodes, so it reads what a u32 writer wrote; no decoder accepts
// an unbounded run of continuation bytes.
// An overlay of its own bytes (alignment 1, no fields). Stateless, reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/Foundation.hpp>

namespace hvk
{

    template <typename T, bool nullable = false> class o_packed_int
    {
        static_assert(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::uint64_t>);

    public:
        using value_type = std::conditional_t<nullable, std::optional<T>, T>;

        static constexpr std::uint8_t c_null = 0x7F;
        // Longest accepted encoding.
        static constexpr unsigned c_max_bytes = sizeof(T) == 8 ? 10 : 5;

        // Encoded length of the value (nullable: 1 for null, 2 for 127).
        static std::uint64_t measure(const value_type &value)
        {
            if constexpr (nullable) {
                if (!value) {
                    return 1;
                }
                return *value == c_null ? 2 : plainLength(*value);
            } else {
                return plainLength(value);
            }
        }

        // Writes the value at the cursor and moves the cursor past it; "packed_int overflow"
        // when it would pass end, before anything is written.
        static void write(std::uint8_t *&cursor, const value_type &value, const std::uint8_t *end)
        {
            const std::uint64_t n = measure(value);
            if (static_cast<std::ptrdiff_t>(n) > end - cursor) {
                THROWF_COLD(InternalException, "packed_int overflow");
            }
            if constexpr (nullable) {
                if (!value) {
                    *cursor = c_null;
                } else {
                    encode(cursor, *value, static_cast<unsigned>(n));
                }
            } else {
                encode(cursor, value, static_cast<unsigned>(n));
            }
            cursor += n;
        }

        // Decodes the value at the cursor, bounded by end, and moves the cursor past it. A
        // byte at or past end raises the storage decode error (IOException); an encoding
        // longer than c_max_bytes raises "bad data".
        static value_type read(const std::uint8_t *&cursor, const std::uint8_t *end)
        {
            const const_bounded_buf_t buf(Settings::m_decode_error, cursor, end);
            if constexpr (nullable) {
                buf.require(1);
                if (*cursor == c_null) {
                    ++cursor;
                    return std::nullopt;
                }
            }
            const auto [value, length] = scan(cursor, [&buf](unsigned i) { buf.require(i + 1); });
            cursor += length;
            return value;
        }

        // The value of a non-null nullable integer at the cursor, which moves past it.
        static T decodeNullable(const std::uint8_t *&cursor)
            requires nullable
        {
            if (*cursor == c_null) {
                THROWF_COLD(InternalException, "packed_int unable to decode null");
            }
            const auto [value, length] = scan(cursor, [](unsigned) {});
            cursor += length;
            return value;
        }

        static bool isNull(const std::uint8_t *at)
            requires nullable
        {
            return *at == c_null;
        }

        // Encoded length of the integer stored at the pointer, unchecked against any end.
        static std::uint64_t safeSizeOf(const std::uint8_t *at) { return scan(at, [](unsigned) {}).second; }

        // Encoded length of the integer at the buffer's begin; every byte is checked against
        // the end before it is read.
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return scan(buf.begin(), [&buf](unsigned i) { buf.require(i + 1); }).second;
        }

        // Encoded length of the integer at the pointer when all its bytes lie before end, else 0
        // (for readers of bytes at hand, which then look further); too long an encoding is "bad
        // data" as for read.
        static unsigned sizeWithin(const std::uint8_t *at, const std::uint8_t *end)
        {
            for (unsigned i = 0; at + i < end; ++i) {
                if ((at[i] & 0x80) == 0) {
                    return i + 1;
                }
                if (i + 1 == c_max_bytes) {
                    THROWF_COLD(InternalException, "bad data");
                }
            }
            return 0;
        }

        // Writes the value at the address, which has room for measure(value) bytes.
        static o_packed_int &__new(void *at, const value_type &value)
        {
            auto *cursor = static_cast<std::uint8_t *>(at);
            write(cursor, value, cursor + measure(value));
            return __ref(at);
        }
        static o_packed_int &__ref(void *at) { return *static_cast<o_packed_int *>(at); }
        static const o_packed_int &__const_ref(const void *at) { return *static_cast<const o_packed_int *>(at); }

        std::uint64_t sizeOf() const { return safeSizeOf(bytes()); }

        value_type value() const
        {
            if constexpr (nullable) {
                if (isNull(bytes())) {
                    return std::nullopt;
                }
            }
            return scan(bytes(), [](unsigned) {}).first;
        }

    private:
        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }

        static unsigned plainLength(T value)
        {
            constexpr unsigned max_groups = (sizeof(T) * 8 + 6) / 7;
            unsigned n = 1;
            while (n < max_groups && (value >> (7 * n)) != 0) {
                ++n;
            }
            return n;
        }

        // Seven bits a byte, the lowest last; every byte but the last with the high bit set.
        static void encode(std::uint8_t *at, T value, unsigned n)
        {
            for (unsigned i = n; i > 0; --i) {
                at[i - 1] = static_cast<std::uint8_t>((value & 0x7F) | (i == n ? 0 : 0x80));
                value = static_cast<T>(value >> 7);
            }
        }

        // Decodes from at; check(i) runs before byte i is read. Returns value and length.
        template <typename Check> static std::pair<T, unsigned> scan(const std::uint8_t *at, const Check &check)
        {
            T value = 0;
            for (unsigned i = 0;; ++i) {
                check(i);
                const std::uint8_t byte = at[i];
                value = static_cast<T>((value << 7) | (byte & 0x7F));
                if ((byte & 0x80) == 0) {
                    return {value, i + 1};
                }
                if (i + 1 == c_max_bytes) {
                    THROWF_COLD(InternalException, "bad data");
                }
            }
        }
    };

    // No fields: the encoded bytes are the whole record.
    static_assert(std::is_empty_v<o_packed_int<std::uint32_t>> && alignof(o_packed_int<std::uint64_t, true>) == 1);

}
