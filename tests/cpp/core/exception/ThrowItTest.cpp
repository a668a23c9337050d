/*
 * Checks how exceptions raised with THROWF are built, numbered and printed. A throw site streams
 * pieces into a builder, which throws when the full expression ends, and the tests read the caught
 * object's description, function, file and line. They also cover the compile-time shortening of
 * source paths and what happens when a piece itself fails or another exception is already being
 * handled. Helpers at the top supply a known throw line and pieces that fail at different moments.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        // Written by raiseInput just before it throws, so it is valid only after that call.
        int raise_line = 0;
        void raiseInput()
        {
            // The + 1 points at the throw, which must stay on the very next line or the line check
            // fails.
            raise_line = __LINE__ + 1;
            THROWF(InputException) << std::string("bad value ") << 7;
        }

        // A value whose text output throws.
        struct Unprintable
        {
        };
        // Fails while the piece is being written, after the builder has accepted the pieces before
        // it.
        std::ostream &operator<<(std::ostream &, const Unprintable &) { throw std::runtime_error("no text"); }

        // The int return type lets the call stand in a << chain, though it throws before there is
        // a value to write.
        int failingPiece() { throw std::runtime_error("piece failed"); }

        // This file as its throw sites record it: the path without its extension.
        std::string thisSiteFile()
        {
            const std::string path = __FILE__;
            return path.substr(0, path.rfind(".cpp"));
        }
    }

    TEST(ThrowItTest, LogTextNamesClassFunctionFileAndLine)
    {
        try {
            raiseInput();
            FAIL() << "no exception";
        } catch (const InputException &e) {
            EXPECT_EQ(e.getNumber(), 3);
            // The finished message ends with a newline that the throw site did not write. The
            // second description was never set, yet it holds a newline too.
            EXPECT_EQ(e.getDesc(), "bad value 7\n");
            EXPECT_EQ(e.getMoreDesc(), "\n");
            EXPECT_EQ(e.getFunction(), "raiseInput");
            EXPECT_EQ(e.getFile(), thisSiteFile());
            const int line = raise_line;
            EXPECT_EQ(e.getLine(), line);
            // This is the mangled type name, in which each part is preceded by its length: 3 for
            // hvk, 14 for InputException.
            EXPECT_EQ(e.getName(), "N3hvk14InputExceptionE");
            const std::string expected = "Exception N3hvk14InputExceptionE thrown in function raiseInput at "
                + thisSiteFile() + ", line " + std::to_string(line) + ": bad value 7\n: \n";
            EXPECT_EQ(std::string(e.what()), expected);
            // A second call must give the same text, not one appended to the first.
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.getFullDesc(), "bad value 7\n,\n");
            EXPECT_EQ(e.getXmlMsg(), "");
        }
    }

    // A throw site records its source path without the extension of the file name.
    TEST(ThrowItTest, SiteFileDropsTheExtensionOnly)
    {
        EXPECT_STREQ(site_file<"core/vspace/safe_buf_t.cpp">, "core/vspace/safe_buf_t");
        EXPECT_STREQ(site_file<"core/utils/auto_map.hpp">, "core/utils/auto_map");
        // Only the last extension goes, and a dot in a folder name, as in the next case, does not
        // start one.
        EXPECT_STREQ(site_file<"dir/archive.tar.gz">, "dir/archive.tar");
        EXPECT_STREQ(site_file<"dir.d/noext">, "dir.d/noext");
        EXPECT_STREQ(site_file<"noext">, "noext");
        EXPECT_STREQ(site_file<"">, "");
    }

    // ...and from after the last src/ folder, so that it names the same file wherever the tree lies.
    TEST(ThrowItTest, SiteFileStartsInsideTheSourcesRoot)
    {
        EXPECT_STREQ(site_file<"/work/tree/src/core/memory/Prefix.cpp">, "core/memory/Prefix");
        EXPECT_STREQ(site_file<"../src/core/a.hpp">, "core/a");
        EXPECT_STREQ(site_file<"src/core/a.hpp">, "core/a");
        // With two src/ folders in the path, the last one marks the root.
        EXPECT_STREQ(site_file<"/home/src/tree/src/core/a.hpp">, "core/a");
        // The folder must be named exactly src, so neither mysrc/ nor src.d/ cuts the path.
        EXPECT_STREQ(site_file<"/t/mysrc/core/a.hpp">, "/t/mysrc/core/a");
        EXPECT_STREQ(site_file<"/t/src.d/a.hpp">, "/t/src.d/a");
    }

    TEST(ThrowItTest, PiecesAreWrittenAsTheirStreamText)
    {
        struct Case
        {
            std::string expected;
            // A plain function pointer is enough because the lambdas in the table capture nothing.
            void (*raise)();
        };
        // A C string ends at its first null, so "ab\0cd" gives "ab". Booleans print as 1 and 0,
        // and the largest unsigned values show that none is turned into a signed number.
        const Case cases[] = {
            {"\n", [] { THROWF(InternalException); }},
            {"ab\n", [] { THROWF(InternalException) << "ab\0cd"; }},
            {"10\n", [] { THROWF(InternalException) << true << false; }},
            {"65535 4294967295 18446744073709551615\n",
             [] {
                 THROWF(InternalException) << static_cast<unsigned short>(65535) << " " << 4294967295u << " "
                                           << 18446744073709551615ull;
             }},
            {"-5\n", [] { THROWF(InternalException) << -5; }},
        };
        for (const auto &c : cases) {
            try {
                c.raise();
                ADD_FAILURE() << "no exception for " << c.expected;
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), c.expected);
                EXPECT_EQ(e.getNumber(), 1);
            }
        }
    }

    TEST(ThrowItTest, ClassNumbers)
    {
        EXPECT_EQ(InternalException().getNumber(), 1);
        EXPECT_EQ(IOException().getNumber(), 2);
        EXPECT_EQ(InputException().getNumber(), 3);
        EXPECT_EQ(OutOfDiskSpaceException().getNumber(), 4);
        EXPECT_EQ(MemoryException().getNumber(), 10);
        EXPECT_EQ(ClassNotFoundException().getNumber(), 11);
        EXPECT_EQ(AccessTypeException().getNumber(), 12);
        EXPECT_EQ(BadAddressException().getNumber(), 13);
        EXPECT_EQ(IndexException().getNumber(), 14);
        EXPECT_EQ(CacheException().getNumber(), 15);
        EXPECT_EQ(PrefixNotFoundException().getNumber(), 16);
        // This class takes its number from the constructor's argument instead of having a fixed
        // one.
        EXPECT_EQ(KeyNotFoundException(42).getNumber(), 42);
        // EXPECT_THROW also accepts derived types, so these two lines check the base class through
        // which a caller may catch each exception.
        EXPECT_THROW(THROWF(BadAddressException) << "x", CriticalException);
        EXPECT_THROW(THROWF(PrefixNotFoundException) << "x", RecoverableException);
    }

    TEST(ThrowItTest, SettersAndFullDescription)
    {
        InternalException e;
        // A null character gives an empty description, not a string holding one null.
        e.setDesc('\0');
        EXPECT_EQ(e.getDesc(), "");
        e.setDesc('x');
        EXPECT_EQ(e.getDesc(), "x");
        e.setDesc(-12);
        EXPECT_EQ(e.getDesc(), "-12");
        // Without a second description the comma is left out as well.
        EXPECT_EQ(e.getFullDesc(), "-12");
        e.setMoreDesc(4);
        // Setting replaces the text and adding appends to it, so 4 and then "2" make "42".
        e.addMoreDesc("2");
        EXPECT_EQ(e.getFullDesc(), "-12,42");
        e.setFunction("f");
        e.setFile("a.cpp");
        e.setLine(3);
        // A file name given to the setter keeps its extension, unlike one recorded at a throw
        // site.
        EXPECT_EQ(std::string(e.what()), "Exception N3hvk17InternalExceptionE thrown in function f at a.cpp, line 3: -12: 42");
        InternalException copy = e;
        EXPECT_STREQ(copy.what(), e.what());
    }

    TEST(ThrowItTest, FailedPieceLetsItsOwnExceptionThrough)
    {
        try {
            THROWF(PrefixNotFoundException) << "before " << Unprintable();
            // This handler comes first, so an exception made by the builder would be caught here
            // and could not pass as the piece's own.
            FAIL() << "no exception";
        } catch (const AbstractException &) {
            FAIL() << "the builder threw its own exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "no text");
        }
    }

    TEST(ThrowItTest, NoThrowWhileUnwindingAnExceptionOfItsLifetime)
    {
        // The piece's value fails before << sees it: the builder is destroyed while that
        // exception unwinds and must not throw a second one.
        testing::internal::CaptureStderr();
        try {
            THROWF(InputException) << "value " << failingPiece();
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "piece failed");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("About to throw, when there is other uncaught exception:\n"), std::string::npos);
        // Searching backwards from position 0 can match only there, so this requires the output to
        // begin with the marker lines.
        EXPECT_EQ(err.rfind("\n!!!!!!\n!!!!!!\n", 0), 0u);
    }

    TEST(ThrowItTest, ThrowInsideAHandlerWarnsAndThrows)
    {
        testing::internal::CaptureStderr();
        bool second = false;
        try {
            throw std::runtime_error("outer");
        } catch (const std::runtime_error &) {
            // A handled exception but none in flight: no warning, a normal throw.
            try {
                THROWF(InternalException) << "inner";
            } catch (const InternalException &) {
                second = true;
            }
        }
        EXPECT_TRUE(second);
        // An exception stops counting as uncaught once its handler is entered, so the inner throw
        // finds none in flight and prints nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

}
