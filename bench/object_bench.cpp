// Mutable memo objects: create + postInit of an object with 10 int members (a pending handle,
// ten pending sets from Python ints, the record written and registered) beside the bare
// initUnique of an o_object record of the same size, which is what the object layer adds to.
// The member tables run with the tests' language toolkit; one fixture lock is held across each
// pass of 100 objects, and the objects of a pass are dropped outside the figures.
// Counters: "ns_per_op" (ours), "<peer>_ns_per_op" and "vs_<peer>" (ours / peer).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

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

}
