// Query iterables and their object iterators in a prefix opened with the object model, each beside
// its standard peer: getSize of a query over one posting list of 10^6 objects beside a
// std::vector walk over the same keys, and an ObjectIterator over 10^5 objects cached in the
// prefix's language cache (the test objects of tests/cpp/support/CachedTestObjects.hpp, loaded
// by its loader) beside iterating a Python list of the same objects through the interpreter's
// iterator protocol. Each reports both times per key and ours / peer.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIterator.hpp>
#include <workspace/FixtureLock.hpp>

#include "../tests/cpp/support/CachedTestObjects.hpp"
#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::TagAddress;
    using hvk::UniqueAddress;
    using hvk::object_model::ObjectIterable;
    using Index = hvk::FT_BaseIndex<TagAddress, UniqueAddress>;

    UniqueAddress object(std::uint64_t n) { return UniqueAddress(hvk::Address(64 + 16 * n), std::uint16_t(n % 7 + 1)); }

    // The prefix with one tag filed under the objects 0 to count - 1, one flush.
    struct TaggedPrefix : hvk::bench::ClassPrefix
    {
        explicit TaggedPrefix(std::uint64_t count)
        {
            const hvk::FixtureLock lock(m_fixture);
            m_index.emplace(static_cast<hvk::Memspace &>(*m_fixture), m_fixture->getObjectCache());
            const auto batch = m_index->getBatchOperation();
            for (std::uint64_t n = 0; n < count; ++n) {
                batch->addTag({object(n), nullptr}, TagAddress(1));
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
        }
        ~TaggedPrefix() { m_index.reset(); }

        ObjectIterable query() const
        {
            return ObjectIterable(m_fixture, m_index->makeIterator(TagAddress(1), -1), nullptr, nullptr, {}, {}, false);
        }

        std::optional<Index> m_index;
    };

    void BM_QueryGetSize(benchmark::State &state)
    {
        const std::uint64_t count = 1'000'000;
        TaggedPrefix prefix(count);
        const ObjectIterable query = prefix.query();
        std::vector<UniqueAddress> peer;
        for (std::uint64_t n = 0; n < count; ++n) {
            peer.push_back(object(n));
        }
        std::uint64_t size = 0;
        std::uint64_t sum = 0;
        // the walk reads each key, descending as the query steps (the peer of the leaf-step
        // benchmark)
        hvk::bench::compare(
            state, "vector", count, [&] { size = query.getSize(); },
            [&] {
                for (auto it = peer.rbegin(); it != peer.rend(); ++it) {
                    sum += it->getValue();
                }
                benchmark::DoNotOptimize(sum);
            });
        benchmark::DoNotOptimize(size);
    }
    BENCHMARK(BM_QueryGetSize)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

    void BM_ObjectIteratorCached(benchmark::State &state)
    {
        const std::uint64_t count = 100'000;
        TaggedPrefix prefix(count);
        hvk::python::PyToolkit::setAnyObjectLoader(hvk::test::loadCachedObject);
        {
            const ObjectIterable query = prefix.query();
            // the list holds the objects, so the cache keeps them all
            PyObject *list = PyList_New(0);
            for (std::uint64_t n = count; n-- > 0;) {
                PyObject *cached = hvk::test::cacheTestObject(*prefix.m_fixture, object(n));
                PyList_Append(list, cached);
                Py_DECREF(cached);
            }
            std::uint64_t seen = 0;
            hvk::bench::compare(
                state, "pylist", count,
                [&] {
                    const auto pass = query.iter();
                    while (const auto result = pass->next()) {
                        ++seen;
                    }
                },
                [&] {
                    PyObject *iterator = PyObject_GetIter(list);
                    while (PyObject *item = PyIter_Next(iterator)) {
                        benchmark::DoNotOptimize(item);
                        ++seen;
                        Py_DECREF(item);
                    }
                    Py_DECREF(iterator);
                });
            benchmark::DoNotOptimize(seen);
            Py_DECREF(list);
        }
        hvk::python::PyToolkit::setAnyObjectLoader(nullptr);
    }
    BENCHMARK(BM_ObjectIteratorCached)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}
