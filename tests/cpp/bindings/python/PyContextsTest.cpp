// The locked and read-only entry points: a locked section opened through begin_locked reports
// its prefix; called inside another halvek call, the entry points refuse to wait; a read-only section counts in the current Python context, refuses mutations there
// and is not seen by a thread outside Python, and its exit ends it once.
#include "workspace/WorkspaceTestSupport.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <bindings/python/PyContexts.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AutoCommitThread.hpp>
#include <workspace/ReadOnlyContext.hpp>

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

    TEST_F(PyContextsTest, AReadOnlySectionRefusesMutationsInItsContextOnly)
    {
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const GIL_Lock gil;
        {
            python::ReadOnlySection outer;
            python::ReadOnlySection inner;
            EXPECT_EQ(ReadOnlyContext::depth(), 2u);
            expectError<InputException>([&] { addText(a, "refused"); }, "halvek read_only context forbids mutation");
            std::thread([] { EXPECT_FALSE(ReadOnlyContext::isActive()); }).join();
            inner.exit();
            inner.exit();
            EXPECT_EQ(ReadOnlyContext::depth(), 1u);
            EXPECT_TRUE(ReadOnlyContext::isActive());
        }
        EXPECT_FALSE(ReadOnlyContext::isActive());
        addText(a, "allowed");
        EXPECT_EQ(countOf(*a, "allowed"), 1u);
        EXPECT_EQ(countOf(*a, "refused"), 0u);
    }

}
