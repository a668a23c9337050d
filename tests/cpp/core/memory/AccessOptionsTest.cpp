/*
 * Checks the text forms of the access options, the parsing of access type strings and the
 * operations on flag sets. Options are single bits, which the tests write as raw numbers to pin
 * both their values and their names.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <core/memory/AccessOptions.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(AccessOptionsTest, TextFormIsTheLowestSetBit)
    {
        struct Case
        {
            std::uint16_t value;
            const char *text;
        };
        // When several bits are set the lowest one names the value: 0x18 is 0x08 and 0x10 and
        // prints as "no_cache". Zero prints nothing.
        const Case cases[] = {
            {0x00, ""},       {0x01, "read"},     {0x03, "read"},   {0x02, "write"},  {0x04, "create"},
            {0x08, "no_cache"}, {0x18, "no_cache"}, {0x10, "no_flush"}, {0x20, "unique"}, {0x40, "no_cow"},
        };
        for (const auto &c : cases) {
            std::ostringstream os;
            os << static_cast<AccessOptions>(c.value);
            EXPECT_EQ(os.str(), c.text) << c.value;
        }
        std::ostringstream os;
        // Bit 0x80 has no name, so writing it throws instead of printing a number.
        testing::expectError<InternalException>([&] { os << static_cast<AccessOptions>(0x80); },
                                                "Invalid value for hvk::AccessOptions: 128");
    }

    TEST(AccessOptionsTest, ReadsOneLineIgnoringCase)
    {
        AccessOptions option{};
        std::istringstream is("NO_CACHE\nUnique\n");
        is >> option;
        EXPECT_EQ(option, AccessOptions::no_cache);
        is >> option;
        EXPECT_EQ(option, AccessOptions::unique);
        // Case is ignored, but the underscore must match.
        std::istringstream bad("no-cache\n");
        testing::expectError<InputException>([&] { bad >> option; }, "Unrecognized flag: no-cache");
    }

    TEST(AccessOptionsTest, ParseAccessType)
    {
        struct Case
        {
            const char *text;
            AccessType type;
        };
        // One w anywhere makes the access read-write; an empty text or only r's mean read-only.
        const Case cases[] = {
            {"", AccessType::READ_ONLY}, {"r", AccessType::READ_ONLY},   {"rrr", AccessType::READ_ONLY},
            {"w", AccessType::READ_WRITE}, {"rw", AccessType::READ_WRITE}, {"wr", AccessType::READ_WRITE},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(parseAccessType(c.text), c.type) << c.text;
        }
        testing::expectError<InternalException>([] { parseAccessType("rx"); }, "Invalid access type: rx");
    }

    TEST(AccessOptionsTest, FlagSetOperations)
    {
        AccessFlags flags = {AccessOptions::read, AccessOptions::no_flush};
        // read is 0x01 and no_flush is 0x10, together 0x11.
        EXPECT_EQ(flags.value(), 0x11);
        EXPECT_TRUE(flags[AccessOptions::no_flush]);
        EXPECT_FALSE(flags[AccessOptions::write]);
        // The operators return new sets: no_flush is still present in the 0x13 of the next line.
        EXPECT_EQ((flags - AccessOptions::no_flush).value(), 0x01);
        EXPECT_EQ((flags | AccessOptions::write).value(), 0x13);
        flags.set(AccessOptions::read, false);
        EXPECT_EQ(flags, AccessFlags(AccessOptions::no_flush));
        EXPECT_TRUE(AccessFlags().empty());
    }

}
