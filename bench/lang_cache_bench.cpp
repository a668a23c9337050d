// The language cache, through a fixture's view, beside a std::unordered_map<std::uint64_t,
// PyObject *> that takes and drops the same Python references: a lookup of a cached object (a
// new reference, dropped again), and the add of a new object to a full cache, which evicts the
// object the clock reaches; the map's peer erases its oldest object and inserts the new one.
// Then a transaction's new objects and its commit, at several sizes: each object is cached while
// its pending state holds it, so none can be evicted until the commit lets go of them and clears
// the view; the map's peer takes and drops the same references. The figure to read is the time
// per object (items_per_second) across the sizes.
// The interpreter runs in this thread, which holds its global lock throughout.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <workspace/LangCache.hpp>
#include <workspace/LangCacheView.hpp>

namespace
{

    constexpr std::uint64_t CAPACITY = hvk::LangCache::DEFAULT_CAPACITY;
    // Twice what the cache holds, so an address's object is gone when the cycle returns to it.
    constexpr std::uint64_t COLD = 2 * CAPACITY;

    std::uint64_t addressOf(std::uint64_t i) { return 64 * (i + 1); }

    void startPython()
    {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
    }

    // A fixture stand-in: the cache knows fixtures by address only.
    const hvk::Fixture *standIn()
    {
        static const char byte = 0;
        return reinterpret_cast<const hvk::Fixture *>(&byte);
    }

    void BM_LangCacheHit(benchmark::State &state)
    {
        startPython();
        {
            hvk::LangCacheView view(standIn(), std::make_shared<hvk::LangCache>());
            for (std::uint64_t i = 0; i < CAPACITY; ++i) {
                PyObject *object = PyFloat_FromDouble(double(i));
                view.add(addressOf(i), object);
                Py_DECREF(object);
            }
            std::uint64_t i = 0;
            for (auto _ : state) {
                PyObject *object = view.get(addressOf(i++ % CAPACITY));
                benchmark::DoNotOptimize(object);
                Py_DECREF(object);
            }
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_MapOfPyObjectsHit(benchmark::State &state)
    {
        startPython();
        std::unordered_map<std::uint64_t, PyObject *> map;
        for (std::uint64_t i = 0; i < CAPACITY; ++i) {
            map.emplace(addressOf(i), PyFloat_FromDouble(double(i)));
        }
        std::uint64_t i = 0;
        for (auto _ : state) {
            PyObject *object = map.find(addressOf(i++ % CAPACITY))->second;
            Py_INCREF(object);
            benchmark::DoNotOptimize(object);
            Py_DECREF(object);
        }
        for (auto &[address, object] : map) {
            Py_DECREF(object);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_LangCacheAddEvicting(benchmark::State &state)
    {
        startPython();
        {
            hvk::LangCacheView view(standIn(), std::make_shared<hvk::LangCache>());
            std::uint64_t i = 0;
            for (; i < CAPACITY; ++i) {
                PyObject *object = PyFloat_FromDouble(double(i));
                view.add(addressOf(i), object);
                Py_DECREF(object);
            }
            for (auto _ : state) {
                PyObject *object = PyFloat_FromDouble(double(i));
                view.add(addressOf(i++ % COLD), object);
                Py_DECREF(object);
            }
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_MapOfPyObjectsAddEvicting(benchmark::State &state)
    {
        startPython();
        std::unordered_map<std::uint64_t, PyObject *> map;
        std::uint64_t i = 0;
        for (; i < CAPACITY; ++i) {
            map.emplace(addressOf(i), PyFloat_FromDouble(double(i)));
        }
        for (auto _ : state) {
            PyObject *object = PyFloat_FromDouble(double(i));
            const auto oldest = map.find(addressOf((i + COLD - CAPACITY) % COLD));
            PyObject *evicted = oldest->second;
            map.erase(oldest);
            Py_INCREF(object);
            map.emplace(addressOf(i++ % COLD), object);
            Py_DECREF(object);
            Py_DECREF(evicted);
        }
        for (auto &[address, object] : map) {
            Py_DECREF(object);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_LangCacheCreateAndCommit(benchmark::State &state)
    {
        startPython();
        const auto count = std::uint64_t(state.range(0));
        std::vector<PyObject *> pending;
        pending.reserve(count);
        for (auto _ : state) {
            hvk::LangCacheView view(standIn(), std::make_shared<hvk::LangCache>());
            for (std::uint64_t i = 0; i < count; ++i) {
                pending.push_back(PyFloat_FromDouble(double(i)));
                view.add(addressOf(i), pending.back());
            }
            for (PyObject *object : pending) {
                Py_DECREF(object);
            }
            pending.clear();
            view.clear(true, false);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    void BM_MapOfPyObjectsCreateAndCommit(benchmark::State &state)
    {
        startPython();
        const auto count = std::uint64_t(state.range(0));
        std::vector<PyObject *> pending;
        pending.reserve(count);
        for (auto _ : state) {
            std::unordered_map<std::uint64_t, PyObject *> map;
            for (std::uint64_t i = 0; i < count; ++i) {
                pending.push_back(PyFloat_FromDouble(double(i)));
                Py_INCREF(pending.back());
                map.emplace(addressOf(i), pending.back());
            }
            for (PyObject *object : pending) {
                Py_DECREF(object);
            }
            pending.clear();
            for (auto &[address, object] : map) {
                Py_DECREF(object);
            }
            map.clear();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

}

BENCHMARK(BM_LangCacheHit);
BENCHMARK(BM_MapOfPyObjectsHit);
BENCHMARK(BM_LangCacheAddEvicting);
BENCHMARK(BM_MapOfPyObjectsAddEvicting);
BENCHMARK(BM_LangCacheCreateAndCommit)->Arg(20000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapOfPyObjectsCreateAndCommit)->Arg(20000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
