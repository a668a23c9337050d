// The autocommit loop run by hand over the fixtures of a workspace whose own threads are
// stopped: what a cycle commits, how it goes on after a failure, how a stop ends it, and that a
// section open on another thread makes it step aside instead of deadlocking.
#include "workspace/ThreadTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdio>
#include <future>
#include <thread>
#include <unistd.h>

#include <core/exception/ThrowIt.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/AutoCommitThread.hpp>

namespace hvk
{

    using python::PyToolkit;
    using test::StateFlag;
    using test::waitUntil;
    using testing::ApiMutexHold;

    class AutoCommitThreadTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            test::WorkspaceTest::SetUp();
            m_workspace = makeWorkspace();
        }

        void TearDown() override
        {
            stop();
            m_workspace.reset();
            test::WorkspaceTest::TearDown();
        }

        // The loop on a thread of its own; done is set when it returns.
        void start(std::uint64_t interval_ms)
        {
            m_thread = std::make_unique<AutoCommitThread>(interval_ms);
            m_loop = std::thread([this] {
                m_thread->run();
                m_done.set_value();
            });
        }

        void stop()
        {
            if (m_loop.joinable()) {
                m_thread->stop();
                m_loop.join();
            }
        }

        swine_ptr<Fixture> open(const char *name)
        {
            const ApiMutexHold api;
            return m_workspace->open(name, AccessType::READ_WRITE);
        }

        // A change of the fixture and a flag for the state that commits it.
        static std::shared_ptr<StateFlag> change(const swine_ptr<Fixture> &fixture, const std::string &text)
        {
            const ApiMutexHold api;
            addText(fixture, text);
            return StateFlag::next(*fixture);
        }

        // A deadlocked thread cannot be stopped: the run ends here.
        static void expectDone(std::future<void> &done, const char *what)
        {
            if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << what << " did not end";
                std::fflush(nullptr);
                _exit(1);
            }
        }

        testing::ApiMutexReleased m_released;
        std::unique_ptr<Workspace> m_workspace;
        std::unique_ptr<AutoCommitThread> m_thread;
        std::thread m_loop;
        std::promise<void> m_done;
    };

    // A failing commit neither stops the loop nor keeps the cycle's other fixtures from
    // committing; it is retried, and the first failure is kept. Each visit holds the API mutex
    // and the interpreter lock; the callbacks run once the cycle's locks are gone.
    TEST_F(AutoCommitThreadTest, AFailureIsKeptWhileTheLoopGoesOn)
    {
        const swine_ptr<Fixture> a = open("a");
        const swine_ptr<Fixture> b = open("b");
        std::atomic<int> failures = 2;
        std::atomic<int> unlocked_visits = 0;
        a->addFlushHandler([&failures, &unlocked_visits] {
            // a cycle visits a fixture under the API mutex and the interpreter lock
            if (!PyToolkit::m_api_mutex.heldByThisThread() || !PyGILState_Check()) {
                ++unlocked_visits;
            }
            if (failures.fetch_sub(1) > 0) {
                THROWF(InputException) << "flush failed";
            }
        });
        const auto a_flag = change(a, "one");
        const auto b_flag = change(b, "two");
        start(1);
        {
            // both in one cycle
            const auto hold = AutoCommitThread::preventAutoCommit();
            m_thread->addFixture(a);
            m_thread->addFixture(b);
        }
        EXPECT_TRUE(waitUntil([&] { return b_flag->reached(); })) << "b committed beside a's failure";
        EXPECT_TRUE(waitUntil([&] { return a_flag->reached(); })) << "a retried";
        EXPECT_TRUE(b_flag->unlocked());
        EXPECT_TRUE(a_flag->unlocked());
        EXPECT_LE(failures.load(), 0);
        EXPECT_EQ(unlocked_visits.load(), 0);
        stop();
        testing::expectError<InputException>([&] { m_thread->rethrowIfFailed(); }, "flush failed");
        testing::expectError<InputException>([&] { m_thread->rethrowIfFailed(); }, "flush failed");
    }

    // With the interval 0 the cycles follow each other without a wait.
    TEST_F(AutoCommitThreadTest, IntervalZeroRunsTheCyclesBackToBack)
    {
        const swine_ptr<Fixture> a = open("a");
        start(0);
        m_thread->addFixture(a);
        for (int i = 0; i < 20; ++i) {
            const auto flag = change(a, "text" + std::to_string(i));
            ASSERT_TRUE(waitUntil([&] { return flag->reached(); }, std::chrono::seconds(5))) << i;
        }
        EXPECT_NO_THROW(m_thread->rethrowIfFailed());
    }

    // A stop that arrives while a cycle runs ends the loop when the cycle ends, not an interval later.
    TEST_F(AutoCommitThreadTest, AStopDuringACycleEndsTheLoopWhenTheCycleEnds)
    {
        const swine_ptr<Fixture> a = open("a");
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first = true;
        a->addFlushHandler([&] {
            if (first.exchange(false)) {
                entered.set_value();
                released.wait();
            }
        });
        change(a, "one");
        start(0);
        m_thread->addFixture(a);
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        m_thread->setInterval(3600 * 1000);
        m_thread->stop();
        release.set_value();
        std::future<void> done = m_done.get_future();
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // A thread inside a locked or an atomic section opens locked sections, nested or not, while
    // cycles run back to back; the cycles step aside and commit once the sections are closed.
    TEST_F(AutoCommitThreadTest, SectionsOpenedInsideSectionsDoNotWaitForACycle)
    {
        const swine_ptr<Fixture> a = open("a");
        start(0);
        m_thread->addFixture(a);
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        std::thread sections([&] {
            for (int i = 0; i < 200; ++i) {
                if (i % 2 == 0) {
                    const LockedContext::SectionHold outer = LockedContext::holdSection();
                    const LockedContext::SectionHold nested = LockedContext::holdSection();
                } else {
                    const AtomicContext::Lock atomic = AtomicContext::lock();
                    const LockedContext::SectionHold inside = LockedContext::holdSection();
                }
            }
            finished.set_value();
        });
        expectDone(done, "the sections");
        sections.join();
        const auto flag = change(a, "after");
        EXPECT_TRUE(waitUntil([&] { return flag->reached(); }));
    }

    // While a section is open the cycle commits nothing; it commits once the section is closed.
    TEST_F(AutoCommitThreadTest, AnOpenSectionHoldsTheCommitOff)
    {
        const swine_ptr<Fixture> a = open("a");
        for (const bool atomic : {false, true}) {
            SCOPED_TRACE(atomic ? "atomic" : "locked");
            std::shared_ptr<StateFlag> flag;
            {
                std::optional<LockedContext::SectionHold> locked;
                std::optional<AtomicContext::Lock> atomic_lock;
                if (atomic) {
                    atomic_lock = AtomicContext::lock();
                } else {
                    locked.emplace(LockedContext::holdSection());
                }
                flag = change(a, atomic ? "atomic" : "locked");
                if (!m_loop.joinable()) {
                    start(0);
                    m_thread->addFixture(a);
                }
                // a cycle that began after the change has visited a at least once
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const auto hold = AutoCommitThread::preventAutoCommit();
                EXPECT_FALSE(flag->reached());
            }
            EXPECT_TRUE(waitUntil([&] { return flag->reached(); }));
        }
    }

}
