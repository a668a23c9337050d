// The persistent list of 10^6 ints beside Python's own list through the same interpreter and C
// API, with the same int objects: append (List::append beside PyList_Append), one pass
// (ListIterator::next beside PyIter_Next) and random reads (List::getItem beside
// PySequence_GetItem, the same indexes). Both run in each iteration; the counters give both
// per item. One fixture lock is held across each loop, as the Python layer holds one per call.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <object_model/list/List.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using Toolkit = hvk::test::MemberTestToolkit;
    using List = Toolkit::List;

    constexpr std::uint64_t ITEMS = 1000000;

    // Runs f once and returns the elapsed seconds. The clock is steady, so a change of the system
    // time cannot distort a figure.
    template <typename F> double timed(F &&f)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The prefix, a Python list of the ints 0..ITEMS-1 and a persistent list of them.
    struct Setup
    {
        Setup()
        {
            Toolkit::registerTypes();
            m_ints = PyList_New(0);
            for (std::uint64_t i = 0; i < ITEMS; ++i) {
                // The values are multiples of 7919, so item 3 is 23757. All but the first lie
                // beyond CPython's cache of small ints and are objects of their own.
                PyObject *number = PyLong_FromUnsignedLongLong(i * 7919);
                PyList_Append(m_ints, number);
                // PyList_Append takes its own reference, so the one from creation is dropped and
                // the list is left as the owner.
                Py_DECREF(number);
            }
        }
        // Runs before m_prefix is destroyed, so the ints are released while the prefix still
        // exists.
        ~Setup() { Py_DECREF(m_ints); }

        // Builds a new persistent list from the items of m_ints. The lock is taken and released
        // inside the call, so a caller that times it also times the locking and the construction.
        // The returned list belongs to this fixture and must be destroyed before the Setup; the
        // benchmarks ensure that by declaring the list after it.
        std::unique_ptr<List> filled()
        {
            hvk::FixtureLock lock(m_prefix.m_fixture);
            auto list = std::make_unique<List>(m_prefix.m_fixture);
            for (std::uint64_t i = 0; i < ITEMS; ++i) {
                // PyList_GET_ITEM lends its reference; m_ints keeps the object alive during the
                // call.
                list->append(lock, PyList_GET_ITEM(m_ints, i));
            }
            return list;
        }

        // Declared first, so it is constructed before m_ints is filled and destroyed after
        // everything else here.
        hvk::bench::ClassPrefix m_prefix;
        PyObject *m_ints;
    };

    // Turns the summed seconds into nanoseconds per item, and must run after the loop, when the
    // iteration count is final. With 3 iterations there are 3 * 10^6 operations, so 0.6 s in total
    // gives 200 ns.
    void report(benchmark::State &state, double ours, double theirs)
    {
        const double ops = static_cast<double>(state.iterations() * ITEMS);
        state.SetItemsProcessed(static_cast<std::int64_t>(ops));
        state.counters["ns_per_op"] = ours * 1e9 / ops;
        state.counters["pylist_ns_per_op"] = theirs * 1e9 / ops;
    }

    void BM_ListAppend(benchmark::State &state)
    {
        Setup setup;
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            theirs += timed([&] {
                PyObject *peer = PyList_New(0);
                for (std::uint64_t i = 0; i < ITEMS; ++i) {
                    PyList_Append(peer, PyList_GET_ITEM(setup.m_ints, i));
                }
                Py_DECREF(peer);
            });
            // Declared outside the lambda, so that the list outlives the timed call and is not
            // destroyed within it.
            std::unique_ptr<List> list;
            const double time = timed([&] { list = setup.filled(); });
            ours += time;
            state.SetIterationTime(time);
            // Comes after the time is reported, so taking the list down is not part of the figure,
            // and each iteration starts without the previous list.
            list.reset();
        }
        report(state, ours, theirs);
    }

    void BM_ListIterate(benchmark::State &state)
    {
        Setup setup;
        const std::unique_ptr<List> list = setup.filled();
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            theirs += timed([&] {
                PyObject *iterator = PyObject_GetIter(setup.m_ints);
                // PyIter_Next returns a new reference, dropped below, and null at the end, which
                // stops the loop.
                while (PyObject *item = PyIter_Next(iterator)) {
                    benchmark::DoNotOptimize(item);
                    Py_DECREF(item);
                }
                Py_DECREF(iterator);
            });
            const double time = timed([&] {
                const auto iterator = list->getIterator(Py_None);
                while (!iterator->is_end()) {
                    benchmark::DoNotOptimize(iterator->next().get());
                }
            });
            ours += time;
            state.SetIterationTime(time);
        }
        report(state, ours, theirs);
    }

    void BM_ListRandomGet(benchmark::State &state)
    {
        Setup setup;
        const std::unique_ptr<List> list = setup.filled();
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> indexes(ITEMS);
        // Drawn once before timing, so both lists read the same sequence in every iteration.
        // Indexes may repeat, and some items may not be read at all.
        for (auto &index : indexes) {
            index = random() % ITEMS;
        }
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            theirs += timed([&] {
                for (const std::uint64_t index : indexes) {
                    // Returns a new reference, unlike PyList_GET_ITEM, so each read pays for
                    // taking and dropping one.
                    PyObject *item = PySequence_GetItem(setup.m_ints, static_cast<Py_ssize_t>(index));
                    benchmark::DoNotOptimize(item);
                    Py_DECREF(item);
                }
            });
            const double time = timed([&] {
                for (const std::uint64_t index : indexes) {
                    benchmark::DoNotOptimize(list->getItem(index).get());
                }
            });
            ours += time;
            state.SetIterationTime(time);
        }
        report(state, ours, theirs);
    }

}

// With manual time, the time column shows only the persistent list, as passed to SetIterationTime;
// Python's list appears only in the pylist_ns_per_op counter. The iteration counts are fixed, so
// the library does not search for one.
BENCHMARK(BM_ListAppend)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListIterate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRandomGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
