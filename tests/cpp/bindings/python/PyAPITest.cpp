// Entry points of the function table that guard their bodies: delete, a mutating call, passes
// the atomic-mutation guard before its body.
#include "workspace/WorkspaceTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"
#include "support/ApiMutex.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <bindings/python/PyContexts.hpp>
#include <workspace/AtomicContext.hpp>

namespace hvk::python
{

    using PyAPITest = test::WorkspaceTest;

    namespace
    {
        // delete(5): its body's refusal of an int once past the guard.
        void expectDeleteReachesItsBody()
        {
            // The caller must hold the GIL. The TypeError tells the body's refusal from the
            // guard's, which is a RuntimeError, so no stored object is needed to see how far the
            // call got.
            const shared_py_object args(Py_BuildValue("(i)", 5));
            EXPECT_FALSE(test::callModuleFunction("delete", args.get()));
            const test::PyError error = test::takePyError();
            EXPECT_EQ(error.m_type, PyExc_TypeError);
            EXPECT_EQ(error.m_text, "delete() supports mutable memo objects only, not int");
        }

        // Static because the section function is a plain C callback, created with no self object
        // that could carry the workspace or the open section.
        std::shared_ptr<Workspace> s_workspace;
        // Set by the first call of the section function and emptied by the approving one; in
        // between it stays open across the awaits of the script.
        std::unique_ptr<AtomicContext> s_section;

        // hvk_section(): opens an async atomic section; hvk_section(True): approves it.
        PyObject *section(PyObject *, PyObject *args)
        {
            return runSafe([args]() -> PyObject * {
                // Only the number of arguments decides; the value of the argument is not read.
                if (PyTuple_Size(args) == 0) {
                    s_section = beginAsyncAtomic(s_workspace);
                } else {
                    // Held while the section is approved and destroyed, and released on leaving
                    // this branch.
                    const auto api = PyToolkit::lockPyApi();
                    s_section->approve();
                    s_section.reset();
                }
                Py_RETURN_NONE;
            });
        }

        // The function object keeps a pointer to this entry rather than a copy, so the entry has
        // to outlive it.
        PyMethodDef s_section_builtin = {"hvk_section", section, METH_VARARGS, nullptr};
    }

    // While an asyncio task owns an async section, delete from another task of its thread is
    // refused; the owner's own delete passes.
    TEST_F(PyAPITest, DeleteIsRefusedToAnotherTaskThanTheSectionsOwner)
    {
        // The main thread of a test holds the API mutex. It is released for the whole test, and
        // the direct workspace calls take it back in short blocks.
        const testing::ApiMutexReleased released;
        s_workspace = makeWorkspace();
        {
            const testing::ApiMutexHold api;
            s_workspace->open("a", AccessType::READ_WRITE);
        }
        {
            const GIL_Lock gil;
            PyObject *main = PyImport_AddModule("__main__");
            const shared_py_object builtin(PyCFunction_New(&s_section_builtin, nullptr));
            ASSERT_EQ(PyObject_SetAttrString(main, "hvk_section", builtin.get()), 0);
            // The table ends at the entry with a null name. The real entry for delete is put into
            // __main__, so the script calls it as Python code would.
            for (PyMethodDef *def = moduleFunctions(); def->ml_name; ++def) {
                if (std::string(def->ml_name) == "delete") {
                    const shared_py_object function(PyCFunction_New(def, nullptr));
                    ASSERT_EQ(PyObject_SetAttrString(main, "delete", function.get()), 0);
                }
            }
        }
        // The two events fix the order: the owner opens the section and tries delete, the other
        // task tries while the section is open, then the owner approves it. The last attempt runs
        // after the loop has ended. Both tasks share one thread, so the thread alone could not
        // tell them apart.
        ASSERT_TRUE(runPython(R"(
import asyncio
outcomes = []
def attempt():
    try:
        delete(5)
    except Exception as e:
        outcomes.append((type(e).__name__, str(e).rstrip()))

async def owner(opened, done):
    hvk_section()
    attempt()
    opened.set()
    await done.wait()
    hvk_section(True)

async def other(opened, done):
    await opened.wait()
    attempt()
    done.set()

async def main():
    opened, done = asyncio.Event(), asyncio.Event()
    await asyncio.gather(owner(opened, done), other(opened, done))

asyncio.run(main())
attempt()
)"));
        {
            const GIL_Lock gil;
            const shared_py_object outcomes(PyRun_String("repr(outcomes)", Py_eval_input,
                                                         PyModule_GetDict(PyImport_AddModule("__main__")), nullptr));
            ASSERT_TRUE(outcomes);
            // The three outcomes in order: the owner reaches the body, the other task is stopped
            // by the guard, and the call after the section reaches the body again.
            EXPECT_STREQ(PyUnicode_AsUTF8(outcomes.get()),
                         "[('TypeError', 'delete() supports mutable memo objects only, not int'), ('RuntimeError', "
                         "'hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize "
                         "halvek mutations'), ('TypeError', 'delete() supports mutable memo objects only, not int')]");
        }
        const testing::ApiMutexHold api;
        s_workspace->close(false);
        // Drops the static reference, which would otherwise keep the workspace alive beyond the
        // test.
        s_workspace.reset();
    }

    // The owner of an atomic section deletes inside it; another thread's delete waits until the
    // section ends. A call without its one argument is refused.
    TEST_F(PyAPITest, DeleteWaitsForAnotherThreadsAtomicSection)
    {
        const testing::ApiMutexReleased released;
        const std::shared_ptr<Workspace> workspace = makeWorkspace();
        {
            const testing::ApiMutexHold api;
            workspace->open("a", AccessType::READ_WRITE);
        }
        // Declared outside the GIL block because the section stays open after it, until this same
        // thread approves it.
        std::unique_ptr<AtomicContext> context;
        {
            const GIL_Lock gil;
            const shared_py_object none(PyTuple_New(0));
            const test::PyError refused = [&] {
                EXPECT_FALSE(test::callModuleFunction("delete", none.get()));
                return test::takePyError();
            }();
            EXPECT_EQ(refused.m_type, PyExc_TypeError);
            EXPECT_EQ(refused.m_text, "Invalid argument type");
            context = beginAtomic(workspace);
            // The section is already open here, so this shows that its owner is not held up by the
            // guard.
            expectDeleteReachesItsBody();
        }
        std::atomic<bool> ended = false;
        std::promise<void> asked;
        std::thread other([&] {
            const GIL_Lock gil;
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::OwnerRelation::OTHER_THREAD);
            // Signalled just before the delete, so the main thread goes on to end the section only
            // once this thread is about to call.
            asked.set_value();
            expectDeleteReachesItsBody();
            EXPECT_TRUE(ended.load()) << "deleted inside another thread's section";
        });
        // Waits without the GIL, which the other thread needs before it can signal.
        asked.get_future().wait();
        {
            const testing::ApiMutexHold api;
            // The other thread's waiting delete must have given up the GIL, or this line would
            // block and the section could never end.
            const GIL_Lock gil;
            // Set before the approval: the other thread may go on as soon as the section ends, and
            // must then already read true.
            ended = true;
            context->approve();
        }
        // Joined after the API mutex and the GIL are released, since the other thread still needs
        // the GIL to finish its delete.
        other.join();
        const testing::ApiMutexHold api;
        workspace->close(false);
    }

}
