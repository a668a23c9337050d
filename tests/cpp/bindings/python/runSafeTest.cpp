#include "bindings/python/EmbeddedPython.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>

#include "bindings/python/FrameSupport.hpp"
#include "support/ApiMutex.hpp"

namespace hvk::python
{

    namespace
    {
        using test::EntryBody;
        using test::PyError;

        // Calls fn on a thread of its own that holds the global lock (the test's main thread
        // lets go of the API mutex meanwhile, so that the call's own hold is taken and
        // released); false when that thread still held the API mutex afterwards.
        bool onPythonThread(const std::function<void()> &fn)
        {
            testing::ApiMutexReleased released;
            bool still_held = true;
            std::thread([&] {
                GIL_Lock gil;
                fn();
                still_held = PyToolkit::m_api_mutex.heldByThisThread();
            }).join();
            return !still_held;
        }

        // Calls the entry point over body with no arguments; the error it raised.
        PyError callEntry(EntryBody body)
        {
            PyError error;
            const bool released = onPythonThread([&] {
                shared_py_object function = test::makeEntryPoint(body);
                shared_py_object result(PyObject_CallNoArgs(function.get()));
                error = test::takePyError();
                if (result) {
                    error.m_text = "returned a result";
                }
            });
            EXPECT_TRUE(released) << "the entry point kept the API mutex";
            return error;
        }

        PyObject *moduleError(PyObject *(PyTypeManager::*get)() const noexcept)
        {
            return (PyToolkit::getTypeManager().*get)();
        }
    }

    using RunSafeTest = test::EmbeddedPythonTest;

    namespace
    {
        // A kind of exception a body throws, and the Python error it becomes.
        struct MappingCase
        {
            const char *name;
            std::function<void()> thrower;
            PyObject *type;
            const char *text;
            // the text is the exception's log text, which holds the description
            bool log_text;
        };

        std::vector<MappingCase> mappingCases()
        {
            // the manager's exception types exist before any case needs them
            GIL_Lock gil;
            PyObject *reference_error = moduleError(&PyTypeManager::getReferenceError);
            PyObject *class_not_found_error = moduleError(&PyTypeManager::getClassNotFoundError);
            return {
                {"permission", [] { throw PermissionException("field is masked"); }, PyExc_PermissionError,
                 "field is masked", false},
                {"bad address", [] { THROWF(BadAddressException) << "address 64 is invalid"; }, reference_error,
                 "address 64 is invalid", true},
                {"class not found", [] { THROWF(ClassNotFoundException) << "no class Point"; }, class_not_found_error,
                 "no class Point", true},
                {"index", [] { THROWF(IndexException) << "item 7 of 3"; }, PyExc_IndexError, "item 7 of 3", true},
                {"input", [] { THROWF(InputException) << "Type unsupported"; }, PyExc_RuntimeError,
                 "Type unsupported", false},
                {"internal", [] { THROWF(InternalException) << "state lost"; }, PyExc_RuntimeError, "state lost",
                 false},
                // only the builder's closing line break goes
                {"lines", [] { THROWF(InputException) << "first\nsecond\n"; }, PyExc_RuntimeError, "first\nsecond\n",
                 false},
                {"no line break",
                 [] {
                     InputException e;
                     e.setDesc("bare");
                     throw e;
                 },
                 PyExc_RuntimeError, "bare", false},
                {"standard", [] { throw std::out_of_range("vector index"); }, PyExc_RuntimeError, "vector index", false},
                {"other", [] { throw 42; }, PyExc_RuntimeError, "Unknown exception", false},
            };
        }

        void expectMapped(const PyError &error, const MappingCase &c)
        {
            EXPECT_EQ(error.m_type, c.type);
            if (!c.log_text) {
                EXPECT_EQ(error.m_text, c.text);
                return;
            }
            EXPECT_EQ(error.m_text.rfind("Exception ", 0), 0u) << error.m_text;
            for (const char *piece : {" thrown in function ", "runSafeTest", ", line "}) {
                EXPECT_NE(error.m_text.find(piece), std::string::npos) << piece << " in " << error.m_text;
            }
            EXPECT_NE(error.m_text.find(std::string(": ") + c.text + "\n"), std::string::npos) << error.m_text;
        }

        // What the slots of ThrowingType run.
        std::function<void()> slot_body;

        Py_ssize_t throwingLength(PyObject *)
        {
            return runLocked<-1>([]() -> Py_ssize_t {
                slot_body();
                return 0;
            });
        }

        PyObject *throwingRepr(PyObject *)
        {
            return runLocked([]() -> PyObject * {
                slot_body();
                return PyUnicode_FromString("unreached");
            });
        }

        PySequenceMethods throwing_sequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = throwingLength;
            return methods;
        }();

        // A type whose length and repr slots run slot_body through the frame, as the
        // collection types' slots do.
        PyTypeObject throwing_type = [] {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "halvek.Throwing";
            type.tp_basicsize = sizeof(PyObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_new = PyType_GenericNew;
            type.tp_repr = throwingRepr;
            type.tp_as_sequence = &throwing_sequence;
            return type;
        }();
    }

    TEST_F(RunSafeTest, EachExceptionKindRaisesItsPythonError)
    {
        for (const MappingCase &c : mappingCases()) {
            SCOPED_TRACE(c.name);
            expectMapped(callEntry([&](PyObject *) -> PyObject * {
                             c.thrower();
                             Py_RETURN_NONE;
                         }),
                         c);
        }
    }

    // Slots returning a length and an object map what they throw as the functions do, and
    // release the API mutex.
    TEST_F(RunSafeTest, SlotsRaiseTheMappedErrorOfWhatTheyThrow)
    {
        {
            GIL_Lock gil;
            ASSERT_EQ(PyType_Ready(&throwing_type), 0);
        }
        for (const MappingCase &c : mappingCases()) {
            SCOPED_TRACE(c.name);
            slot_body = c.thrower;
            PyError length_error;
            PyError repr_error;
            Py_ssize_t length = 0;
            bool repr_failed = false;
            const bool released = onPythonThread([&] {
                shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&throwing_type)));
                ASSERT_TRUE(object);
                length = PyObject_Length(object.get());
                length_error = test::takePyError();
                repr_failed = !shared_py_object(PyObject_Repr(object.get()));
                repr_error = test::takePyError();
            });
            EXPECT_TRUE(released) << "a slot kept the API mutex";
            EXPECT_EQ(length, -1);
            expectMapped(length_error, c);
            EXPECT_TRUE(repr_failed);
            expectMapped(repr_error, c);
        }
        slot_body = nullptr;
    }

    // A Python error the body left pending wins over its result, which is dropped; what the body
    // threw wins over a pending error. Either way exactly one exception is raised, never the
    // interpreter's SystemError for a function that returned a result with an error set.
    TEST_F(RunSafeTest, OneExceptionWhenTheBodyLeftAnErrorPending)
    {
        PyObject *result_object = nullptr;
        {
            GIL_Lock gil;
            result_object = PyList_New(0);
        }
        struct Case
        {
            const char *name;
            bool throws;
            PyObject *type;
            const char *text;
        };
        for (const Case &c : {Case{"returns", false, PyExc_TypeError, "bad argument"},
                              Case{"throws", true, PyExc_RuntimeError, "wrong value"}}) {
            SCOPED_TRACE(c.name);
            const PyError error = callEntry([&](PyObject *) -> PyObject * {
                PyErr_SetString(PyExc_TypeError, "bad argument");
                if (c.throws) {
                    THROWF(InputException) << "wrong value";
                }
                Py_INCREF(result_object);
                return result_object;
            });
            EXPECT_EQ(error.m_type, c.type);
            EXPECT_EQ(error.m_text, c.text);
        }
        GIL_Lock gil;
        EXPECT_EQ(Py_REFCNT(result_object), 1) << "the result given up for the error was not dropped";
        Py_DECREF(result_object);
    }

    TEST_F(RunSafeTest, IntegerBodiesFailWithTheirErrorValue)
    {
        GIL_Lock gil;
        EXPECT_EQ(runSafe<-1>([] { return 3; }), 3);
        EXPECT_EQ(runSafe<-1>([]() -> int { THROWF_COLD(InputException, "no length"); }), -1);
        EXPECT_EQ(test::takePyError().m_text, "no length");
        EXPECT_EQ(runSafe<-1>([]() -> Py_ssize_t {
                      PyErr_SetString(PyExc_KeyError, "k");
                      return 0;
                  }),
                  -1);
        EXPECT_EQ(test::takePyError().m_type, PyExc_KeyError);
    }

    // A module function called back from user code inside another one passes without taking or
    // releasing anything: the outer call still holds the mutex after the inner one returned.
    TEST_F(RunSafeTest, NestedEntryRunsUnderTheOuterHold)
    {
        bool inner_nested = false;
        bool held_after_inner = false;
        EntryBody inner = [&](PyObject *) -> PyObject * {
            inner_nested = PyToolkit::m_api_mutex.heldByThisThread() && !PyToolkit::lockPyApi().owns_lock();
            Py_RETURN_NONE;
        };
        EntryBody outer = [&](PyObject *args) -> PyObject * {
            PyObject *result = PyObject_CallObject(PyTuple_GET_ITEM(args, 0), nullptr);
            held_after_inner = PyToolkit::m_api_mutex.heldByThisThread();
            return result;
        };
        PyError error;
        const bool released = onPythonThread([&] {
            shared_py_object inner_function = test::makeEntryPoint(inner);
            shared_py_object outer_function = test::makeEntryPoint(outer);
            // the callback is user code: a Python lambda that calls the inner function
            shared_py_object globals(PyDict_New());
            PyDict_SetItemString(globals.get(), "inner", inner_function.get());
            shared_py_object callback(PyRun_String("lambda: inner()", Py_eval_input, globals.get(), globals.get()));
            shared_py_object result(PyObject_CallOneArg(outer_function.get(), callback.get()));
            error = test::takePyError();
        });
        EXPECT_EQ(error.m_type, nullptr) << error.m_text;
        EXPECT_TRUE(inner_nested);
        EXPECT_TRUE(held_after_inner);
        EXPECT_TRUE(released);
    }

    namespace
    {
        std::atomic<long> ticks = 0;

        PyObject *tick(PyObject *, PyObject *)
        {
            ticks.fetch_add(1, std::memory_order_relaxed);
            Py_RETURN_NONE;
        }

        PyMethodDef tick_definition = {"tick", tick, METH_NOARGS, nullptr};
    }

    // While a workspace thread holds the API mutex, a Python thread's entry waits for it with the
    // global lock let go: a pure-Python thread keeps running meanwhile.
    TEST_F(RunSafeTest, EntryWaitsForTheApiMutexWithTheGlobalLockReleased)
    {
        testing::ApiMutexReleased released;
        {
            GIL_Lock gil;
            PyObject *tick_function = PyCFunction_New(&tick_definition, nullptr);
            PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "tick", tick_function);
            Py_DECREF(tick_function);
        }
        ASSERT_TRUE(runPython("import threading\n"
                              "counting = True\n"
                              "def count():\n"
                              "    while counting:\n"
                              "        tick()\n"
                              "counter = threading.Thread(target=count)\n"
                              "counter.start()\n"));
        std::atomic<bool> holder_has_it = false;
        std::atomic<bool> let_go = false;
        std::thread holder([&] {
            auto lock = PyToolkit::lockApi();
            holder_has_it = true;
            while (!let_go) {
                std::this_thread::yield();
            }
        });
        while (!holder_has_it) {
            std::this_thread::yield();
        }
        std::atomic<bool> caller_waits = false;
        std::atomic<bool> entered = false;
        std::thread caller([&] {
            GIL_Lock gil;
            caller_waits = true;
            runLocked([&] {
                entered = true;
                return 0;
            });
        });
        while (!caller_waits) {
            std::this_thread::yield();
        }
        // from here on the caller holds the global lock unless its wait let it go
        const long before = ticks.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ticks.load() < before + 1000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(ticks.load(), before + 1000) << "the Python thread stood still while the entry waited";
        EXPECT_FALSE(entered);
        let_go = true;
        holder.join();
        caller.join();
        EXPECT_TRUE(entered);
        EXPECT_TRUE(runPython("counting = False\ncounter.join()\n"));
    }

    // Python threads whose entries run a read-modify-write with the global lock let go: only the
    // API mutex keeps them apart, as a sanitizer run checks.
    TEST_F(RunSafeTest, StressEntriesExcludeEachOther)
    {
        testing::ApiMutexReleased released;
        long counter = 0;
        EntryBody body = [&](PyObject *) -> PyObject * {
            {
                WithGIL_Unlocked unlocked;
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
            Py_RETURN_NONE;
        };
        {
            GIL_Lock gil;
            shared_py_object function = test::makeEntryPoint(body);
            PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "entry", function.get());
        }
        ASSERT_TRUE(runPython("import threading\n"
                              "def calls():\n"
                              "    for _ in range(2000):\n"
                              "        entry()\n"
                              "callers = [threading.Thread(target=calls) for _ in range(4)]\n"
                              "for t in callers: t.start()\n"
                              "for t in callers: t.join()\n"
                              "del entry\n"));
        EXPECT_EQ(counter, 4 * 2000);
    }

}
