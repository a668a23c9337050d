// Lookups in embedded layouts read in place: contains over an o_set of 1000 ints beside
// std::unordered_set<int64_t>::find, and get over an o_dict of 1000 short str keys beside
// std::unordered_map<std::string_view, int64_t>::find. Each iteration probes every member once
// in a shuffled order; both report ns per lookup ("ns_per_op", "<peer>_ns_per_op") and the ratio.
// And o_py_tuple measure + write of a tuple of 10 ints (argument 0) and of a three-level nest of
// tuples, dicts and sets (argument 1) beside pickle.dumps of the same value, protocol 5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/object/o_set.hpp>

#include "Compare.hpp"

namespace
{

    using hvk::object_model::o_dict;
    using hvk::object_model::o_set;
    using Element = hvk::object_model::o_tuple_item::Element;

    constexpr std::size_t MEMBERS = 1000;

    template <typename T> std::vector<std::size_t> shuffled(std::size_t n, T seed)
    {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
        return order;
    }

    void BM_EmbeddedSetContains(benchmark::State &state)
    {
        std::mt19937_64 rng(3);
        std::vector<std::int64_t> values;
        o_set::ElementSet elements;
        std::unordered_set<std::int64_t> peer;
        while (values.size() < MEMBERS) {
            const auto value = static_cast<std::int64_t>(rng() % 100000);
            if (peer.insert(value).second) {
                values.push_back(value);
                elements.insert(Element::integer(value));
            }
        }
        std::vector<std::uint8_t> bytes(o_set::measure(elements));
        const o_set &set = o_set::__new(bytes.data(), elements);
        const std::vector<std::size_t> order = shuffled(MEMBERS, 7);
        hvk::bench::compare(
            state, "unordered_set", MEMBERS,
            [&] {
                for (const std::size_t i : order) {
                    benchmark::DoNotOptimize(set.contains(Element::integer(values[i])));
                }
            },
            [&] {
                for (const std::size_t i : order) {
                    benchmark::DoNotOptimize(peer.find(values[i]) != peer.end());
                }
            });
    }
    BENCHMARK(BM_EmbeddedSetContains)->Iterations(2000)->UseManualTime();

    void BM_EmbeddedDictGet(benchmark::State &state)
    {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            keys.push_back("key" + std::to_string(i * 37));
        }
        o_dict::ElementMap pairs;
        std::unordered_map<std::string_view, std::int64_t> peer;
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            pairs.emplace(Element::string(keys[i]), Element::integer(static_cast<std::int64_t>(i)));
            peer.emplace(keys[i], static_cast<std::int64_t>(i));
        }
        std::vector<std::uint8_t> bytes(o_dict::measure(pairs));
        const o_dict &dict = o_dict::__new(bytes.data(), pairs);
        const std::vector<std::size_t> order = shuffled(MEMBERS, 11);
        hvk::bench::compare(
            state, "unordered_map", MEMBERS,
            [&] {
                for (const std::size_t i : order) {
                    benchmark::DoNotOptimize(dict.get(Element::string(keys[i])));
                }
            },
            [&] {
                for (const std::size_t i : order) {
                    benchmark::DoNotOptimize(peer.find(keys[i]));
                }
            });
    }
    BENCHMARK(BM_EmbeddedDictGet)->Iterations(2000)->UseManualTime();

    constexpr std::size_t WRITES = 256;

    void BM_EmbeddedPyTupleWrite(benchmark::State &state)
    {
        using hvk::python::shared_py_object;
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        hvk::python::GIL_Lock gil;
        const char *const sources[] = {"(0, 1, 127, 128, 5000, 70000, 2**31, 2**32, -1, 123456789)",
                                       "(1, {'a': (2, 3), 'b': {4, 5}}, (6, {7: 'x', 8: 'y'}, {9, 10}), 'z')"};
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        const shared_py_object value(PyRun_String(sources[state.range(0)], Py_eval_input, globals, globals));
        const shared_py_object pickle(PyImport_ImportModule("pickle"));
        const shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
        const shared_py_object args(Py_BuildValue("(Oi)", value.get(), 5));
        std::vector<std::uint8_t> buffer(hvk::object_model::o_py_tuple::measure(value.get()));
        hvk::bench::compare(
            state, "pickle", WRITES,
            [&] {
                for (std::size_t i = 0; i < WRITES; ++i) {
                    benchmark::DoNotOptimize(hvk::object_model::o_py_tuple::measure(value.get()));
                    hvk::object_model::o_py_tuple::__new(buffer.data(), value.get());
                    benchmark::ClobberMemory();
                }
            },
            [&] {
                for (std::size_t i = 0; i < WRITES; ++i) {
                    const shared_py_object bytes(PyObject_Call(dumps.get(), args.get(), nullptr));
                    benchmark::DoNotOptimize(bytes.get());
                }
            });
    }
    BENCHMARK(BM_EmbeddedPyTupleWrite)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime();

}
