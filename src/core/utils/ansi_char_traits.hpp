// ansi_char_table: the three 256-byte maps through which stored ANSI strings are cased and
// ordered: the lower-case form of each byte, its upper-case form (both the C library's
// mapping when the module loads) and its ordering value, which is the byte itself, so
// strings compare as unsigned bytes, case-sensitively.
// ansi_char_traits: one table per table type in c_tables, built when the module loads and
// only read afterwards, so lookups are thread-safe.
#pragma once

#include <cctype>
#include <cstdint>

namespace hvk
{

    struct ansi_char_table
    {
        std::uint8_t m_lower[256];
        std::uint8_t m_upper[256];
        std::uint8_t m_order[256];

        ansi_char_table()
        {
            for (int c = 0; c < 256; ++c) {
                m_lower[c] = static_cast<std::uint8_t>(std::tolower(c));
                m_upper[c] = static_cast<std::uint8_t>(std::toupper(c));
                m_order[c] = static_cast<std::uint8_t>(c);
            }
        }
    };

    static_assert(sizeof(ansi_char_table) == 768);

    template <typename TableT> struct ansi_char_traits
    {
        static const TableT c_tables;

        static char toLower(char c) { return static_cast<char>(c_tables.m_lower[static_cast<unsigned char>(c)]); }
        static char toUpper(char c) { return static_cast<char>(c_tables.m_upper[static_cast<unsigned char>(c)]); }
        static std::uint8_t order(char c) { return c_tables.m_order[static_cast<unsigned char>(c)]; }
    };

    template <typename TableT> const TableT ansi_char_traits<TableT>::c_tables;

}
