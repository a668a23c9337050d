// Member values of a real prefix beside their peers: createMember + unloadMember of an int beside
// PyLong_AsLongLong + PyLong_FromLongLong, and of a 20-character str beside a bare o_base_string
// record written and read through v_object plus PyUnicode_FromStringAndSize. The tables run with
// the tests' toolkit (the int and str rows are the language's own conversions). One fixture lock
// is held across each loop, as the object layer holds one across a member write.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include <core/collections/pools/o_base_string.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/value/Member.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using hvk::bindings::TypeId;
    using hvk::object_model::StorageClass;
    using Dispatch = hvk::object_model::MemberDispatch<hvk::test::MemberTestToolkit>;

    // Twenty ASCII characters, so the UTF-8 form is 20 bytes too. Both string benchmarks use this
    // one text and so handle the same payload.
    constexpr const char *TEXT = "twenty characters!!!";

    // Each pass turns the Python int into a stored member value and hands that value straight to
    // unloadMember, which makes a Python object from it again. One pass counts as one item.
    void BM_MemberIntRoundTrip(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            // Well above CPython's cache of small ints (up to 256), so every conversion back has
            // to build a new int object instead of returning a shared one. The source int is made
            // once, outside the timed loop.
            PyObject *number = PyLong_FromLongLong(1234567890123);
            for (auto _ : state) {
                const hvk::object_model::Value value =
                    Dispatch::createMember(prefix.m_fixture, TypeId::INTEGER, StorageClass::INT64, number, {});
                const auto object = Dispatch::unloadMember(prefix.m_fixture, StorageClass::INT64, value, 0, {});
                benchmark::DoNotOptimize(object.get());
            }
            Py_DECREF(number);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_PyLongRoundTrip(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        PyObject *number = PyLong_FromLongLong(1234567890123);
        for (auto _ : state) {
            // 1234567890123 is far below 2^63, so the conversion cannot overflow and the -1 error
            // return needs no check here.
            const long long value = PyLong_AsLongLong(number);
            benchmark::DoNotOptimize(value);
            PyObject *object = PyLong_FromLongLong(value);
            benchmark::DoNotOptimize(object);
            // Dropping the only reference inside the loop puts the int's release into the figure
            // and keeps memory from growing with the iteration count.
            Py_DECREF(object);
        }
        Py_DECREF(number);
        state.SetItemsProcessed(state.iterations());
    }

    void BM_MemberStringRoundTrip(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            PyObject *text = PyUnicode_FromString(TEXT);
            for (auto _ : state) {
                const hvk::object_model::Value value =
                    Dispatch::createMember(prefix.m_fixture, TypeId::STRING, StorageClass::STRING_REF, text, {});
                const auto object = Dispatch::unloadMember(prefix.m_fixture, StorageClass::STRING_REF, value, 0, {});
                benchmark::DoNotOptimize(object.get());
            }
            Py_DECREF(text);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_BaseStringRecordRoundTrip(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        {
            const hvk::FixtureLock lock(prefix.m_fixture);
            const std::string_view text(TEXT);
            for (auto _ : state) {
                // The temporary v_object writes the record and is destroyed at the end of this
                // statement. Only the address outlives it, so the read below has to open the
                // record again from that address, as a reader holding just a stored address would.
                const hvk::Address address =
                    hvk::v_object<hvk::o_base_string<false>>(*prefix.m_fixture, text).getAddress();
                const hvk::v_object<hvk::o_base_string<false>> record(hvk::mptr(*prefix.m_fixture, address));
                // The length comes from the record, so no terminating zero is needed. The bytes
                // are decoded as UTF-8, and these 20 ASCII bytes give a 20-character str.
                PyObject *object = PyUnicode_FromStringAndSize(record->data(), record->size());
                benchmark::DoNotOptimize(object);
                Py_DECREF(object);
            }
        }
        state.SetItemsProcessed(state.iterations());
    }

}

// Benchmarks run in the order they are registered, which puts each member round trip directly
// before its peer in the report.
BENCHMARK(BM_MemberIntRoundTrip);
BENCHMARK(BM_PyLongRoundTrip);
BENCHMARK(BM_MemberStringRoundTrip);
BENCHMARK(BM_BaseStringRecordRoundTrip);
