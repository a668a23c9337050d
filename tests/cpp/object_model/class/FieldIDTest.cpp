/*
 * Checks how a FieldID's value splits into an index and an offset, and how it prints, with the
 * null FieldID apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <object_model/class/FieldID.hpp>

namespace hvk::object_model
{

    // Values count from 1 and fill 64 offsets per index: 66 - 1 = 65 = 1 * 64 + 1, so 66 prints as
    // "1/1".
    TEST(FieldIDTest, cellOfEveryValueAndItsText)
    {
        struct Case
        {
            std::uint32_t m_value;
            std::uint32_t m_index;
            std::uint32_t m_offset;
            const char *m_text;
        };
        const Case cases[] = {
            {1, 0, 0, "0/0"}, {21, 0, 20, "0/20"}, {64, 0, 63, "0/63"}, {65, 1, 0, "1/0"}, {66, 1, 1, "1/1"}, {129, 2, 0, "2/0"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_value);
            const FieldID id(c.m_value);
            EXPECT_EQ(id.getIndex(), c.m_index);
            EXPECT_EQ(id.getOffset(), c.m_offset);
            EXPECT_EQ(id.maybeOffset(), c.m_offset);
            EXPECT_EQ(FieldID::fromIndexAndOffset(c.m_index, c.m_offset), id);
            std::ostringstream text;
            text << id;
            EXPECT_EQ(text.str(), c.m_text);
        }
    }

    TEST(FieldIDTest, nullIdPrintsNullWithOffsetZero)
    {
        const FieldID null;
        EXPECT_TRUE(null.isNull());
        EXPECT_FALSE(null);
        // FieldID 1 has offset 0 too, so an offset of 0 does not tell that an id is null; isNull()
        // does.
        EXPECT_EQ(null.maybeOffset(), 0u);
        std::ostringstream text;
        text << null;
        EXPECT_EQ(text.str(), "null");
    }

}
