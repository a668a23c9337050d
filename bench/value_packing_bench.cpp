// The stored words of a Decimal and of an aware datetime, packed and unpacked again, each beside
// pickle.dumps + pickle.loads of the same value: the other way Python turns such a value into
// bytes and back.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>

namespace
{

    using hvk::python::shared_py_object;

    // The interpreter, started by the first benchmark that needs it, runs in this thread.
    void startPython()
    {
        // Only the first benchmark to run starts the interpreter; later ones find it running and
        // reuse it.
        if (!Py_IsInitialized()) {
            // The 0 keeps Python from installing its signal handlers, so an interrupt still ends
            // the process in the default way.
            Py_InitializeEx(0);
        }
    }

    // A value made by a Python expression.
    shared_py_object evaluate(const char *expression)
    {
        // Both calls return borrowed references, so neither the module nor its dict is released
        // here.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        shared_py_object value(PyRun_String(expression, Py_eval_input, globals, globals));
        if (!value) {
            PyErr_Print();
        }
        return value;
    }

    // Both texts are single expressions, because Py_eval_input accepts no import statement; hence
    // __import__ here and, below, a lambda that binds the module to d to use it three times.
    constexpr const char *DECIMAL = "__import__('decimal').Decimal('-12345.6789')";
    constexpr const char *AWARE_DATETIME =
        "(lambda d: d.datetime(2024, 2, 29, 13, 45, 30, 250000, d.timezone(d.timedelta(hours=2))))"
        "(__import__('datetime'))";

    // The two conversions are template arguments, so each instantiation names its functions at
    // compile time and the loop times no call through a runtime pointer.
    template <std::uint64_t (*pack)(PyObject *), PyObject *(*unpack)(std::uint64_t)>
    void packRoundTrip(benchmark::State &state, const char *expression)
    {
        startPython();
        // Taken after startPython, since the lock needs a running interpreter, and held to the end
        // because every later step touches Python objects.
        const hvk::python::GIL_Lock gil;
        const shared_py_object value = evaluate(expression);
        for (auto _ : state) {
            // The rebuilt object dies at the end of each pass, so its release is timed along with
            // both conversions.
            const shared_py_object back(unpack(pack(value.get())));
            benchmark::DoNotOptimize(back.get());
        }
        const shared_py_object equal(PyObject_RichCompare(evaluate(expression).get(), value.get(), Py_EQ));
        if (equal.get() != Py_True) {
            state.SkipWithError("the value read back differs");
        }
    }

    void pickleRoundTrip(benchmark::State &state, const char *expression)
    {
        startPython();
        const hvk::python::GIL_Lock gil;
        const shared_py_object value = evaluate(expression);
        // The module and its two functions are looked up before the loop, which leaves only the
        // calls themselves to be timed.
        const shared_py_object pickle(PyImport_ImportModule("pickle"));
        const shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
        const shared_py_object loads(PyObject_GetAttrString(pickle.get(), "loads"));
        for (auto _ : state) {
            // No protocol is passed, so pickle's default one is measured.
            const shared_py_object bytes(PyObject_CallOneArg(dumps.get(), value.get()));
            const shared_py_object back(PyObject_CallOneArg(loads.get(), bytes.get()));
            benchmark::DoNotOptimize(back.get());
        }
    }

    void BM_DecimalPackRoundTrip(benchmark::State &state)
    {
        packRoundTrip<hvk::python::pyDecimalToUint64, hvk::python::uint64ToPyDecimal>(state, DECIMAL);
    }

    void BM_DecimalPickleRoundTrip(benchmark::State &state) { pickleRoundTrip(state, DECIMAL); }

    void BM_AwareDatetimePackRoundTrip(benchmark::State &state)
    {
        packRoundTrip<hvk::python::pyDateTimeWithTzToUint64, hvk::python::uint64ToPyDatetimeWithTZ>(state,
                                                                                                   AWARE_DATETIME);
    }

    void BM_AwareDatetimePickleRoundTrip(benchmark::State &state) { pickleRoundTrip(state, AWARE_DATETIME); }

}

BENCHMARK(BM_DecimalPackRoundTrip);
BENCHMARK(BM_DecimalPickleRoundTrip);
BENCHMARK(BM_AwareDatetimePackRoundTrip);
BENCHMARK(BM_AwareDatetimePickleRoundTrip);
