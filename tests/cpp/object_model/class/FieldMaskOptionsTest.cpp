/*
 * Checks the text form of the field rights: writing a value gives one name, reading a name gives
 * one option, and bad input throws.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <object_model/class/FieldMaskOptions.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    // Only the lowest set bit is named: 6 = 2 + 4 gives "read". 24 = 8 + 16 still gives "delete",
    // as bit 8 is found first, while 16 alone has no name and throws.
    TEST(FieldMaskOptionsTest, writesTheLowestSetBit)
    {
        struct Case
        {
            unsigned m_value;
            const char *m_text;
        };
        const Case cases[] = {{0, ""}, {1, "create"}, {2, "read"}, {6, "read"}, {4, "update"}, {8, "delete"}, {24, "delete"}};
        for (const Case &c : cases) {
            std::ostringstream text;
            text << static_cast<FieldMaskOptions>(c.m_value);
            EXPECT_EQ(text.str(), c.m_text) << c.m_value;
        }
        expectError<InternalException>(
            [] {
                std::ostringstream text;
                text << static_cast<FieldMaskOptions>(16);
            },
            "Invalid value for hvk::object_model::FieldMaskOptions: 16");
    }

    TEST(FieldMaskOptionsTest, readsOneNameIgnoringCase)
    {
        struct Case
        {
            const char *m_text;
            FieldMaskOptions m_option;
        };
        // In the last case the name ends at the line break, so the second line plays no part.
        const Case cases[] = {{"Update", FieldMaskOptions::UPDATE},
                              {"create", FieldMaskOptions::CREATE},
                              {"READ", FieldMaskOptions::READ},
                              {"delete\nread", FieldMaskOptions::DELETE}};
        for (const Case &c : cases) {
            std::istringstream text(c.m_text);
            FieldMaskOptions option{};
            text >> option;
            EXPECT_EQ(option, c.m_option) << c.m_text;
        }
        // Blanks are not trimmed, so "read " is refused, and empty input throws instead of leaving
        // the option as it was.
        for (const char *bad : {"foo", "", "read "}) {
            expectError<InputException>(
                [&] {
                    std::istringstream text(bad);
                    FieldMaskOptions option{};
                    text >> option;
                },
                std::string("Unrecognized flag: ") + bad);
        }
    }

}
