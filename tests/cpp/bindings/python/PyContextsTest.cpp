// The locked entry point: a locked section opened through begin_locked reports its prefix;
// called inside another halvek call, the entry points refuse to wait for a busy store; contexts
// handed to other threads are refused there and, dropped there, ended by their own thread.
#include "workspace/WorkspaceTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"
#include "support/ApiMutex.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <bindings/python/DroppedContexts.hpp>
#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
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

    using PyContextsStressTest = test::WorkspaceTest;

    // Pairs of threads at once, each round: one opens an atomic or a locked section through the
    // module's entry point and writes inside it, the other finds close and cancel refused and
    // drops the context, which the first one's next call ends (an atomic section cancelled, a
    // locked one unreported). Afterwards nothing is open, nothing waits, and only what the
    // locked sections wrote is there.
    TEST_F(PyContextsStressTest, ContextsDroppedOnAnotherThreadAreEndedByTheirOwn)
    {
        {
            const GIL_Lock gil;
            ASSERT_EQ(PyType_Ready(&python::PyAtomicType), 0);
            ASSERT_EQ(PyType_Ready(&python::PyLockedType), 0);
        }
        python::PyWorkspace &holder = python::PyToolkit::m_py_workspace;
        holder.initWorkspace(m_root, nullptr, nullptr);
        holder.stopThreads();
        swine_ptr<Fixture> a = holder.getWorkspace().open(PrefixName("a"), AccessType::READ_WRITE);
        constexpr int pairs = 3;
        constexpr int rounds = 40;
        const auto text = [](int pair, int round) { return std::to_string(pair) + ":" + std::to_string(round); };
        const auto refused = [](PyObject *context, const char *method, const std::string &expected) {
            EXPECT_FALSE(python::shared_py_object(PyObject_CallMethod(context, method, nullptr)));
            const test::PyError error = test::takePyError();
            EXPECT_EQ(error.m_type, PyExc_RuntimeError);
            EXPECT_EQ(error.m_text.rfind(expected, 0), 0u) << error.m_text;
        };
        {
            const testing::ApiMutexReleased released;
            std::vector<std::thread> owners;
            for (int pair = 0; pair < pairs; ++pair) {
                owners.emplace_back([&, pair] {
                    const GIL_Lock gil;
                    for (int round = 0; round < rounds; ++round) {
                        const bool atomic = round % 2 == 0;
                        const python::shared_py_object no_args(PyTuple_New(0));
                        python::shared_py_object context =
                            test::callModuleFunction(atomic ? "begin_atomic" : "begin_locked", no_args.get());
                        ASSERT_TRUE(context);
                        {
                            const auto api = python::PyToolkit::lockPyApi();
                            addText(a, text(pair, round));
                        }
                        std::thread other([&refused, atomic, dropped = context.release()] {
                            const GIL_Lock other_gil;
                            if (atomic) {
                                const std::string expected = "hvk.atomic section belongs to another thread";
                                refused(dropped, "close", expected);
                                refused(dropped, "cancel", expected);
                            } else {
                                refused(dropped, "close", "hvk.locked section belongs to another thread");
                            }
                            Py_DECREF(dropped);
                        });
                        {
                            const python::WithGIL_Unlocked unlocked;
                            other.join();
                        }
                        // the next call of this thread
                        {
                            const auto api = python::PyToolkit::lockPyApi();
                        }
                        EXPECT_NE(AtomicContext::getOwnerRelation(), AtomicContext::OwnerRelation::OWNER);
                    }
                });
            }
            for (std::thread &owner : owners) {
                owner.join();
            }
        }
        EXPECT_FALSE(python::DroppedContexts::any());
        EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::OwnerRelation::NONE);
        EXPECT_EQ(holder.getWorkspace().currentAtomicContext(), nullptr);
        EXPECT_TRUE(LockedContext::tryLockUnique().owns_lock()) << "no section holds the mutex";
        for (int pair = 0; pair < pairs; ++pair) {
            for (int round = 0; round < rounds; ++round) {
                EXPECT_EQ(countOf(*a, text(pair, round)), round % 2 == 0 ? 0u : 1u) << text(pair, round);
            }
        }
        a = {};
        holder.close();
    }

}
