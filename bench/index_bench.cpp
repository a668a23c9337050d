// The range index object beside its peers: 10^6 add(int, memo object) and one flush (the keys
// converted, the objects named by their unique addresses, the pairs written into the range tree
// and one reference taken on each object) beside one v_bindex bulkInsert of the same pairs in
// the same prefix, and beside std::multiset inserts of them. The memo objects are the tests'
// stand-ins in a real prefix, made untimed with their Python keys; ns per pair of each and the
// ratios ours / peer are reported.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <object_model/index/Index.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace
{

    using namespace hvk;
    using Toolkit = test::MemberTestToolkit;
    using Item = BlockItemT<std::int64_t>;
    using clock_type = std::chrono::steady_clock;

    constexpr std::uint64_t N = 1000000;

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    void BM_IndexAddFlush(benchmark::State &state)
    {
        bench::ClassPrefix prefix;
        Toolkit::registerTypes();
        const swine_ptr<Fixture> &fixture = prefix.m_fixture;
        double index_time = 0, bindex_time = 0, set_time = 0;
        for (auto _ : state) {
            std::vector<python::shared_py_object> memos;
            std::vector<python::shared_py_object> keys;
            std::vector<Item> items;
            std::mt19937_64 rng(1);
            {
                const FixtureLock lock(fixture);
                for (std::uint64_t i = 0; i < N; ++i) {
                    memos.push_back(Toolkit::makeNew<Toolkit::MemoObject>(fixture));
                    const auto key = static_cast<std::int64_t>(rng() % N);
                    keys.emplace_back(PyLong_FromLongLong(key));
                    items.push_back(Item{key, Toolkit::extract<Toolkit::MemoObject>(memos.back().get()).getUniqueAddress()});
                }
            }
            std::multiset<std::pair<std::int64_t, std::uint64_t>> set;
            set_time += timed([&] {
                for (const Item &item : items) {
                    const UniqueAddress address = item.m_address;
                    set.emplace(item.m_key, address.getValue());
                }
            });
            {
                FixtureLock lock(fixture);
                v_bindex<Item> bindex(*fixture);
                bindex_time += timed([&] { bindex.bulkInsert(items.begin(), items.end(), true); });
                bindex.destroy();
            }
            FixtureLock lock(fixture);
            object_model::Index index(fixture);
            const double t = timed([&] {
                for (std::uint64_t i = 0; i < N; ++i) {
                    index.add(lock, keys[i].get(), memos[i].get());
                }
                index.flush(lock);
            });
            index_time += t;
            state.SetIterationTime(t);
            benchmark::DoNotOptimize(index.size());
            index.clear(lock);
        }
        const double pairs = static_cast<double>(N * state.iterations());
        state.counters["ns_per_op"] = index_time * 1e9 / pairs;
        state.counters["bindex_ns_per_op"] = bindex_time * 1e9 / pairs;
        state.counters["multiset_ns_per_op"] = set_time * 1e9 / pairs;
        state.counters["vs_bindex"] = index_time / bindex_time;
        state.counters["vs_multiset"] = index_time / set_time;
    }

}

BENCHMARK(BM_IndexAddFlush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
