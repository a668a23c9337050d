// Immutable memo objects, made through the test toolkit's stand-ins (no Python memo type exists
// yet): each side's objects are made OPS times per iteration; the interpreter runs in this
// thread, holding its lock.
// - BM_ImmutableInternHit: a 10-field intern object (nine ints, a short str) that is stored
//   already (members assigned, hash, lookup, comparison, nothing written) beside a Python dict
//   interning cache (the content tuple built, the cache looked up).
// - BM_ImmutableInternMissWrite: the same object with a new content each time, so written, beside
//   the same object of an immutable class that does not intern; both keep their objects until
//   the next, untimed, reset.
// - BM_ImmutableEmbeddedStrRead: reading an embedded str member of a stored object beside
//   PyObject_GetAttr on a plain Python instance.
// Counters: "ns_per_op" and "<peer>_ns_per_op" with "vs_<peer>".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/GC0.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"
#include "object_model/object/MemoStandIns.hpp"

namespace
{

    using hvk::object_model::test::ImmutableTestToolkit;
    using hvk::object_model::test::MemoStandIns;
    using hvk::object_model::test::TestImmutable;
    using hvk::python::shared_py_object;

    constexpr std::size_t OPS = 200;
    constexpr std::uint32_t FIELDS = 10;

    // The prefix, the stand-ins and the classes of the benchmarks.
    struct ImmutableBench
    {
        hvk::bench::ClassPrefix m_prefix;
        hvk::python::GIL_Lock m_gil;
        MemoStandIns m_stand_ins;
        hvk::object_model::TypeObjectSharedPtr m_intern_type = hvk::bench::ClassPrefix::makeType("Word", "{'immutable': True, 'intern': True}");
        hvk::object_model::TypeObjectSharedPtr m_plain_type = hvk::bench::ClassPrefix::makeType("Plain", "{'immutable': True}");
        std::shared_ptr<hvk::object_model::Class> m_intern = m_prefix.makeClass(m_intern_type.get());
        std::shared_ptr<hvk::object_model::Class> m_plain = m_prefix.makeClass(m_plain_type.get());
        std::vector<std::string> m_names;

        ImmutableBench()
        {
            hvk::test::MemberTestToolkit::registerTypes();
            static std::once_flag once;
            std::call_once(once, [] { hvk::GC0::registerSingleType<TestImmutable>(); });
            for (std::uint32_t i = 0; i < FIELDS; ++i) {
                m_names.emplace_back(1, 'f');
                m_names.back() += std::to_string(i);
            }
        }
        ~ImmutableBench()
        {
            m_intern.reset();
            m_plain.reset();
        }

        // The field values: nine ints from first on, then a short str.
        static std::vector<shared_py_object> values(std::int64_t first)
        {
            std::vector<shared_py_object> made;
            for (std::uint32_t i = 0; i + 1 < FIELDS; ++i) {
                made.emplace_back(PyLong_FromLongLong(first + i * 1000));
            }
            made.emplace_back(PyUnicode_FromString("interned"));
            return made;
        }
        // A pending object of the class with the values, materialised: what postInit answered.
        std::optional<hvk::UniqueAddress> create(const std::shared_ptr<hvk::object_model::Class> &cls,
                                                 const std::vector<shared_py_object> &members, shared_py_object &memo)
        {
            memo = MemoStandIns::pending(cls);
            TestImmutable &handle = *MemoStandIns::handleOf(memo.get());
            hvk::FixtureLock lock(m_prefix.m_fixture);
            for (std::uint32_t i = 0; i < FIELDS; ++i) {
                PyObject *value = members[i].get();
                handle.setPreInit(m_names[i], ImmutableTestToolkit::getTypeId(value), value);
            }
            return ImmutableTestToolkit::postInit(lock, memo.get());
        }
    };

    void BM_ImmutableInternHit(benchmark::State &state)
    {
        ImmutableBench bench;
        const std::vector<shared_py_object> members = ImmutableBench::values(7);
        shared_py_object stored;
        bench.create(bench.m_intern, members, stored);
        {
            const hvk::FixtureLock lock(bench.m_prefix.m_fixture);
            MemoStandIns::handleOf(stored.get())->incRef(false);
        }
        const shared_py_object cache(PyDict_New());
        const auto contentTuple = [&] {
            shared_py_object tuple(PyTuple_New(FIELDS));
            for (std::uint32_t i = 0; i < FIELDS; ++i) {
                PyTuple_SET_ITEM(tuple.get(), i, shared_py_object(members[i]).release());
            }
            return tuple;
        };
        PyDict_SetItem(cache.get(), contentTuple().get(), stored.get());
        hvk::bench::compare(
            state, "py_dict_cache", OPS,
            [&] {
                for (std::size_t i = 0; i < OPS; ++i) {
                    shared_py_object memo;
                    if (!bench.create(bench.m_intern, members, memo)) {
                        state.SkipWithError("an equal object was not found");
                        return;
                    }
                }
            },
            [&] {
                for (std::size_t i = 0; i < OPS; ++i) {
                    const shared_py_object key = contentTuple();
                    benchmark::DoNotOptimize(PyDict_GetItemWithError(cache.get(), key.get()));
                }
            });
    }
    BENCHMARK(BM_ImmutableInternHit)->Iterations(50)->UseManualTime();

    void BM_ImmutableInternMissWrite(benchmark::State &state)
    {
        ImmutableBench bench;
        std::vector<std::vector<shared_py_object>> contents;
        for (std::size_t i = 0; i < OPS; ++i) {
            contents.push_back(ImmutableBench::values(static_cast<std::int64_t>(i)));
        }
        std::vector<shared_py_object> interned(OPS);
        std::vector<shared_py_object> plain(OPS);
        std::int64_t round = 0;
        hvk::bench::compare(
            state, "non_intern", OPS,
            [&] {
                // new contents each round; the last round's objects go, untimed
                const hvk::FixtureLock lock(bench.m_prefix.m_fixture);
                interned.assign(OPS, {});
                plain.assign(OPS, {});
                ++round;
                for (std::size_t i = 0; i < OPS; ++i) {
                    contents[i][0] = shared_py_object(PyLong_FromLongLong(round * 1000000 + static_cast<std::int64_t>(i)));
                }
            },
            [&] {
                for (std::size_t i = 0; i < OPS; ++i) {
                    if (bench.create(bench.m_intern, contents[i], interned[i])) {
                        state.SkipWithError("an equal object was found");
                        return;
                    }
                }
            },
            [&] {
                for (std::size_t i = 0; i < OPS; ++i) {
                    bench.create(bench.m_plain, contents[i], plain[i]);
                }
            });
        const hvk::FixtureLock lock(bench.m_prefix.m_fixture);
        interned.clear();
        plain.clear();
    }
    BENCHMARK(BM_ImmutableInternMissWrite)->Iterations(50)->UseManualTime();

    void BM_ImmutableEmbeddedStrRead(benchmark::State &state)
    {
        ImmutableBench bench;
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        const shared_py_object text(PyUnicode_FromString("an embedded string"));
        shared_py_object stored;
        {
            stored = MemoStandIns::pending(bench.m_plain);
            hvk::FixtureLock lock(bench.m_prefix.m_fixture);
            MemoStandIns::handleOf(stored.get())->setPreInit("name", text.get());
            ImmutableTestToolkit::postInit(lock, stored.get());
        }
        TestImmutable &object = *MemoStandIns::handleOf(stored.get());
        const shared_py_object instance(PyRun_String("type('P', (), {})()", Py_eval_input, globals, globals));
        PyObject_SetAttrString(instance.get(), "name", text.get());
        const shared_py_object name(PyUnicode_InternFromString("name"));
        hvk::bench::compare(
            state, "getattr", OPS * 10,
            [&] {
                for (std::size_t i = 0; i < OPS * 10; ++i) {
                    benchmark::DoNotOptimize(object.get("name"));
                }
            },
            [&] {
                for (std::size_t i = 0; i < OPS * 10; ++i) {
                    const shared_py_object value(PyObject_GetAttr(instance.get(), name.get()));
                    benchmark::DoNotOptimize(value.get());
                }
            });
    }
    BENCHMARK(BM_ImmutableEmbeddedStrRead)->Iterations(200)->UseManualTime();

}
