// string_key_less<CharTraitsT>: the order of the string keys of persistent maps. Both sides are
// byte strings: a stored key (a string_view over its bytes), a C string up to its terminating
// zero (a null pointer is the empty string) or a std::string with all its size() bytes. They
// compare byte by byte, each byte taken unsigned through the character traits' order table;
// the first difference decides, and a proper prefix sorts before the longer string. For
// ansi_char_table the order table is the identity: plain unsigned byte order. order gives the
// same order as one three-way comparison.
// Stateless; thread-safe (the tables are only read).
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include <core/utils/ansi_char_traits.hpp>

namespace hvk
{

    template <typename CharTraitsT = ansi_char_traits<ansi_char_table>> struct string_key_less
    {
        template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const
        {
            return less(view(lhs), view(rhs));
        }

        static std::string_view view(const char *text) { return text ? std::string_view(text) : std::string_view(); }
        static std::string_view view(const std::string &text) { return text; }
        static std::string_view view(std::string_view text) { return text; }

        static bool less(std::string_view lhs, std::string_view rhs) { return order(lhs, rhs) < 0; }

        // The same order as one comparison.
        template <typename A, typename B> static std::weak_ordering order(const A &lhs, const B &rhs)
        {
            return order(view(lhs), view(rhs));
        }
        static std::weak_ordering order(std::string_view lhs, std::string_view rhs)
        {
            const std::size_t common = std::min(lhs.size(), rhs.size());
            for (std::size_t i = 0; i < common; ++i) {
                const std::uint8_t a = CharTraitsT::order(lhs[i]);
                const std::uint8_t b = CharTraitsT::order(rhs[i]);
                if (a != b) {
                    return a <=> b;
                }
            }
            return lhs.size() <=> rhs.size();
        }
    };

}
