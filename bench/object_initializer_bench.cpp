// Object initializers: 20 pending sets and the split into the two value tables on an
// initializer from the pool (opened and closed around them) beside pushing 20 pairs into a
// std::vector and sorting it; and the pool's addInitializerFor + closeAt beside a
// std::vector push_back + pop_back. The initializers hold a stored class, made by the class
// factory of a prefix in a temporary directory from a plain Python class with a memo decoration.
// Counters: "ns_per_op" (ours), "<peer>_ns_per_op" and "vs_<peer>" (ours / peer).
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <object_model/class/Class.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>

#include "Compare.hpp"
#include "ClassPrefix.hpp"

namespace
{

    using hvk::bench::compare;
    using hvk::object_model::Class;
    using hvk::object_model::ObjectInitializer;
    using hvk::object_model::ObjectInitializerManager;
    using hvk::object_model::PosVT;
    using hvk::object_model::StorageClass;

    constexpr int ROUNDS = 256;
    constexpr std::uint32_t MEMBERS = 20;

    // A prefix holding the class of one Python type.
    struct Prefix : hvk::bench::ClassPrefix
    {
        Prefix() : m_type(makeType("Point")), m_class(makeClass(m_type.get())) {}

        hvk::object_model::TypeObjectSharedPtr m_type;
        std::shared_ptr<Class> m_class;
    };

    void BM_InitializerSetAndSplit(benchmark::State &state)
    {
        const Prefix prefix;
        ObjectInitializerManager manager;
        const std::shared_ptr<Class> &cls = prefix.m_class;
        std::vector<std::uint32_t> order(MEMBERS);
        for (std::uint32_t i = 0; i < MEMBERS; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        int object = 0;
        PosVT::Data data;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
        pairs.reserve(MEMBERS);
        auto ours = [&] {
            for (int round = 0; round < ROUNDS; ++round) {
                ObjectInitializer &initializer = manager.addInitializerFor<ObjectInitializer>(&object, cls);
                for (const std::uint32_t index : order) {
                    initializer.set({index, 0}, StorageClass::INT64, index, 0);
                }
                data.clear();
                std::uint32_t first_index = 0;
                const auto range = initializer.getData(data, first_index);
                benchmark::DoNotOptimize(range);
                benchmark::DoNotOptimize(data.m_values.data());
                manager.closeAt(initializer.getPosition());
            }
        };
        auto vector_sort = [&] {
            for (int round = 0; round < ROUNDS; ++round) {
                pairs.clear();
                for (const std::uint32_t index : order) {
                    pairs.emplace_back(index, index);
                }
                std::sort(pairs.begin(), pairs.end());
                benchmark::DoNotOptimize(pairs.data());
            }
        };
        compare(state, "vector_sort", ROUNDS, ours, vector_sort);
    }
    BENCHMARK(BM_InitializerSetAndSplit)->Iterations(2000)->UseManualTime();

    void BM_InitializerPoolAddClose(benchmark::State &state)
    {
        const Prefix prefix;
        ObjectInitializerManager manager;
        const std::shared_ptr<Class> &cls = prefix.m_class;
        int objects[4] = {};
        std::vector<const void *> stack;
        stack.reserve(8);
        auto ours = [&] {
            for (int round = 0; round < ROUNDS; ++round) {
                ObjectInitializer &initializer = manager.addInitializerFor<ObjectInitializer>(&objects[round & 3], cls);
                benchmark::DoNotOptimize(&initializer);
                manager.closeAt(initializer.getPosition());
            }
        };
        auto vector_push_pop = [&] {
            for (int round = 0; round < ROUNDS; ++round) {
                stack.push_back(&objects[round & 3]);
                benchmark::DoNotOptimize(stack.data());
                stack.pop_back();
                benchmark::ClobberMemory();
            }
        };
        compare(state, "vector_push_pop", ROUNDS, ours, vector_push_pop);
    }
    BENCHMARK(BM_InitializerPoolAddClose)->Iterations(20000)->UseManualTime();

}
