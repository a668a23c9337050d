// Mutable memo objects: create + postInit of an object with 10 int members (a pending handle,
// ten pending sets from Python ints, the record written and registered) beside the bare
// initUnique of an o_object record of the same size, which is what the object layer adds to.
// The member tables run with the tests' language toolkit; one fixture lock is held across each
// pass of 100 objects, and the objects of a pass are dropped outside the figures.
// Member reads and writes of a stored, mapped object of a warm class: tryGet of an int member
// beside PyObject_GetAttr of the same attribute of a plain Python instance, an in-place int
// write (the record already modified in the cycle) beside PyObject_SetAttr, and 200 new members
// set on one stored object (its key-value index through every form) beside std::map inserts.
// Counters: "ns_per_op" (ours), "<peer>_ns_per_op" and "vs_<peer>" (ours / peer).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/MemoHandle.hpp>
#include <object_model/object/Object.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using hvk::FixtureLock;
    using hvk::bench::compare;
    using hvk::object_model::o_object;
    using hvk::object_model::PosVT;
    using hvk::object_model::StorageClass;
    using BenchObject = hvk::object_model::Object<hvk::test::MemberTestToolkit>;

    constexpr std::size_t OBJECTS = 100;
    constexpr std::size_t MEMBERS = 10;

    void BM_ObjectCreatePostInit(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        hvk::test::MemberTestToolkit::registerTypes();
        static std::once_flag once;
        std::call_once(once, [] { hvk::GC0::registerSingleType<BenchObject>(); });
        {
            const hvk::object_model::TypeObjectSharedPtr type = hvk::bench::ClassPrefix::makeType("Point10");
            const std::shared_ptr<hvk::object_model::Class> cls = prefix.makeClass(type.get());
            std::vector<std::string> names;
            std::vector<hvk::python::shared_py_object> values;
            for (std::size_t i = 0; i < MEMBERS; ++i) {
                names.emplace_back(1, 'm');
                names.back() += std::to_string(i);
                values.emplace_back(PyLong_FromLongLong(1000 + static_cast<long long>(i)));
            }
            // The same record written bare: 10 INT64 slots from index 0.
            PosVT::Data data(MEMBERS);
            for (std::size_t i = 0; i < MEMBERS; ++i) {
                data.m_types[i] = StorageClass::INT64;
                data.m_values[i] = 1000 + i;
            }
            std::vector<std::unique_ptr<BenchObject>> objects;
            std::vector<hvk::object_model::MemoHandle<o_object>> records;
            objects.reserve(OBJECTS);
            records.reserve(OBJECTS);
            {
                // the class takes its members once, as a warm class has them
                const FixtureLock lock(prefix.m_fixture);
                BenchObject first(cls);
                for (std::size_t i = 0; i < MEMBERS; ++i) {
                    first.setPreInit(names[i], values[i].get());
                }
            }
            auto reset = [&] {
                const FixtureLock lock(prefix.m_fixture);
                objects.clear();
                for (auto &record : records) {
                    record.destroy();
                }
                records.clear();
            };
            auto ours = [&] {
                FixtureLock lock(prefix.m_fixture);
                for (std::size_t n = 0; n < OBJECTS; ++n) {
                    auto object = std::make_unique<BenchObject>(cls);
                    for (std::size_t i = 0; i < MEMBERS; ++i) {
                        object->setPreInit(names[i], values[i].get());
                    }
                    object->postInit(lock);
                    objects.push_back(std::move(object));
                }
            };
            auto init_unique = [&] {
                const FixtureLock lock(prefix.m_fixture);
                for (std::size_t n = 0; n < OBJECTS; ++n) {
                    records.emplace_back();
                    records.back().initUnique(*prefix.m_fixture, cls->getClassRef(), o_object::RefCounts{},
                                              std::uint8_t(1), data, std::uint32_t(0), nullptr, nullptr);
                }
            };
            compare(state, "init_unique", OBJECTS, reset, ours, init_unique);
            reset();
        }
    }
    BENCHMARK(BM_ObjectCreatePostInit)->Iterations(500)->UseManualTime();

    constexpr std::size_t ACCESSES = 1000;
    constexpr std::size_t NEW_MEMBERS = 200;

    // A prefix with one stored object of a warm class whose members m0 .. m9 are ints, and a
    // plain Python instance with the same attributes.
    struct StoredPoint
    {
        hvk::bench::ClassPrefix prefix;
        std::shared_ptr<hvk::object_model::Class> cls;
        std::unique_ptr<BenchObject> object;
        hvk::python::shared_py_object instance;
        hvk::python::shared_py_object name;

        StoredPoint()
        {
            hvk::test::MemberTestToolkit::registerTypes();
            static std::once_flag once;
            std::call_once(once, [] { hvk::GC0::registerSingleType<BenchObject>(); });
            const hvk::object_model::TypeObjectSharedPtr type = hvk::bench::ClassPrefix::makeType("Stored10");
            cls = prefix.makeClass(type.get());
            FixtureLock lock(prefix.m_fixture);
            object = std::make_unique<BenchObject>(cls);
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            hvk::python::shared_py_object done(PyRun_String("class PlainPoint:\n    pass\nplain_point = PlainPoint()\n",
                                                            Py_file_input, globals, globals));
            instance = hvk::python::shared_py_object::fromBorrowed(PyDict_GetItemString(globals, "plain_point"));
            for (std::size_t i = 0; i < MEMBERS; ++i) {
                std::string member(1, 'm');
                member += std::to_string(i);
                const hvk::python::shared_py_object value(PyLong_FromLongLong(1000 + static_cast<long long>(i)));
                object->setPreInit(member, value.get());
                PyObject_SetAttrString(instance.get(), member.c_str(), value.get());
            }
            object->postInit(lock);
            name = hvk::python::shared_py_object(PyUnicode_InternFromString("m3"));
        }
        ~StoredPoint()
        {
            const FixtureLock lock(prefix.m_fixture);
            object->destroy();
            object.reset();
        }
    };

    void BM_ObjectHotRead(benchmark::State &state)
    {
        StoredPoint point;
        std::int64_t sum = 0;
        point.object->tryGet("m3");
        auto ours = [&] {
            for (std::size_t n = 0; n < ACCESSES; ++n) {
                sum += PyLong_AsLongLong(point.object->tryGet("m3").get());
            }
        };
        auto get_attr = [&] {
            for (std::size_t n = 0; n < ACCESSES; ++n) {
                PyObject *value = PyObject_GetAttr(point.instance.get(), point.name.get());
                sum += PyLong_AsLongLong(value);
                Py_DECREF(value);
            }
        };
        compare(state, "get_attr", ACCESSES, ours, get_attr);
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_ObjectHotRead)->Iterations(2000)->UseManualTime();

    void BM_ObjectInPlaceWrite(benchmark::State &state)
    {
        StoredPoint point;
        const hvk::python::shared_py_object values[] = {hvk::python::shared_py_object(PyLong_FromLongLong(5000)),
                                                        hvk::python::shared_py_object(PyLong_FromLongLong(6000))};
        FixtureLock lock(point.prefix.m_fixture);
        // the record is modified in this cycle from here on
        point.object->set(lock, "m3", values[0].get());
        auto ours = [&] {
            for (std::size_t n = 0; n < ACCESSES; ++n) {
                point.object->set(lock, "m3", values[n & 1].get());
            }
        };
        auto set_attr = [&] {
            for (std::size_t n = 0; n < ACCESSES; ++n) {
                PyObject_SetAttr(point.instance.get(), point.name.get(), values[n & 1].get());
            }
        };
        compare(state, "set_attr", ACCESSES, ours, set_attr);
    }
    BENCHMARK(BM_ObjectInPlaceWrite)->Iterations(2000)->UseManualTime();

    void BM_ObjectNewMembers(benchmark::State &state)
    {
        StoredPoint point;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < NEW_MEMBERS; ++i) {
            names.emplace_back(1, 'k');
            names.back() += std::to_string(i);
        }
        const hvk::python::shared_py_object value(PyLong_FromLongLong(7));
        std::unique_ptr<BenchObject> object;
        std::map<std::uint32_t, hvk::object_model::XValue> map;
        // a fresh stored object for each pass; the first pass makes the class know the names
        auto reset = [&] {
            FixtureLock lock(point.prefix.m_fixture);
            if (object) {
                object->destroy();
            }
            object = std::make_unique<BenchObject>(point.cls);
            object->postInit(lock);
            map.clear();
        };
        reset();
        {
            FixtureLock lock(point.prefix.m_fixture);
            for (const std::string &name : names) {
                object->set(lock, name, value.get());
            }
        }
        auto ours = [&] {
            FixtureLock lock(point.prefix.m_fixture);
            for (const std::string &name : names) {
                object->set(lock, name, value.get());
            }
        };
        auto std_map = [&] {
            for (std::uint32_t i = 0; i < NEW_MEMBERS; ++i) {
                map.emplace(i + 11, hvk::object_model::XValue(i + 11, 4, 7));
            }
        };
        compare(state, "std_map", NEW_MEMBERS, reset, ours, std_map);
        const FixtureLock lock(point.prefix.m_fixture);
        object->destroy();
    }
    BENCHMARK(BM_ObjectNewMembers)->Iterations(200)->UseManualTime();

}
