// Lookups in embedded layouts read in place: contains over an o_set of 1000 ints beside
// std::unordered_set<int64_t>::find, and get over an o_dict of 1000 short str keys beside
// std::unordered_map<std::string_view, int64_t>::find. Each iteration probes every member once
// in a shuffled order; both report ns per lookup ("ns_per_op", "<peer>_ns_per_op") and the ratio.
// And o_py_tuple measure + write of a tuple of 10 ints (argument 0) and of a three-level nest of
// tuples, dicts and sets (argument 1) beside pickle.dumps of the same value, protocol 5; and
// measure + write of an immutable record (a str, a tuple of 10 ints, a dict of 5 str -> int, a
// set of 5 ints and a nested object of 3 ints) beside pickle.dumps of the equivalent dict.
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
#include <object_model/object/o_immutable_object.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/object/o_set.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"
#include "object_model/object/MemoStandIns.hpp"

namespace
{

    using hvk::object_model::o_dict;
    using hvk::object_model::o_set;
    using Element = hvk::object_model::o_tuple_item::Element;

    // Also the operation count given to compare, so it must equal the number of probes each lambda
    // makes.
    constexpr std::size_t MEMBERS = 1000;

    // Returns the indices 0 to n - 1 in a pseudo-random order. The seed is a constant at both call
    // sites, so repeated runs of one build probe in the same order and their figures stay
    // comparable.
    template <typename T> std::vector<std::size_t> shuffled(std::size_t n, T seed)
    {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
        return order;
    }

    // Fills the set and its peer with the same values, then probes both with the same index order.
    // Each probe finds its value, so only hits are measured.
    void BM_EmbeddedSetContains(benchmark::State &state)
    {
        std::mt19937_64 rng(3);
        std::vector<std::int64_t> values;
        o_set::ElementSet elements;
        std::unordered_set<std::int64_t> peer;
        // Draws from 0 to 99999 can repeat. The peer's insert filters duplicates out, so values,
        // elements and peer end up with the same 1000 distinct integers, and the loop runs until
        // that many are found.
        while (values.size() < MEMBERS) {
            const auto value = static_cast<std::int64_t>(rng() % 100000);
            if (peer.insert(value).second) {
                values.push_back(value);
                elements.insert(Element::integer(value));
            }
        }
        // measure gives the byte count that __new then fills. The set is a reference into this
        // buffer, so the vector must neither be resized nor destroyed while set is in use.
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
    // With manual time the library reports the times handed to it instead of its own clock. 2000
    // iterations of 1000 probes make two million lookups a side.
    BENCHMARK(BM_EmbeddedSetContains)->Iterations(2000)->UseManualTime();

    // The dict counterpart of the set benchmark: the same keys and values go into both containers,
    // and again each probe is a hit.
    void BM_EmbeddedDictGet(benchmark::State &state)
    {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            // Multiples of 37 keep the keys distinct, from key0 to key36963.
            keys.push_back("key" + std::to_string(i * 37));
        }
        o_dict::ElementMap pairs;
        // The map's keys are views into the strings of keys, so keys has to be complete before
        // this map is filled. A later push_back could reallocate and move the short strings,
        // leaving the views dangling.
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
                    // The Element is built from the string inside the timed loop, so its
                    // construction counts towards the lookup, as the conversion to string_view
                    // does for the peer.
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

    // Writes per timed call, for both the layout and pickle. It is passed to compare as the
    // operation count, so the loops below must run exactly this often.
    constexpr std::size_t WRITES = 256;

    // The benchmark argument picks the source expression. The value is evaluated once and only
    // read afterwards, so both sides serialize the same object in each round.
    void BM_EmbeddedPyTupleWrite(benchmark::State &state)
    {
        using hvk::python::shared_py_object;
        // This function runs once for each argument, and another benchmark may have started the
        // interpreter already, hence the check. The 0 leaves Python's signal handlers uninstalled.
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        // Declared before the Python references below, so it is destroyed after them and their
        // counts drop while the lock is still held.
        hvk::python::GIL_Lock gil;
        // Indexed by state.range(0), so an argument registered below needs an entry here. The
        // first tuple mixes magnitudes on purpose of range: 2**31 no longer fits a signed 32-bit
        // integer, 2**32 not even an unsigned one.
        const char *const sources[] = {"(0, 1, 127, 128, 5000, 70000, 2**31, 2**32, -1, 123456789)",
                                       "(1, {'a': (2, 3), 'b': {4, 5}}, (6, {7: 'x', 8: 'y'}, {9, 10}), 'z')"};
        // Both calls return borrowed references, so globals must not be released here.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        const shared_py_object value(PyRun_String(sources[state.range(0)], Py_eval_input, globals, globals));
        const shared_py_object pickle(PyImport_ImportModule("pickle"));
        const shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
        // The argument tuple (value, 5) is built once, outside the timing; 5 is the pickle
        // protocol.
        const shared_py_object args(Py_BuildValue("(Oi)", value.get(), 5));
        // Sized once and overwritten by each write. This holds because the value does not change
        // between rounds.
        std::vector<std::uint8_t> buffer(hvk::object_model::o_py_tuple::measure(value.get()));
        hvk::bench::compare(
            state, "pickle", WRITES,
            [&] {
                for (std::size_t i = 0; i < WRITES; ++i) {
                    // The size is measured again for each write although the buffer is already
                    // there, so the figure covers both passes over the value.
                    benchmark::DoNotOptimize(hvk::object_model::o_py_tuple::measure(value.get()));
                    hvk::object_model::o_py_tuple::__new(buffer.data(), value.get());
                    benchmark::ClobberMemory();
                }
            },
            [&] {
                for (std::size_t i = 0; i < WRITES; ++i) {
                    // The bytes object is released at the end of each round, so pickle's time
                    // includes allocating and freeing its output, while the other side reuses one
                    // buffer.
                    const shared_py_object bytes(PyObject_Call(dumps.get(), args.get(), nullptr));
                    benchmark::DoNotOptimize(bytes.get());
                }
            });
    }
    // 200 iterations of 256 writes make 51200 writes a side for each argument.
    BENCHMARK(BM_EmbeddedPyTupleWrite)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime();

    // Builds a record through an initializer, then measures and writes it repeatedly from that
    // same initializer. Pickle gets a dict with the same contents.
    void BM_EmbeddedImmutableRecordWrite(benchmark::State &state)
    {
        using hvk::object_model::ImmutableObjectInitializer;
        using hvk::object_model::o_immutable_object;
        using hvk::object_model::StorageClass;
        using hvk::python::shared_py_object;
        // Declared before the lock, so it is built before the lock is taken and destroyed only
        // after it is released.
        hvk::bench::ClassPrefix prefix;
        hvk::python::GIL_Lock gil;
        hvk::test::MemberTestToolkit::registerTypes();
        {
            // First in the inner block, so it outlives the type, class and objects declared after
            // it. The whole block ends while gil is held and prefix still exists.
            const hvk::object_model::test::MemoStandIns stand_ins;
            const hvk::object_model::TypeObjectSharedPtr type = hvk::bench::ClassPrefix::makeType("Record");
            const std::shared_ptr<hvk::object_model::Class> cls = prefix.makeClass(type.get());
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            const auto eval = [globals](const char *source) {
                return shared_py_object(PyRun_String(source, Py_eval_input, globals, globals));
            };
            const shared_py_object name = eval("'an immutable record'");
            const shared_py_object values = eval("(0, 1, 127, 128, 5000, 70000, 2**31, 2**32, -1, 123456789)");
            const shared_py_object scores = eval("{'a': 1, 'bb': 2, 'ccc': 3, 'dddd': 4, 'eeeee': 5}");
            const shared_py_object tags = eval("{10, 20, 30, 40, 50}");
            const shared_py_object child = hvk::object_model::test::MemoStandIns::pending(cls);
            ImmutableObjectInitializer &nested = hvk::object_model::getInitializer(child.get());
            // Members 0 to 2 of the nested object get 100, 101 and 102, the numbers that x, y and
            // z carry in the dict for pickle.
            for (std::uint32_t i = 0; i < 3; ++i) {
                nested.set({i, 0}, StorageClass::INT64, 100 + i, 0);
            }
            const shared_py_object memo = hvk::object_model::test::MemoStandIns::pending(cls);
            ImmutableObjectInitializer &initializer = hvk::object_model::getInitializer(memo.get());
            // The position in this table becomes the member's index in the loop below. The
            // pointers are borrowed from the shared_py_object variables above.
            const std::pair<StorageClass, PyObject *> members[] = {{StorageClass::STRING_REF, name.get()},
                                                                   {StorageClass::HVK_TUPLE, values.get()},
                                                                   {StorageClass::HVK_DICT, scores.get()},
                                                                   {StorageClass::HVK_SET, tags.get()},
                                                                   {StorageClass::OBJECT_REF, child.get()}};
            for (std::uint32_t i = 0; i < 5; ++i) {
                // fromBorrowed is used because the table owns nothing; the variables above keep
                // their own references.
                initializer.setObject({i, 0}, members[i].first, 0, shared_py_object::fromBorrowed(members[i].second),
                                      0);
            }
            // Each O adds a reference to the object already used for the record, so the values are
            // shared, not copied. The inner braces build the child as a nested dict.
            const shared_py_object equivalent(
                Py_BuildValue("{sOsOsOsOs{sisisi}}", "name", name.get(), "values", values.get(), "scores",
                              scores.get(), "tags", tags.get(), "child", "x", 100, "y", 101, "z", 102));
            const shared_py_object pickle(PyImport_ImportModule("pickle"));
            const shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
            const shared_py_object args(Py_BuildValue("(Oi)", equivalent.get(), 5));
            const std::uint32_t class_ref = cls->getClassRef();
            const o_immutable_object::RefCounts refs{0, 0};
            // Measured with the same class reference, counts and initializer that __new receives
            // below. Those arguments have to stay in step, or the buffer would not match what is
            // written.
            std::vector<std::uint8_t> buffer(o_immutable_object::measure(class_ref, refs, 1, initializer));
            hvk::bench::compare(
                state, "pickle", WRITES,
                [&] {
                    for (std::size_t i = 0; i < WRITES; ++i) {
                        benchmark::DoNotOptimize(o_immutable_object::measure(class_ref, refs, 1, initializer));
                        o_immutable_object::__new(buffer.data(), class_ref, refs, std::uint8_t(1), initializer);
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
    }
    BENCHMARK(BM_EmbeddedImmutableRecordWrite)->Iterations(200)->UseManualTime();

}
