// The locked entry point: a locked section opened through begin_locked reports its prefix;
// called inside another halvek call, the entry points refuse to wait for a busy store.
#include "workspace/WorkspaceTestSupport.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <bindings/python/PyContexts.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AutoCommitThread.hpp>

namespace hvk
{

    using python::GIL_Lock;
    using testing::expectError;

    using PyContextsTest = test::WorkspaceTest;

    TEST_F(PyContextsTest, ALockedSectionFromItsEntryPointReportsItsPrefix)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const GIL_Lock gil;
        const std::unique_ptr<LockedContext> outer = python::beginLocked(workspace);
        const std::unique_ptr<LockedContext> nested = python::beginLocked(workspace);
        addText(a, "changed");
        nested->close();
        outer->close();
        const LockedContext::Report expected{{"a", a->getStateNum()}};
        EXPECT_EQ(nested->getMutationLog(), expected);
        EXPECT_EQ(outer->getMutationLog(), expected);
    }

    // Inside another halvek call (this thread holds the API mutex, as every test's main thread
    // does) the entry points only try the mutexes another thread holds, which may wait for the
    // API mutex; a refusal leaves nothing open, and once the mutexes are free the calls pass.
    TEST_F(PyContextsTest, EntryPointsInsideAHalvekCallDoNotWaitForABusyStore)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        std::promise<void> held;
        std::promise<void> release;
        std::thread other([&] {
            // as an autocommit cycle holds them while it waits for the API mutex
            const std::unique_lock<std::mutex> cycle = AutoCommitThread::preventAutoCommit();
            const std::unique_lock<std::shared_mutex> locked = LockedContext::tryLockUnique();
            const AtomicContext::Lock atomic = AtomicContext::lock();
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        {
            const GIL_Lock gil;
            const std::string busy = " cannot wait inside another halvek call: the store is busy";
            expectError<InputException>([&] { python::beginAtomic(workspace); }, "hvk.atomic" + busy);
            expectError<InputException>([&] { python::beginLocked(workspace); }, "hvk.locked" + busy);
            expectError<InputException>([&] { python::commit(*workspace); }, "hvk.commit" + busy);
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::OwnerRelation::NONE);
        }
        release.set_value();
        other.join();
        EXPECT_TRUE(LockedContext::tryLockUnique().owns_lock()) << "a refused section holds nothing";
        const GIL_Lock gil;
        const std::unique_ptr<LockedContext> locked = python::beginLocked(workspace);
        const std::unique_ptr<AtomicContext> context = python::beginAtomic(workspace);
        addText(a, "passed");
        context->approve();
        locked->close();
        EXPECT_EQ(locked->getMutationLog().size(), 1u);
        EXPECT_TRUE(python::commit(*workspace));
    }

}
