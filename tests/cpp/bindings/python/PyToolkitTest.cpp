#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/AtomicContext.hpp>

#include "support/ApiMutex.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

namespace hvk::python
{

    using PyToolkitTest = test::EmbeddedPythonTest;

    TEST_F(PyToolkitTest, GlobalLockIsReentrantOnAThreadPythonNeverSaw)
    {
        bool held[4] = {};
        std::thread([&] {
            {
                auto outer = PyToolkit::ensureLocked();
                held[0] = outer && PyGILState_Check();
                {
                    GIL_Lock inner;
                    held[1] = PyGILState_Check();
                }
                held[2] = PyGILState_Check();
            }
            held[3] = PyGILState_Check();
        }).join();
        EXPECT_TRUE(held[0]);
        EXPECT_TRUE(held[1]);
        EXPECT_TRUE(held[2]) << "the inner guard gave back the outer one's lock";
        EXPECT_FALSE(held[3]);
        EXPECT_TRUE(PyToolkit::isValid());
    }

    TEST_F(PyToolkitTest, NothingIsOfferedOnceTheInterpreterIsFinalised)
    {
        const int status = runForked([] {
            if (!PyToolkit::isValid()) {
                return 1;
            }
            Py_FinalizeEx();
            if (PyToolkit::isValid()) {
                return 2;
            }
            return PyToolkit::ensureLocked() ? 3 : 0;
        });
        EXPECT_EQ(status, 0);
    }

    TEST_F(PyToolkitTest, SharedObjectHoldsExactlyOneReference)
    {
        GIL_Lock gil;
        // Each list keeps one reference of ours throughout.
        PyObject *first = PyList_New(0);
        PyObject *second = PyList_New(0);
        {
            Py_INCREF(first);
            shared_py_object held(first);
            shared_py_object moved(std::move(held));
            EXPECT_FALSE(held);
            EXPECT_EQ(moved.get(), first);
            EXPECT_EQ(Py_REFCNT(first), 2);

            Py_INCREF(second);
            moved = shared_py_object(second);
            EXPECT_EQ(Py_REFCNT(first), 1) << "assignment kept the old reference";

            Py_INCREF(second);
            shared_py_object forgotten(second);
            EXPECT_EQ(forgotten.release(), second);
            EXPECT_FALSE(forgotten);
            Py_DECREF(second);
        }
        EXPECT_EQ(Py_REFCNT(first), 1);
        EXPECT_EQ(Py_REFCNT(second), 1) << "destruction kept the reference";
        Py_DECREF(first);
        Py_DECREF(second);
    }

    // A workspace thread holds the API mutex and waits for the global lock while a module call
    // that holds the global lock asks for the API mutex: only a call that lets the global lock
    // go meanwhile gets through. A child process, so an alarm ends a deadlock as a failure.
    TEST_F(PyToolkitTest, PyApiLockLetsTheGlobalLockGoWhileItWaits)
    {
        const int status = runForked([] {
            alarm(20);
            // the run's own hold of the main thread, which the worker would wait for
            testing::ApiMutexReleased released;
            std::atomic<bool> api_held = false;
            bool worker_had_both = false;
            std::thread worker([&] {
                auto api = PyToolkit::lockApi();
                api_held = true;
                auto gil = PyToolkit::ensureLocked();
                worker_had_both = gil != nullptr;
            });
            while (!api_held) {
                std::this_thread::yield();
            }
            {
                auto api = PyToolkit::lockPyApi();
                if (!api.owns_lock() || !PyGILState_Check()) {
                    return 1;
                }
            }
            PyThreadState *joining = PyEval_SaveThread();
            worker.join();
            PyEval_RestoreThread(joining);
            return worker_had_both ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
    }

    // A thread that holds neither lock takes the mutex; one that holds the mutex already (as the
    // run's main thread does) is a nested entry, given an empty hold that releases nothing.
    TEST_F(PyToolkitTest, PyApiLockTakesTheMutexWhenTheGlobalLockIsNotHeld)
    {
        bool owned = false;
        {
            testing::ApiMutexReleased released;
            std::thread([&] { owned = PyToolkit::lockPyApi().owns_lock(); }).join();
        }
        EXPECT_TRUE(owned);
        EXPECT_FALSE(PyToolkit::lockPyApi().owns_lock());
        EXPECT_TRUE(PyToolkit::m_api_mutex.heldByThisThread());
    }

    using PyToolkitAtomicTest = test::WorkspaceTest;

    // While another thread owns an open atomic section, an entry waits for its end with the
    // global lock let go (the owner takes it to approve), and then runs with the mutex held.
    TEST_F(PyToolkitAtomicTest, EntryWaitsForTheAtomicSectionOfAnotherThread)
    {
        using OwnerRelation = AtomicContext::OwnerRelation;
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        const testing::ApiMutexReleased released;
        std::unique_ptr<AtomicContext> section;
        {
            const GIL_Lock gil;
            section = beginAtomic(workspace);
        }
        std::atomic<bool> entered = false;
        OwnerRelation seen_before = OwnerRelation::NONE;
        OwnerRelation seen_inside = OwnerRelation::OTHER_THREAD;
        bool held_inside = false;
        std::promise<void> calling;
        std::thread caller([&] {
            const GIL_Lock gil;
            seen_before = AtomicContext::getOwnerRelation();
            calling.set_value();
            runLocked([&] {
                seen_inside = AtomicContext::getOwnerRelation();
                held_inside = PyToolkit::m_api_mutex.heldByThisThread();
                entered = true;
                return 0;
            });
        });
        calling.get_future().wait();
        {
            const testing::ApiMutexHold api;
            // the caller cannot pass the section before the approve below
            EXPECT_FALSE(entered.load());
            const GIL_Lock gil;
            section->approve();
        }
        caller.join();
        EXPECT_EQ(seen_before, OwnerRelation::OTHER_THREAD);
        EXPECT_TRUE(entered.load());
        EXPECT_EQ(seen_inside, OwnerRelation::NONE);
        EXPECT_TRUE(held_inside);
        EXPECT_FALSE(PyToolkit::m_api_mutex.heldByThisThread());
    }

    // Once the interpreter is finalised, an entry takes the mutex without waiting for another
    // thread's atomic sections: in a forked copy their owner is gone and would never end them.
    TEST_F(PyToolkitTest, FinalisedEntryDoesNotWaitForAnotherThreadsSections)
    {
        std::promise<void> claimed;
        std::promise<void> done;
        std::thread owner([&] {
            {
                const GIL_Lock gil;
                AtomicContext::beginActiveOwner();
            }
            claimed.set_value();
            done.get_future().wait();
            AtomicContext::endActiveOwner();
        });
        claimed.get_future().wait();
        const int status = runForked([] {
            alarm(20);
            testing::ApiMutexReleased released;
            if (AtomicContext::getOwnerRelation() != AtomicContext::OwnerRelation::OTHER_THREAD) {
                return 1;
            }
            Py_FinalizeEx();
            return PyToolkit::lockPyApi().owns_lock() ? 0 : 2;
        });
        done.set_value();
        owner.join();
        EXPECT_EQ(status, 0);
    }

}
