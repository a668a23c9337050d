// o_base_string<nullable>: a stored text: a packed u32 length, then that many bytes, no
// terminator. The nullable form stores a nullable packed length: the single byte 0x7F is a
// missing text (stored size 1), and a text of 127 bytes is written with the length 80 7F.
// Non-nullable texts are built from a C string (a null pointer is the empty text), a
// std::string or a std::string_view (all their bytes); nullable ones from a character range,
// null when either end is null.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include <core/collections/intrusive_tree/string_key_less.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <bool nullable = false> class o_base_string : public o_base<o_base_string<nullable>, 0, false>
    {
        using length_t = o_packed_int<std::uint32_t, nullable>;
        using length_type = typename length_t::value_type;

    public:
        using Members = Foundation::Chain<length_t>;

        static auto memberArgs(const length_type &length) { return std::make_tuple(std::make_tuple(length)); }

        explicit o_base_string(const char *text)
            requires(!nullable)
            : o_base_string(text, cStringLength(text))
        {
        }

        explicit o_base_string(const std::string &text)
            requires(!nullable)
            : o_base_string(text.data(), static_cast<std::uint32_t>(text.size()))
        {
        }

        // All the view's bytes, zero bytes included.
        explicit o_base_string(std::string_view text)
            requires(!nullable)
            : o_base_string(text.data(), static_cast<std::uint32_t>(text.size()))
        {
        }

        o_base_string(const char *begin, const char *end)
            requires nullable
            : o_base_string(begin, rangeLength(begin, end))
        {
        }

        static std::uint64_t measure(const char *text)
            requires(!nullable)
        {
            return measureLength(cStringLength(text));
        }
        static std::uint64_t measure(const std::string &text)
            requires(!nullable)
        {
            return measureLength(static_cast<std::uint32_t>(text.size()));
        }
        static std::uint64_t measure(std::string_view text)
            requires(!nullable)
        {
            return measureLength(static_cast<std::uint32_t>(text.size()));
        }
        static std::uint64_t measure(const char *begin, const char *end)
            requires nullable
        {
            return measureLength(rangeLength(begin, end));
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_base_string::walkMembers(o_base_string::sizeOfMembers(buf));
            return walk.addCounted(lengthOf(length_t::__const_ref(walk.start()).value()));
        }

        // The key order of stored texts: against each other, a C string (up to its zero byte,
        // null: empty) or a std::string (all its bytes), byte by byte as unsigned values, a
        // proper prefix first (string_key_less over ansi_char_table).
        struct comp_t
        {
            template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const
            {
                return string_key_less<>::less(view(lhs), view(rhs));
            }

            static std::string_view view(const o_base_string &text)
            {
                return std::string_view(text.data(), text.size());
            }
            template <typename S> static std::string_view view(const S &text) { return string_key_less<>::view(text); }
        };

        bool isNull() const
            requires nullable
        {
            return length_t::isNull(start());
        }

        // The text's length in bytes (0 for a missing text).
        std::uint32_t size() const { return lengthOf(lengthField().value()); }
        const char *data() const { return reinterpret_cast<const char *>(start() + lengthField().sizeOf()); }

    private:
        o_base_string(const char *bytes, const length_type &length)
        {
            const std::uint64_t offset = this->arrangeMembers(length);
            const std::uint32_t n = lengthOf(length);
            if (n > 0) {
                std::memcpy(reinterpret_cast<std::uint8_t *>(this) + offset, bytes, n);
            }
        }

        static std::uint64_t measureLength(const length_type &length)
        {
            return o_base_string::walkMembers(Foundation::Meter(0), length) + lengthOf(length);
        }

        static std::uint32_t cStringLength(const char *text)
        {
            return text ? static_cast<std::uint32_t>(std::strlen(text)) : 0;
        }

        static std::optional<std::uint32_t> rangeLength(const char *begin, const char *end)
        {
            if (!begin || !end) {
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(end - begin);
        }

        static std::uint32_t lengthOf(const length_type &length)
        {
            if constexpr (nullable) {
                return length.value_or(0);
            } else {
                return length;
            }
        }

        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const length_t &lengthField() const { return this->getDynFirst(Foundation::Type<length_t>(), 0); }
    };
#pragma pack(pop)

    // The packed length is a member: no fixed part.
    static_assert(detail::fixedSize<o_base_string<false>>() == 0 && detail::fixedSize<o_base_string<true>>() == 0);

    // Writes the text's bytes.
    inline std::ostream &operator<<(std::ostream &os, const o_base_string<false> &text)
    {
        return os.write(text.data(), text.size());
    }

}
