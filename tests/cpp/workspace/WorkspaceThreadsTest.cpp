// The workspace's own threads: which prefixes join the autocommit thread, how stopThreads hands
// on a failure, the refresh of a file that looks unchanged, and a stress run of both threads
// cycling while the main thread opens, changes, commits and closes prefixes of a writer and a
// reader workspace.
#include "workspace/ThreadTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <core/exception/ThrowIt.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AutoCommitThread.hpp>
#include <workspace/RefreshThread.hpp>

namespace hvk
{

    using python::PyToolkit;
    using test::configOf;
    using test::StateFlag;
    using test::waitUntil;
    using testing::ApiMutexHold;

    // Runs workspaces with their threads on. The test thread takes the API mutex only around its
    // own calls, so the threads can work in between.
    class WorkspaceThreadsTest : public test::WorkspaceTest
    {
    protected:
        // The counterpart of makeWorkspace that leaves the threads running; config is the text of
        // a Python dict.
        std::unique_ptr<Workspace> makeRunningWorkspace(const char *config) const
        {
            return std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               Workspace::FixtureInitializer{}, configOf(config));
        }

        // Makes the change and takes the flag under one hold of the API mutex, so the flag belongs
        // to the state that will carry this text. Waiting on it must happen after the hold has
        // ended.
        static std::shared_ptr<StateFlag> change(const swine_ptr<Fixture> &fixture, const std::string &text)
        {
            const ApiMutexHold api;
            addText(fixture, text);
            return StateFlag::next(*fixture);
        }

        // Lasts as long as the test object. If the test thread kept the mutex, the refresh thread
        // could not get it and the waits would run out.
        testing::ApiMutexReleased m_released;
    };

    // autocommit False in the configuration keeps a read-write prefix off the thread; the open's
    // own option wins over it.
    TEST_F(WorkspaceThreadsTest, AutocommitCanBeTurnedOffPerWorkspaceAndPerPrefix)
    {
        auto workspace = makeRunningWorkspace("{'autocommit': False, 'autocommit_interval': 1}");
        swine_ptr<Fixture> off;
        swine_ptr<Fixture> on;
        {
            const ApiMutexHold api;
            off = workspace->open("off", AccessType::READ_WRITE);
            on = workspace->getFixtureEx("on", AccessType::READ_WRITE, {.autocommit = true});
        }
        std::shared_ptr<StateFlag> off_flag;
        std::shared_ptr<StateFlag> on_flag;
        {
            // the cycle that commits "on" starts after both changes and visits "off" first
            const auto hold = AutoCommitThread::preventAutoCommit();
            off_flag = change(off, "one");
            on_flag = change(on, "one");
        }
        // Since "off" is visited first, reaching the state of "on" means the cycle has already
        // passed "off". That makes the next checks on off_flag conclusive without a sleep.
        ASSERT_TRUE(waitUntil([&] { return on_flag->reached(); }));
        EXPECT_TRUE(on_flag->unlocked());
        EXPECT_FALSE(off_flag->reached());
        EXPECT_TRUE(off->isUpdated());
        {
            // Closing commits the change the thread left alone, so off_flag is reached only now.
            const ApiMutexHold api;
            workspace->close(false);
        }
        EXPECT_TRUE(off_flag->reached()) << "the closing commit";
    }

    // A flush handler that throws makes each autocommit attempt fail. The thread must keep trying,
    // stopThreads must hand the failure on once, and the change must still be saved by the close.
    TEST_F(WorkspaceThreadsTest, StopThreadsRethrowsAThreadsFailure)
    {
        auto workspace = makeRunningWorkspace("{'autocommit_interval': 1}");
        swine_ptr<Fixture> a;
        // Atomic because the autocommit thread counts while the test thread polls.
        std::atomic<int> failures = 0;
        {
            const ApiMutexHold api;
            a = workspace->open("a", AccessType::READ_WRITE);
            a->addFlushHandler([&failures] {
                ++failures;
                THROWF(InputException) << "flush failed";
            });
        }
        // The flag is ignored: the commit that would reach it keeps failing.
        change(a, "one");
        // A second failure proves that the thread went on after the first.
        ASSERT_TRUE(waitUntil([&] { return failures.load() >= 2; })) << "retried";
        testing::expectError<InputException>([&] { workspace->stopThreads(); }, "flush failed");
        EXPECT_NO_THROW(workspace->stopThreads()) << "handed on once";
        const int seen = failures.load();
        const ApiMutexHold api;
        workspace->close(false);
        // The closing commit must not run the throwing handler either, or the count would move.
        EXPECT_EQ(failures.load(), seen) << "no thread is left";
        EXPECT_EQ(countOf(*makeWorkspace()->open("a", AccessType::READ_ONLY), "one"), 1u) << "closing commit";
    }

    // A commit that leaves the file's modification time as it was is still taken in: the refresh
    // thread refreshes a file that looks unchanged every 5 s, holding the API mutex and the
    // interpreter lock.
    TEST_F(WorkspaceThreadsTest, AFileThatLooksUnchangedIsRefreshedEveryFiveSeconds)
    {
        // The writer has no running threads, so its commits happen exactly where the test places
        // them.
        auto writer = makeWorkspace();
        swine_ptr<Fixture> written;
        {
            const ApiMutexHold api;
            written = writer->open("a", AccessType::READ_WRITE);
            addText(written, "zero");
            writer->commit();
        }
        const std::filesystem::path file = path("a.hvk");
        const std::thread::id test_thread = std::this_thread::get_id();
        // Declared before the reader, and so destroyed after it: the handler, run by the reader's
        // thread, refers to both counters.
        std::atomic<int> refreshes = 0;
        std::atomic<int> unlocked = 0;
        const auto opened_at = std::chrono::steady_clock::now();
        auto reader = makeRunningWorkspace("{}");
        swine_ptr<Fixture> read;
        {
            // the refresh thread reads the modification time under the API mutex: it never sees
            // the one the commit leaves
            const ApiMutexHold api;
            read = reader->open("a", AccessType::READ_ONLY);
            // Counts calls from threads other than the test's own and notes those made without the
            // API mutex or the interpreter lock. Calls on the test thread, which may come from its
            // own close, say nothing about the refresh thread.
            read->addDetachHandler([&] {
                if (std::this_thread::get_id() == test_thread) {
                    return;
                }
                ++refreshes;
                if (!PyToolkit::m_api_mutex.heldByThisThread() || !PyGILState_Check()) {
                    ++unlocked;
                }
            });
            // The order matters: the time is read before the commit and put back after it, all
            // within the one hold.
            const auto modified = std::filesystem::last_write_time(file);
            addText(written, "one");
            writer->commit();
            std::filesystem::last_write_time(file, modified);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                const ApiMutexHold api;
                return countOf(*read, "one") == 1;
            },
            std::chrono::seconds(20)));
        // Seeing the text any sooner would mean that the reader had noticed a changed time, and
        // the test would no longer cover the unchanged case.
        EXPECT_GT(std::chrono::steady_clock::now() - opened_at, RefreshThread::c_unchanged_refresh)
            << "the time the file looked unchanged";
        EXPECT_GE(refreshes.load(), 1);
        EXPECT_EQ(unlocked.load(), 0);
        const ApiMutexHold api;
        // The test's references go before the workspaces that own the prefixes are closed.
        read = {};
        reader->close(false);
        written = {};
        writer->close(false);
    }

    using WorkspaceThreadsStressTest = WorkspaceThreadsTest;

    // Each round writes to one of three prefixes in turn and reads it through the other workspace,
    // with commits and closes at differing intervals so that they meet the threads at varying
    // points. No addition may be lost, whichever commit saved it.
    TEST_F(WorkspaceThreadsStressTest, ThreadsCycleWhileTheMainThreadOpensCommitsAndCloses)
    {
        const char *names[] = {"p0", "p1", "p2"};
        // The expected additions per prefix: 150 rounds over three names give 50 each.
        std::map<std::string, std::uint32_t> added;
        {
            auto writer = makeRunningWorkspace("{'autocommit_interval': 0}");
            auto reader = makeRunningWorkspace("{}");
            for (int i = 0; i < 150; ++i) {
                {
                    const ApiMutexHold api;
                    const std::string name = names[i % 3];
                    const swine_ptr<Fixture> fixture = writer->open(name, AccessType::READ_WRITE);
                    addText(fixture, "text" + std::to_string(i % 7));
                    ++added[name];
                    if (i % 4 == 0) {
                        writer->commit(PrefixName(name));
                    }
                    if (i % 5 == 0) {
                        writer->close(PrefixName(name));
                    }
                    // The writer has opened this name by now, so the file exists even when the
                    // writer closed it a moment ago.
                    const swine_ptr<Fixture> view = reader->open(name, AccessType::READ_ONLY);
                    // The result depends on timing and is not checked; the read only has to work
                    // while the refresh thread is active.
                    countOf(*view, "text0");
                    if (i % 6 == 0) {
                        reader->close(PrefixName(names[i % 3]));
                    }
                }
                // Sleeps outside the hold, which gives the threads a chance to take the API mutex
                // between rounds.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const ApiMutexHold api;
            writer->close(false);
            reader->close(false);
        }
        const ApiMutexHold api;
        auto check = makeWorkspace();
        // Reads the files through a fresh workspace after both others have closed. The texts
        // repeat every 7 rounds, so the additions are spread over "text0" to "text6" and the
        // reference counts have to be summed; a lost commit would leave the total below 50.
        for (const auto &[name, count] : added) {
            const swine_ptr<Fixture> fixture = check->open(name, AccessType::READ_ONLY);
            std::uint32_t total = 0;
            for (int t = 0; t < 7; ++t) {
                total += countOf(*fixture, "text" + std::to_string(t));
            }
            EXPECT_EQ(total, count) << name;
        }
    }

}
