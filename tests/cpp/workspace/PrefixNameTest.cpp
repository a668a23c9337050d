/*
 * Checks which strings are accepted as prefix names and in what form they are stored. Leading
 * separators, slash or backslash, are stripped first; what is left must consist of components that
 * are neither empty nor "." nor "..". A null pointer is a case of its own: it builds an object
 * without raising, but reading the name then raises.
 */
#include <gtest/gtest.h>

#include <string>

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk
{

    using testing::expectError;

    TEST(PrefixNameTest, LeadingSeparatorsGoAndInnerOnesMakeFolders)
    {
        const struct
        {
            const char *given;
            // Inner separators are stored as given, so "/x\\y" loses its slash but keeps the
            // backslash. "..." and ".y" pass, as only a whole component of one or two dots is
            // refused.
            const char *stored;
        } cases[] = {{"a", "a"}, {"/a", "a"}, {"\\a", "a"}, {"/\\/a", "a"}, {"x/y", "x/y"}, {"/x\\y", "x\\y"},
                     {"a.b", "a.b"}, {"...", "..."}, {"x/.y", "x/.y"}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.given);
            const PrefixName name(c.given);
            EXPECT_TRUE(name.isValid());
            EXPECT_EQ(name.get(), c.stored);
            EXPECT_FALSE(name != PrefixName(std::string(c.stored)));
        }
        EXPECT_TRUE(PrefixName("a") != PrefixName("b"));
    }

    // A name must stay under the root: "../x" would name a file beside it.
    TEST(PrefixNameTest, NamesWithoutAProperComponentAreRefused)
    {
        // "///" is empty once stripped, and "x/" ends in an empty component. "x/.." is refused
        // although it would not leave the root.
        for (const char *name : {"", "///", "..", "../x", "x/..", "x/../../y", "x\\..\\y", ".", "x/./y", "x//y", "x/",
                                 "a\\"}) {
            SCOPED_TRACE(name);
            expectError<InternalException>([&] { PrefixName{name}; }, std::string("Invalid prefix name: '") + name);
            expectError<InternalException>([&] { PrefixName{std::string(name)}; },
                                           std::string("Invalid prefix name: '") + name);
        }
    }

    TEST(PrefixNameTest, ANullNameStandsForNoPrefix)
    {
        const PrefixName none(nullptr);
        EXPECT_FALSE(none.isValid());
        EXPECT_TRUE(!none);
        expectError<InternalException>([&] { none.get(); }, "Invalid prefx name object accessed");
        expectError<InternalException>([&] { none.c_str(); }, "Invalid prefx name object accessed");
        // A null name differs even from another null name, so comparing with one cannot tell
        // whether a name is missing; isValid can.
        EXPECT_TRUE(none != PrefixName(nullptr));
        EXPECT_TRUE(none != PrefixName("a"));
        EXPECT_TRUE(PrefixName("a") != none);
    }

}
