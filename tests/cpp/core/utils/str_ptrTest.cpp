/*
 * Checks how a range given by two char pointers is streamed, sized and tested for null.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <core/utils/str_ptr.hpp>

namespace hvk
{

    TEST(StrPtrTest, WritesTheRangeOrNothing)
    {
        static const char text[] = "ab\0cd";
        struct Case
        {
            str_ptr<> str;
            std::string expected;
            bool is_null;
        };
        // A null begin makes the range null whatever the end is; a backward range such as text + 2
        // to text + 1 counts as empty but not null. The last row spans the embedded zero, so its
        // expected string needs the explicit length.
        const Case cases[] = {
            {str_ptr<>(), "", true},
            {str_ptr<>(nullptr, text + 3), "", true},
            {str_ptr<>(text, text), "", false},
            {str_ptr<>(text + 2, text + 1), "", false},
            {str_ptr<>(text, text + 2), "ab", false},
            {str_ptr<>(text, text + 5), std::string("ab\0cd", 5), false},
        };
        for (const auto &c : cases) {
            std::ostringstream os;
            os << '[' << c.str << ']';
            EXPECT_EQ(os.str(), "[" + c.expected + "]");
            EXPECT_EQ(c.str.size(), c.expected.size());
            EXPECT_EQ(c.str.isNull(), c.is_null);
        }
    }

}
