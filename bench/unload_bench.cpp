// Unloading stored memo objects through the language cache, with the embedded interpreter: a
// cache hit (unloadObject of a cached object) over 10^4 objects beside PyDict_GetItem on a dict
// of 10^4 int keys (the reference taken and dropped on both sides), and a miss of a stored
// object of 5 int members (the record opened, the Python object allocated and cached; the
// members not read) beside pickle.loads of an equal plain object. Each iteration reads every
// object once; both report ns per read ("ns_per_op", "<peer>_ns_per_op") and the ratio.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <workspace/GC0.hpp>
#include <workspace/LangCacheView.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using hvk::Address;
    using hvk::python::PyToolkit;
    using hvk::python::shared_py_object;

    constexpr std::size_t OBJECTS = 10000;

    // OBJECTS stored objects of a memo type, each with five int members, kept by an object
    // reference; their addresses.
    class StoredObjects : public hvk::bench::ClassPrefix
    {
    public:
        // the records are written through the tests' toolkit: the layout is the same
        using Writer = hvk::object_model::Object<hvk::test::MemberTestToolkit>;

        StoredObjects() : m_factory(factory())
        {
            static std::once_flag once;
            std::call_once(once, [] {
                hvk::test::MemberTestToolkit::registerTypes();
                hvk::GC0::registerSingleType<Writer>();
            });
            m_type = makeType("Point5");
            const std::shared_ptr<hvk::object_model::Class> cls = makeClass(m_type.get());
            const char *names[] = {"a", "b", "c", "d", "e"};
            for (std::size_t i = 0; i < OBJECTS; ++i) {
                Writer pending(cls);
                hvk::FixtureLock lock(m_fixture);
                for (long k = 0; k < 5; ++k) {
                    const shared_py_object value(PyLong_FromLong(static_cast<long>(i) * 5 + k));
                    pending.setPreInit(names[k], value.get());
                }
                pending.postInit(lock);
                pending.incRef(false);
                m_addresses.push_back(pending.getAddress());
            }
        }
        ~StoredObjects() { m_fixture->getLangCacheView().clear(false, false); }

        shared_py_object unload(Address address) const
        {
            return PyToolkit::unloadObject(m_fixture, address, m_factory, nullptr, 0, {});
        }

        const hvk::object_model::ClassFactory &m_factory;
        hvk::object_model::TypeObjectSharedPtr m_type;
        std::vector<Address> m_addresses;
    };

    void BM_UnloadCacheHit(benchmark::State &state)
    {
        StoredObjects stored;
        // held, so that the cache keeps every one of them
        std::vector<shared_py_object> held;
        for (const Address address : stored.m_addresses) {
            held.push_back(stored.unload(address));
        }
        const shared_py_object dict(PyDict_New());
        std::vector<shared_py_object> keys;
        for (std::size_t i = 0; i < OBJECTS; ++i) {
            keys.emplace_back(PyLong_FromSize_t(i));
            PyDict_SetItem(dict.get(), keys.back().get(), held[i].get());
        }
        hvk::bench::compare(
            state, "PyDict_GetItem", OBJECTS,
            [&] {
                for (const Address address : stored.m_addresses) {
                    benchmark::DoNotOptimize(stored.unload(address).get());
                }
            },
            [&] {
                for (const shared_py_object &key : keys) {
                    PyObject *value = PyDict_GetItem(dict.get(), key.get());
                    Py_INCREF(value);
                    benchmark::DoNotOptimize(value);
                    Py_DECREF(value);
                }
            });
        held.clear();
    }
    BENCHMARK(BM_UnloadCacheHit)->Iterations(50)->UseManualTime();

    void BM_UnloadMiss(benchmark::State &state)
    {
        StoredObjects stored;
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        const shared_py_object pickled(PyRun_String("__import__('pickle').dumps(__import__('types').SimpleNamespace("
                                                    "a=1, b=2, c=3, d=4, e=5))",
                                                    Py_eval_input, globals, globals));
        const shared_py_object loads(PyRun_String("__import__('pickle').loads", Py_eval_input, globals, globals));
        // both sides keep what they made, let go of untimed
        std::vector<shared_py_object> made;
        std::vector<shared_py_object> loaded;
        made.reserve(OBJECTS);
        loaded.reserve(OBJECTS);
        hvk::bench::compare(
            state, "pickle", OBJECTS,
            [&] {
                made.clear();
                loaded.clear();
                stored.m_fixture->getLangCacheView().clear(false, false);
            },
            [&] {
                for (const Address address : stored.m_addresses) {
                    made.push_back(stored.unload(address));
                }
            },
            [&] {
                for (std::size_t i = 0; i < OBJECTS; ++i) {
                    loaded.emplace_back(PyObject_CallOneArg(loads.get(), pickled.get()));
                }
            });
        made.clear();
        loaded.clear();
    }
    BENCHMARK(BM_UnloadMiss)->Iterations(20)->UseManualTime();

}
