/*
 * Checks the lower, upper and order tables behind the character lookups, first entry by entry
 * against the C library, then through the lookup functions with plain char arguments.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <core/utils/ansi_char_traits.hpp>

namespace hvk
{

    using Traits = ansi_char_traits<ansi_char_table>;

    TEST(AnsiCharTraitsTest, TablesHoldTheCLibraryCaseMapsAndTheByteAsOrder)
    {
        for (int c = 0; c < 256; ++c) {
            EXPECT_EQ(Traits::c_tables.m_lower[c], std::tolower(c)) << c;
            EXPECT_EQ(Traits::c_tables.m_upper[c], std::toupper(c)) << c;
            EXPECT_EQ(Traits::c_tables.m_order[c], c) << c;
        }
    }

    TEST(AnsiCharTraitsTest, LookupsTakeCharactersAsUnsignedBytes)
    {
        EXPECT_EQ(Traits::toLower('Q'), 'q');
        EXPECT_EQ(Traits::toUpper('q'), 'Q');
        EXPECT_EQ(Traits::toLower('7'), '7');
        // Case-sensitive order: upper case first, bytes from 0x80 after every ASCII byte.
        EXPECT_LT(Traits::order('Z'), Traits::order('a'));
        // Where char is signed, '\x80' is -128; it has to become 128 before it can index a
        // 256-entry table.
        EXPECT_GT(Traits::order('\x80'), Traits::order('z'));
        EXPECT_EQ(Traits::order('\xFF'), 0xFF);
    }

}
