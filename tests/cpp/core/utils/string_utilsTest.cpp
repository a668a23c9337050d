/*
 * Pins down case-insensitive equality of strings and the conversion of a C string pointer into an
 * optional string.
 */
#include <gtest/gtest.h>

#include <string>

#include <core/utils/string_utils.hpp>

namespace hvk
{

    TEST(StringUtilsTest, IequalsIgnoresCaseOnly)
    {
        struct Case
        {
            std::string a;
            std::string b;
            bool equal;
        };
        // The explicit length 3 keeps the embedded zero. The last pair differs only after it, so a
        // comparison that stopped at the zero would call them equal.
        const Case cases[] = {
            {"read_write", "READ_Write", true},
            {"", "", true},
            {"no_cache", "no_cach", false},
            {"no_cache", "no_cachex", false},
            {"create", "crea7e", false},
            {std::string("a\0B", 3), std::string("A\0b", 3), true},
            {std::string("a\0B", 3), std::string("a\0C", 3), false},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
            // Swapping the operands puts the shorter string on either side once.
            EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
        }
    }

    TEST(StringUtilsTest, OptionalStringIsEmptyOnlyForNull)
    {
        EXPECT_FALSE(getOptionalString(nullptr).has_value());
        EXPECT_EQ(getOptionalString(""), std::optional<std::string>(""));
        EXPECT_EQ(getOptionalString("name"), std::optional<std::string>("name"));
    }

}
