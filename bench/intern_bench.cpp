// intern_hash of a pending immutable object of 10 fields (nine ints, one short str) beside
// Python's hash() of the equivalent tuple (PyObject_Hash, the tuple made once). Each iteration
// hashes HASHES times on both sides; the interpreter runs in this thread, holding its lock.
// Counters: "ns_per_op" (intern_hash), "py_hash_ns_per_op" and "vs_py_hash".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/InternContent.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"
#include "object_model/object/MemoStandIns.hpp"

namespace
{

    // Both loops run this many times and compare gets the same number, so the three must change
    // together for the times to stay per hash.
    constexpr std::size_t HASHES = 1000;

    void BM_InternHash(benchmark::State &state)
    {
        using hvk::object_model::StorageClass;
        using hvk::python::shared_py_object;
        // Locals are destroyed in reverse order, so the lock is released before the prefix goes;
        // the inner block drops the Python objects while both still stand.
        hvk::bench::ClassPrefix prefix;
        hvk::python::GIL_Lock gil;
        hvk::test::MemberTestToolkit::registerTypes();
        {
            const hvk::object_model::test::MemoStandIns stand_ins;
            const hvk::object_model::TypeObjectSharedPtr type = hvk::bench::ClassPrefix::makeType("Interned");
            const std::shared_ptr<hvk::object_model::Class> cls = prefix.makeClass(type.get());
            // The memo is never passed to postInit here, so the loop hashes the values held in its
            // initializer.
            const shared_py_object memo = hvk::object_model::test::MemoStandIns::pending(cls);
            hvk::object_model::ImmutableObjectInitializer &initializer = hvk::object_model::getInitializer(memo.get());
            const std::int64_t values[] = {0, 1, 127, 128, 5000, 70000, -1, 4294967296, 123456789};
            // The new tuple's slots are null until set, so all ten must be filled before
            // PyObject_Hash walks them.
            const shared_py_object tuple(PyTuple_New(10));
            for (std::uint32_t i = 0; i < 9; ++i) {
                // The cast keeps the two's complement bits: -1 goes in as 18446744073709551615.
                initializer.set({i, 0}, StorageClass::INT64, static_cast<std::uint64_t>(values[i]), 0);
                // PyTuple_SET_ITEM steals the reference, so the new int needs no release here.
                PyTuple_SET_ITEM(tuple.get(), i, PyLong_FromLongLong(values[i]));
            }
            const shared_py_object name(PyUnicode_FromString("interned"));
            initializer.setObject({9, 0}, StorageClass::STRING_REF, 0, name, 0);
            // The tuple takes over the reference released by the temporary copy, while name keeps
            // its own.
            PyTuple_SET_ITEM(tuple.get(), 9, shared_py_object(name).release());
            const hvk::swine_ptr<hvk::Fixture> &fixture = prefix.m_fixture;
            hvk::bench::compare(
                state, "py_hash", HASHES,
                [&] {
                    for (std::size_t i = 0; i < HASHES; ++i) {
                        benchmark::DoNotOptimize(hvk::object_model::intern_hash(fixture, initializer));
                    }
                },
                [&] {
                    // CPython keeps a str's hash in the str object, so after the first pass the
                    // tenth element's hash is only read back.
                    for (std::size_t i = 0; i < HASHES; ++i) {
                        benchmark::DoNotOptimize(PyObject_Hash(tuple.get()));
                    }
                });
        }
    }
    BENCHMARK(BM_InternHash)->Iterations(2000)->UseManualTime();

}
