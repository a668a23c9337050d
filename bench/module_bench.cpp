// The extension module's entry frame and type registry, each beside its peer: a no-argument
// function through the whole frame (uncontended API lock, runSafe), made at run time as a module
// function would be, against the interpreter's own time.monotonic_ns, both called from a Python
// loop; lockPyApi and its release against std::mutex lock and unlock, with a second thread
// alive as in a module process; getTypeId of an int, a str and a memo instance against one
// std::unordered_map<PyTypeObject *, std::uint16_t>::find over as many types.
// The interpreter runs in this thread, which holds its global lock throughout.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>

#include "object_model/MemoTypeSupport.hpp"

namespace
{

    using hvk::python::shared_py_object;

    // Calls per run of the Python loop.
    constexpr int CALLS = 1000;

    void startPython()
    {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
    }

    PyObject *entryPoint(PyObject *, PyObject *)
    {
        return hvk::python::runLocked([]() -> PyObject * { Py_RETURN_NONE; });
    }

    PyMethodDef entry_definition = {"entry", entryPoint, METH_NOARGS, nullptr};

    // A Python function that calls its argument CALLS times, ten calls per loop step.
    shared_py_object makeCaller()
    {
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        shared_py_object defined(PyRun_String("def call_many(f):\n"
                                              "    for _ in range(100):\n"
                                              "        f(); f(); f(); f(); f(); f(); f(); f(); f(); f()\n",
                                              Py_file_input, globals, globals));
        return shared_py_object::fromBorrowed(PyDict_GetItemString(globals, "call_many"));
    }

    void callFromPython(benchmark::State &state, PyObject *function)
    {
        const shared_py_object caller = makeCaller();
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            shared_py_object result(PyObject_CallOneArg(caller.get(), function));
            if (!result) {
                PyErr_Print();
                state.SkipWithError("the call failed");
                break;
            }
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        state.counters["ns_per_call"] = elapsed.count() / (double(state.iterations()) * CALLS);
    }

    void BM_FrameCallFromPython(benchmark::State &state)
    {
        startPython();
        const shared_py_object function(PyCFunction_New(&entry_definition, nullptr));
        callFromPython(state, function.get());
    }
    BENCHMARK(BM_FrameCallFromPython);

    void BM_MonotonicNsFromPython(benchmark::State &state)
    {
        startPython();
        const shared_py_object time(PyImport_ImportModule("time"));
        const shared_py_object function(PyObject_GetAttrString(time.get(), "monotonic_ns"));
        callFromPython(state, function.get());
    }
    BENCHMARK(BM_MonotonicNsFromPython);

    // A second thread for the lock benchmarks' lifetime, as the workspace's refresh and
    // autocommit threads are in a module process: in a process that never had one, the C library
    // takes a mutex (but not a try-lock) without an atomic instruction.
    class SecondThread
    {
    public:
        SecondThread()
            : m_thread([this] {
                  std::unique_lock lock(m_mutex);
                  m_stopped.wait(lock, [this] { return m_stop; });
              })
        {
        }
        ~SecondThread()
        {
            {
                std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            m_stopped.notify_one();
            m_thread.join();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_stopped;
        bool m_stop = false;
        std::thread m_thread;
    };

    void BM_LockPyApi(benchmark::State &state)
    {
        startPython();
        const SecondThread second;
        for (auto _ : state) {
            auto lock = hvk::python::PyToolkit::lockPyApi();
            benchmark::DoNotOptimize(lock);
        }
    }
    BENCHMARK(BM_LockPyApi);

    void BM_StdMutexLock(benchmark::State &state)
    {
        const SecondThread second;
        std::mutex mutex;
        for (auto _ : state) {
            std::unique_lock lock(mutex);
            benchmark::DoNotOptimize(lock);
        }
    }
    BENCHMARK(BM_StdMutexLock);

    // An int, a str and an instance of a memo type, looked up in turn.
    struct Values
    {
        static constexpr unsigned c_count = 3;

        Values()
        {
            static const hvk::object_model::TypeObjectSharedPtr memo_type =
                hvk::test::makeMemoType("Spot", "bench_shapes", "{}");
            m_memo = shared_py_object(hvk::python::MemoObjectStub_new(memo_type.get()));
            m_objects[2] = m_memo.get();
        }

        shared_py_object m_int{PyLong_FromLong(12345)};
        shared_py_object m_str{PyUnicode_FromString("halvek")};
        shared_py_object m_memo;
        PyObject *m_objects[c_count] = {m_int.get(), m_str.get(), nullptr};
    };

    void BM_GetTypeId(benchmark::State &state)
    {
        startPython();
        const hvk::python::PyTypeManager &manager = hvk::python::PyToolkit::getTypeManager();
        const Values values;
        unsigned i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(manager.getTypeId(values.m_objects[i++ % Values::c_count]));
        }
    }
    BENCHMARK(BM_GetTypeId);

    void BM_TypeMapFind(benchmark::State &state)
    {
        startPython();
        // as many types as the registry maps: the built-in ones and the module's
        std::unordered_map<PyTypeObject *, std::uint16_t> ids = {
            {&PyLong_Type, 1},   {&PyFloat_Type, 2},  {&PyUnicode_Type, 3}, {&PyList_Type, 4},     {&PyDict_Type, 5},
            {&PySet_Type, 6},    {&PyTuple_Type, 12}, {&PyBytes_Type, 15},  {&PyBool_Type, 17},    {&PyType_Type, 19},
            {&PyModule_Type, 19}, {&PyFunction_Type, 19},
        };
        std::uint16_t id = 100;
        for (PyTypeObject *type : hvk::python::staticTypes()) {
            ids.emplace(type, id++);
        }
        const Values values;
        ids.emplace(Py_TYPE(values.m_memo.get()), 100);
        unsigned i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(ids.find(Py_TYPE(values.m_objects[i++ % Values::c_count])));
        }
    }
    BENCHMARK(BM_TypeMapFind);

}
