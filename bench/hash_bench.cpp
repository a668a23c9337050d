// The stable hash of values beside the interpreter's own hash of the same values: a short str,
// a tuple of three ints and a date, 1000 values a pass. "Fresh" hashes each value once right
// after it is made, as a key is hashed when it comes in (the interpreter caches the hash of a
// str and of a date in the object, so its first hash is the one it computes); "Again" hashes
// the same values over and over, where the interpreter answers a str and a date from that cache.
// The interpreter runs in this thread, which holds its global lock throughout.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include <bindings/python/PyHash.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>

#include "Compare.hpp"

namespace
{

    using hvk::python::shared_py_object;

    constexpr int VALUES = 1000;

    void startPython()
    {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        hvk::python::PyToolkit::getTypeManager();
    }

    // New values of a kind: "key<i>", (i, i + 1, i + 2), a date that moves with i.
    std::vector<shared_py_object> makeValues(int kind)
    {
        const shared_py_object datetime(PyImport_ImportModule("datetime"));
        const shared_py_object date(PyObject_GetAttrString(datetime.get(), "date"));
        std::vector<shared_py_object> values;
        values.reserve(VALUES);
        for (int i = 0; i < VALUES; ++i) {
            switch (kind) {
                case 0:
                    values.emplace_back(PyUnicode_FromFormat("key%d", i));
                    break;
                case 1:
                    values.emplace_back(Py_BuildValue("(iii)", i, i + 1, i + 2));
                    break;
                default:
                    values.emplace_back(PyObject_CallFunction(date.get(), "iii", 1900 + i % 200, 1 + i % 12, 1 + i % 28));
                    break;
            }
        }
        return values;
    }

    void hashOurs(const std::vector<shared_py_object> &values)
    {
        for (const shared_py_object &value : values) {
            benchmark::DoNotOptimize(hvk::python::getPyHash({}, value.get()));
        }
    }

    void hashTheirs(const std::vector<shared_py_object> &values)
    {
        for (const shared_py_object &value : values) {
            benchmark::DoNotOptimize(PyObject_Hash(value.get()));
        }
    }

    void BM_HashFresh(benchmark::State &state)
    {
        startPython();
        const int kind = static_cast<int>(state.range(0));
        std::vector<shared_py_object> values;
        // ours first: it leaves no cache behind for the interpreter's hash
        hvk::bench::compare(
            state, "python", VALUES, [&] { values = makeValues(kind); }, [&] { hashOurs(values); },
            [&] { hashTheirs(values); });
    }
    BENCHMARK(BM_HashFresh)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"kind"})->Iterations(2000)->UseManualTime();

    void BM_HashAgain(benchmark::State &state)
    {
        startPython();
        const std::vector<shared_py_object> values = makeValues(static_cast<int>(state.range(0)));
        hashTheirs(values);
        hvk::bench::compare(state, "python", VALUES, [&] { hashOurs(values); }, [&] { hashTheirs(values); });
    }
    BENCHMARK(BM_HashAgain)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"kind"})->Iterations(2000)->UseManualTime();

}
