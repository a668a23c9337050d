// The persistent set and dict of a real prefix beside Python's own set and dict, through the
// same interpreter and the same str keys: insert, hit, miss and iteration per item, with the
// keys' stable hashes (murmurhash64A of their text) computed beforehand, as Python's str caches
// its own. The dict maps each key to itself. With "colliding", 24 keys share each hash, so
// every lookup walks a bucket (no peer row). One fixture lock is held across the insert loop,
// as the language layer holds one per call.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <core/utils/murmurhash.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/set/Set.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using hvk::python::shared_py_object;
    using Toolkit = hvk::test::MemberTestToolkit;
    using Clock = std::chrono::steady_clock;

    // With colliding keys the hash is i / 24: keys 0 to 23 share hash 0, keys 24 to 47 share hash
    // 1. For 100,000 keys that makes 4,167 hashes, the last with only 16 keys.
    constexpr std::uint64_t c_bucket = 24;

    // Needs a start taken from the same steady clock, which never steps back, so the result can't
    // be negative.
    double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

    // Keys and hashes are parallel vectors: index i of one belongs to index i of the other. They
    // are made before the first pass and only read afterwards, so making strings and hashes is in
    // no figure.
    struct Keys
    {
        std::vector<shared_py_object> m_hits;
        std::vector<shared_py_object> m_misses;
        std::vector<std::uint64_t> m_hit_hashes;
        std::vector<std::uint64_t> m_miss_hashes;

        Keys(std::size_t n, bool colliding)
        {
            for (std::size_t i = 0; i < n; ++i) {
                add(m_hits, m_hit_hashes, "key" + std::to_string(i), colliding, i);
                // A miss gets the same i as a hit. When colliding, it therefore has the hash of a
                // filled bucket and is compared with that bucket's keys before it fails, instead
                // of finding nothing at once.
                add(m_misses, m_miss_hashes, "miss" + std::to_string(i), colliding, i);
            }
        }

        static void add(std::vector<shared_py_object> &keys, std::vector<std::uint64_t> &hashes,
                        const std::string &text, bool colliding, std::size_t i)
        {
            keys.emplace_back(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            // Called for its side effect: the str keeps its hash, so the first PySet_Add or
            // PyDict_SetItem doesn't have to compute it inside the timed part.
            PyObject_Hash(keys.back().get());
            // Must use the same bytes and the seed 0 for all keys, as the hash is passed to the
            // collection beside the key.
            hashes.push_back(colliding ? i / c_bucket : hvk::murmurhash64A(text.data(), text.size(), 0));
        }
    };

    // Per-item times of the four operations, ours and the peer's.
    struct Times
    {
        // Seconds, added up over all passes; only report() turns them into times per item.
        double m_insert = 0, m_hit = 0, m_miss = 0, m_iterate = 0;
        double m_py_insert = 0, m_py_hit = 0, m_py_miss = 0, m_py_iterate = 0;

        // A running total. A benchmark takes it before and after its four operations, and the
        // difference is the time of that pass.
        double ours() const { return m_insert + m_hit + m_miss + m_iterate; }

        void report(benchmark::State &state, double n) const
        {
            const double runs = static_cast<double>(state.iterations());
            // With 3 runs of 100,000 items, a total of 0.03 s gives 100 ns per item.
            const auto per = [&](double seconds) { return seconds * 1e9 / (n * runs); };
            state.counters["insert_ns_per_op"] = per(m_insert);
            state.counters["hit_ns_per_op"] = per(m_hit);
            state.counters["miss_ns_per_op"] = per(m_miss);
            state.counters["iterate_ns_per_op"] = per(m_iterate);
            state.counters["py_insert_ns_per_op"] = per(m_py_insert);
            state.counters["py_hit_ns_per_op"] = per(m_py_hit);
            state.counters["py_miss_ns_per_op"] = per(m_py_miss);
            state.counters["py_iterate_ns_per_op"] = per(m_py_iterate);
        }
    };

    // A new collection of the prefix, made under a fixture lock, held by holder.
    template <typename CollectionT>
    CollectionT *make(hvk::bench::ClassPrefix &prefix, std::unique_ptr<CollectionT> &holder)
    {
        // Destroys the previous pass's collection before the lock is taken and before the new one
        // is made, so two never exist together.
        holder.reset();
        const hvk::FixtureLock lock(prefix.m_fixture);
        holder = std::make_unique<CollectionT>(prefix.m_fixture);
        // The holder keeps ownership; this pointer is good until the next make() with the same
        // holder.
        return holder.get();
    }

    template <typename IteratorT> std::size_t drain(IteratorT &it)
    {
        std::size_t count = 0;
        // A null object marks the end. Each item is released before the next one is fetched.
        while (const auto next = it.next()) {
            benchmark::DoNotOptimize(next.get());
            ++count;
        }
        return count;
    }

    std::size_t drainPython(PyObject *iterable)
    {
        const shared_py_object it(PyObject_GetIter(iterable));
        std::size_t count = 0;
        // PyIter_Next returns a new reference, which the wrapper releases on each turn, and null
        // at the end.
        while (const shared_py_object next{PyIter_Next(it.get())}) {
            benchmark::DoNotOptimize(next.get());
            ++count;
        }
        return count;
    }

    void BM_HashedSetStrings(benchmark::State &state)
    {
        // Before the prefix is made, so that the types are known by the time a collection is
        // created.
        Toolkit::registerTypes();
        hvk::bench::ClassPrefix prefix;
        const std::size_t n = static_cast<std::size_t>(state.range(0));
        const Keys keys(n, state.range(1) != 0);
        Times times;
        // Declared after prefix and so destroyed before it, as the set it holds lives in that
        // prefix's fixture.
        std::unique_ptr<hvk::object_model::Set<Toolkit>> set_holder;
        for (auto _ : state) {
            hvk::object_model::Set<Toolkit> &set = *make<hvk::object_model::Set<Toolkit>>(prefix, set_holder);
            // The totals run on over the passes: with 0.30 s before and 0.45 s after, this pass
            // reports 0.15 s.
            const double before = times.ours();
            auto start = Clock::now();
            {
                // The block ends before the time is read, so both taking and releasing the lock
                // count as insert time.
                hvk::FixtureLock lock(prefix.m_fixture);
                for (std::size_t i = 0; i < n; ++i) {
                    set.append(lock, keys.m_hit_hashes[i], keys.m_hits[i].get());
                }
            }
            times.m_insert += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(set.hasItem(keys.m_hit_hashes[i], keys.m_hits[i].get()));
            }
            times.m_hit += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(set.hasItem(keys.m_miss_hashes[i], keys.m_misses[i].get()));
            }
            times.m_miss += secondsSince(start);
            start = Clock::now();
            // Inside the timed part, so creating the iterator is spread over the n items.
            const auto it = set.getIterator({});
            benchmark::DoNotOptimize(drain(*it));
            times.m_iterate += secondsSince(start);
            // Reported before the peer runs, so the benchmark's main figure is ours alone.
            state.SetIterationTime(times.ours() - before);

            // A new set for each pass, so the peer also grows from empty each time, as ours does.
            const shared_py_object peer(PySet_New(nullptr));
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                PySet_Add(peer.get(), keys.m_hits[i].get());
            }
            times.m_py_insert += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(PySet_Contains(peer.get(), keys.m_hits[i].get()));
            }
            times.m_py_hit += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(PySet_Contains(peer.get(), keys.m_misses[i].get()));
            }
            times.m_py_miss += secondsSince(start);
            start = Clock::now();
            benchmark::DoNotOptimize(drainPython(peer.get()));
            times.m_py_iterate += secondsSince(start);
            // After the last time is taken, so clearing is in no figure. The lock ends with the
            // pass, before make() takes its own in the next one.
            hvk::FixtureLock lock(prefix.m_fixture);
            set.clear(lock);
        }
        times.report(state, static_cast<double>(n));
    }

    void BM_HashedDictStrings(benchmark::State &state)
    {
        Toolkit::registerTypes();
        hvk::bench::ClassPrefix prefix;
        const std::size_t n = static_cast<std::size_t>(state.range(0));
        const Keys keys(n, state.range(1) != 0);
        Times times;
        // The same order as in the set benchmark: the dict has to go before the prefix it lives
        // in.
        std::unique_ptr<hvk::object_model::Dict<Toolkit>> dict_holder;
        for (auto _ : state) {
            hvk::object_model::Dict<Toolkit> &dict = *make<hvk::object_model::Dict<Toolkit>>(prefix, dict_holder);
            const double before = times.ours();
            auto start = Clock::now();
            {
                hvk::FixtureLock lock(prefix.m_fixture);
                for (std::size_t i = 0; i < n; ++i) {
                    // The hash belongs to the key, the first of the two objects; the second is the
                    // value.
                    dict.setItem(lock, keys.m_hit_hashes[i], keys.m_hits[i].get(), keys.m_hits[i].get());
                }
            }
            times.m_insert += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                // The result is a temporary owner, so its release at the end of the statement is
                // part of the lookup time.
                benchmark::DoNotOptimize(dict.getItem(keys.m_hit_hashes[i], keys.m_hits[i].get()).get());
            }
            times.m_hit += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(dict.getItem(keys.m_miss_hashes[i], keys.m_misses[i].get()).get());
            }
            times.m_miss += secondsSince(start);
            start = Clock::now();
            const auto it = dict.getIterator({});
            benchmark::DoNotOptimize(drain(*it));
            times.m_iterate += secondsSince(start);
            state.SetIterationTime(times.ours() - before);

            const shared_py_object peer(PyDict_New());
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                // PyDict_SetItem takes its own references to key and value, so the strings in keys
                // stay owned there.
                PyDict_SetItem(peer.get(), keys.m_hits[i].get(), keys.m_hits[i].get());
            }
            times.m_py_insert += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                // Returns a borrowed reference, so there is nothing to release.
                benchmark::DoNotOptimize(PyDict_GetItem(peer.get(), keys.m_hits[i].get()));
            }
            times.m_py_hit += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                // A missing key gives null without raising an exception, so the loop leaves no
                // error behind to clear.
                benchmark::DoNotOptimize(PyDict_GetItem(peer.get(), keys.m_misses[i].get()));
            }
            times.m_py_miss += secondsSince(start);
            start = Clock::now();
            // Iterating a dict gives its keys, so no values are read on this side.
            benchmark::DoNotOptimize(drainPython(peer.get()));
            times.m_py_iterate += secondsSince(start);
            hvk::FixtureLock lock(prefix.m_fixture);
            dict.clear(lock);
        }
        times.report(state, static_cast<double>(n));
    }

}

// The arguments are the number of keys and whether they collide. The 10^6 size runs only with real
// hashes. Manual time is needed because each pass also runs the peer and the clearing, which the
// framework's own clock would include.
BENCHMARK(BM_HashedSetStrings)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Iterations(3)
    ->UseManualTime();
// The same sizes as for the set, so the rows of the two can be read side by side.
BENCHMARK(BM_HashedDictStrings)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Iterations(3)
    ->UseManualTime();
