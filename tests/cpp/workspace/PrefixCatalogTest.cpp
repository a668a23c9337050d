/*
 * Checks how a catalog maps prefix names to files below its root folder, finds the files already
 * there and deletes them with their lock files. The tests work on real files made below the
 * fixture's root, and compare the names that refresh reports as new with the names that forAll
 * lists. The last test needs a second process, as it is about a lock held between processes.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/utils/InterProcessLock.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/PrefixCatalog.hpp>

namespace hvk
{

    using testing::expectError;

    class PrefixCatalogTest : public test::WorkspaceTest
    {
    protected:
        // A set loses order and merges repeats, so a test that must rule out repeats counts the
        // callback's calls itself.
        static std::set<std::string> names(const PrefixCatalog &catalog)
        {
            std::set<std::string> result;
            catalog.forAll([&](const std::string &name) { result.insert(name); });
            return result;
        }
    };

    TEST_F(PrefixCatalogTest, NamesMapToFilesUnderTheRoot)
    {
        const PrefixCatalog catalog(m_root);
        EXPECT_EQ(catalog.getFileName("a"), path("a.hvk"));
        EXPECT_EQ(catalog.getFileName("/a"), path("a.hvk"));
        EXPECT_EQ(catalog.getFileName("x/y"), path("x/y.hvk"));
        EXPECT_FALSE(catalog.exists("a"));
        writeFile("a.hvk", "");
        // The leading backslash is stripped as a slash would be, so this asks for a.hvk.
        EXPECT_TRUE(catalog.exists("\\a"));

        // Spaces in a root are kept, the trailing one too. Only a root of nothing but white space,
        // or an empty one, stands for the current directory.
        const std::string spaced = path(" in ner ");
        EXPECT_EQ(PrefixCatalog(spaced).getFileName("a"), spaced + "/a.hvk");
        const std::string here = std::filesystem::current_path().string();
        for (const char *blank : {"", "  ", "\t\n"}) {
            EXPECT_EQ(PrefixCatalog(blank).getFileName("a"), here + "/a.hvk");
        }
    }

    // Every regular file enters once, whatever its ending; folders are names' folders, and a
    // link back up the tree is not followed for ever.
    TEST_F(PrefixCatalogTest, RefreshSeesEachNameOnce)
    {
        writeFile("a.hvk", "");
        writeFile("notes.txt", "");
        writeFile("x/y.hvk", "");
        writeFile("x/z/w.hvk", "");
        // A walk that followed this link would report names such as x/z/up/a and come back here
        // again and again.
        std::filesystem::create_directory_symlink(m_root, path("x/z/up"));
        PrefixCatalog catalog(m_root);
        std::vector<std::string> seen;
        catalog.refresh([&](const std::string &name) { seen.push_back(name); });
        // Only the .hvk ending is cut off: notes.txt keeps its own, and the folders x and x/z give
        // no name.
        const std::set<std::string> expected = {"a", "notes.txt", "x/y", "x/z/w"};
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
        // The set above would hide a name reported twice; the number of calls shows it.
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_EQ(names(catalog), expected);

        writeFile("b.hvk", "");
        std::filesystem::remove(path("a.hvk"));
        seen.clear();
        catalog.refresh([&](const std::string &name) { seen.push_back(name); });
        // Only names new to the catalog are reported: x/y and the others are known already, and
        // the removed a.hvk causes no call.
        EXPECT_EQ(seen, std::vector<std::string>{"b"});
        EXPECT_EQ(names(catalog).count("a"), 1u) << "names are never forgotten";
    }

    TEST_F(PrefixCatalogTest, RefreshOfAMissingRootRaisesTheFileSystemError)
    {
        PrefixCatalog catalog(path("missing"));
        EXPECT_THROW(catalog.refresh(), std::filesystem::filesystem_error);
    }

    TEST_F(PrefixCatalogTest, DropDeletesTheFileAndItsLockFile)
    {
        PrefixCatalog catalog(m_root);
        // The flag decides what a missing file means: true gives a false result, false raises.
        EXPECT_FALSE(catalog.drop("a", true));
        expectError<PrefixNotFoundException>([&] { catalog.drop("a", false); }, "Prefix does not exist: a");
        writeFile("x/a.hvk", "data");
        writeFile("x/a.hvk.lock", "");
        EXPECT_TRUE(catalog.drop("/x/a", false));
        EXPECT_FALSE(std::filesystem::exists(path("x/a.hvk")));
        EXPECT_FALSE(std::filesystem::exists(path("x/a.hvk.lock")));
    }

    // Another process holds the lock: it writes the prefix, which stays as it was.
    TEST_F(PrefixCatalogTest, DropOfAPrefixAnotherProcessWritesIsRefused)
    {
        writeFile("a.hvk", "data");
        const std::string file = path("a.hvk");
        // Taken before the fork and held to the end of the test, so the child meets a lock that
        // its parent owns.
        InterProcessLock writer(file + ".lock", LockFlags{});
        // A failed expectation in the child would not reach the parent's results, so the exit
        // status carries the outcome: 0 for the expected message, 1 when drop succeeded, 2 for
        // another message.
        const int status = runForked([&] {
            PrefixCatalog catalog(m_root);
            try {
                catalog.drop("a", false);
                return 1;
            } catch (const InternalException &e) {
                return e.getDesc() == "Failed to aquire lock of: " + file + ".lock\n" ? 0 : 2;
            }
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(std::filesystem::exists(file + ".lock"));
    }

}
