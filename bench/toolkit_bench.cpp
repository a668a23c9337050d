// The toolkit's stored names of callables beside the interpreter's own: getFullyQualifiedName
// of a module-level function and getFunctionFromFullyQualifiedName of the text, against
// pickle.dumps and pickle.loads of the same function (which store and find it by the same name).
// The interpreter runs in this thread, which holds its global lock throughout.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace
{

    using hvk::python::PyToolkit;
    using hvk::python::shared_py_object;

    void startPython()
    {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
    }

    // A function of a module of two parts (os.path.join, stored as posixpath.join).
    shared_py_object function()
    {
        const shared_py_object path(PyImport_ImportModule("os.path"));
        return shared_py_object(PyObject_GetAttrString(path.get(), "join"));
    }

    void BM_QualifiedNameRoundTrip(benchmark::State &state)
    {
        startPython();
        const shared_py_object join = function();
        for (auto _ : state) {
            const std::string name = PyToolkit::getFullyQualifiedName(join.get());
            const shared_py_object found = PyToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size());
            if (found.get() != join.get()) {
                state.SkipWithError("another object");
                break;
            }
        }
    }
    BENCHMARK(BM_QualifiedNameRoundTrip);

    void BM_PickleFunctionRoundTrip(benchmark::State &state)
    {
        startPython();
        const shared_py_object join = function();
        const shared_py_object pickle(PyImport_ImportModule("pickle"));
        const shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
        const shared_py_object loads(PyObject_GetAttrString(pickle.get(), "loads"));
        for (auto _ : state) {
            const shared_py_object bytes(PyObject_CallOneArg(dumps.get(), join.get()));
            const shared_py_object found(bytes ? PyObject_CallOneArg(loads.get(), bytes.get()) : nullptr);
            if (found.get() != join.get()) {
                PyErr_Print();
                state.SkipWithError("another object");
                break;
            }
        }
    }
    BENCHMARK(BM_PickleFunctionRoundTrip);

}
