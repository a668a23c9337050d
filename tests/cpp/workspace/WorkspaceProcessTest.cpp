// Prefixes shared by processes: one writer, readers that follow it through refresh, a second
// writer refused by the lock file. Children are forked before any workspace thread exists.
#include "workspace/WorkspaceTestSupport.hpp"

#include <string>

#include <core/exception/Exceptions.hpp>

namespace hvk
{

    class WorkspaceProcessTest : public test::WorkspaceTest
    {
    protected:
        // Another process adds the text to prefix a and commits; its exit status.
        int commitInAnotherProcess(const std::string &text)
        {
            return runForked([&] {
                auto workspace = makeWorkspace();
                addText(workspace->open("a", AccessType::READ_WRITE), text);
                return workspace->commit() ? 0 : 1;
            });
        }
    };

    TEST_F(WorkspaceProcessTest, AReaderSeesAWritersCommitAfterItsRefresh)
    {
        ASSERT_EQ(commitInAnotherProcess("one"), 0);
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
        EXPECT_EQ(countOf(*a, "one"), 1u);
        EXPECT_FALSE(workspace->refresh()) << "nothing new";

        ASSERT_EQ(commitInAnotherProcess("two"), 0);
        EXPECT_EQ(countOf(*a, "two"), 0u) << "the reader stays at its state";
        EXPECT_FALSE(workspace->refresh(true)) << "only fixtures marked updated";
        EXPECT_TRUE(workspace->refresh());
        EXPECT_EQ(countOf(*a, "one"), 1u);
        EXPECT_EQ(countOf(*a, "two"), 1u);
    }

    TEST_F(WorkspaceProcessTest, ASecondWriterProcessIsRefused)
    {
        auto workspace = makeWorkspace();
        addText(workspace->open("a", AccessType::READ_WRITE), "mine");
        const std::string lock_file = path("a.hvk.lock");
        const int status = runForked([&] {
            try {
                makeWorkspace()->open("a", AccessType::READ_WRITE);
                return 1;
            } catch (const InternalException &e) {
                return e.getDesc() == "Failed to aquire lock of: " + lock_file + "\n" ? 0 : 2;
            }
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(workspace->commit());
        workspace->close(false);
        EXPECT_EQ(commitInAnotherProcess("theirs"), 0) << "the lock is given back on close";
        EXPECT_EQ(countOf(*makeWorkspace()->open("a", AccessType::READ_ONLY), "mine"), 1u);
    }

}
