// Prefixes shared by processes: one writer, readers that follow it through refresh (their own
// or the refresh thread's), a second writer refused by the lock file, a change made durable by
// the autocommit thread of a process that then dies. Children are forked before any workspace
// thread of the parent exists.
#include "workspace/ThreadTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include <core/exception/Exceptions.hpp>

namespace hvk
{

    using testing::ApiMutexHold;

    class WorkspaceProcessTest : public test::WorkspaceTest
    {
    protected:
        // A pipe each way between the test and a child forked at once, which runs body
        // (returning its exit status) holding no API mutex level.
        struct Child
        {
            pid_t m_pid = -1;
            int m_to_child = -1;
            int m_from_child = -1;
            int m_to_parent = -1;
            int m_from_parent = -1;
        };

        template <typename Body> static Child forkChild(const Body &body)
        {
            int down[2];
            int up[2];
            if (pipe(down) != 0 || pipe(up) != 0) {
                return {};
            }
            Child child{.m_to_child = down[1], .m_from_child = up[0], .m_to_parent = up[1], .m_from_parent = down[0]};
            const PyGILState_STATE state = PyGILState_Ensure();
            PyOS_BeforeFork();
            child.m_pid = fork();
            if (child.m_pid == 0) {
                PyOS_AfterFork_Child();
                PyGILState_Release(state);
                const testing::ApiMutexReleased released;
                _exit(body(child));
            }
            PyOS_AfterFork_Parent();
            PyGILState_Release(state);
            return child;
        }

        // The child's exit status, or -1 when it did not exit.
        static int wait(const Child &child)
        {
            int status = 0;
            if (child.m_pid < 0 || waitpid(child.m_pid, &status, 0) != child.m_pid || !WIFEXITED(status)) {
                return -1;
            }
            return WEXITSTATUS(status);
        }

        template <typename T> static bool send(int fd, const T &value)
        {
            return write(fd, &value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
        }

        template <typename T> static bool receive(int fd, T &value)
        {
            return read(fd, &value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
        }

        static std::int64_t steadyNow()
        {
            return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        }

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

    // The reader's refresh thread takes a writer process's commit in within its period plus
    // what reading the file costs; each round the writer commits, notes the time and waits
    // until the reader has seen the text.
    TEST_F(WorkspaceProcessTest, TheRefreshThreadFollowsAWriterProcess)
    {
        constexpr int rounds = 5;
        const Child child = forkChild([&](const Child &self) {
            auto workspace = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, Workspace::FixtureInitializer{},
                                                         test::configOf("{'autocommit': False}"));
            swine_ptr<Fixture> a;
            {
                const ApiMutexHold api;
                a = workspace->open("a", AccessType::READ_WRITE);
            }
            char go = 0;
            if (!send(self.m_to_parent, 'r')) {
                return 1;
            }
            for (int i = 0; i < rounds; ++i) {
                if (!receive(self.m_from_parent, go)) {
                    return 2;
                }
                {
                    const ApiMutexHold api;
                    addText(a, "round" + std::to_string(i));
                    workspace->commit();
                }
                if (!send(self.m_to_parent, steadyNow())) {
                    return 3;
                }
            }
            receive(self.m_from_parent, go);
            const ApiMutexHold api;
            workspace->close(false);
            return 0;
        });
        ASSERT_GE(child.m_pid, 0);
        char ready = 0;
        ASSERT_TRUE(receive(child.m_from_child, ready));
        const testing::ApiMutexReleased released;
        auto workspace = std::make_unique<Workspace>(m_root);
        swine_ptr<Fixture> a;
        {
            const ApiMutexHold api;
            a = workspace->open("a", AccessType::READ_ONLY);
        }
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(send(child.m_to_child, 'g'));
            std::int64_t committed = 0;
            ASSERT_TRUE(receive(child.m_from_child, committed));
            const std::string text = "round" + std::to_string(i);
            ASSERT_TRUE(test::waitUntil([&] {
                const ApiMutexHold api;
                return countOf(*a, text) == 1;
            })) << text;
            const double latency_ms = static_cast<double>(steadyNow() - committed) / 1e6;
            std::cout << "seen after " << latency_ms << " ms\n";
            EXPECT_LT(latency_ms, 2000.0) << "the 250 ms period plus reading the file";
        }
        ASSERT_TRUE(send(child.m_to_child, 'q'));
        EXPECT_EQ(wait(child), 0);
        const ApiMutexHold api;
        workspace->close(false);
    }

    // A change is made durable by the autocommit thread alone: the child dies without closing once
    // the state that holds it is reached, and the change is in the file.
    TEST_F(WorkspaceProcessTest, AutocommitMakesAChangeDurableBeforeTheProcessDies)
    {
        const Child child = forkChild([&](const Child &) {
            auto workspace = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, Workspace::FixtureInitializer{},
                                                         test::configOf("{'autocommit_interval': 50}"));
            std::shared_ptr<test::StateFlag> flag;
            {
                const ApiMutexHold api;
                const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
                addText(a, "auto");
                flag = test::StateFlag::next(*a);
            }
            return test::waitUntil([&] { return flag->reached(); }) ? 0 : 1;
        });
        ASSERT_EQ(wait(child), 0);
        EXPECT_EQ(countOf(*makeWorkspace()->open("a", AccessType::READ_ONLY), "auto"), 1u);
    }

}
