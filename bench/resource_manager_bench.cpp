// The resource registry's select beside a std::unordered_map<std::type_index, void *> find over
// the same six types (a fixture's resources): one lookup of each type per round. Each side is
// built on its own, after the freed heap is handed back, before the figures.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <typeindex>
#include <unordered_map>

#include <workspace/ResourceManager.hpp>

#include "Compare.hpp"

namespace
{

    template <int I> struct Service
    {
        std::uint64_t m_value = I;
    };

    constexpr std::uint64_t ROUNDS = 1000;

    template <int... I> struct Services
    {
        std::tuple<Service<I>...> m_services;

        struct Registry
        {
            // Only addresses of the tuple's elements are handed over, so the tuple must outlive
            // the registry; the comma fold adds them in pack order.
            explicit Registry(std::tuple<Service<I>...> &services)
            {
                (m_manager.addNewResource(hvk::ResourcePtr(typeid(Service<I>), &std::get<I>(services))), ...);
            }
            // A fold over + with no initial value does not compile for an empty pack, so Services
            // needs at least one I.
            std::uint64_t selectAll() { return (m_manager.select<Service<I>>().m_value + ...); }

            hvk::ResourceManager m_manager;
        };

        struct Peer
        {
            explicit Peer(std::tuple<Service<I>...> &services)
            {
                (m_map.emplace(typeid(Service<I>), &std::get<I>(services)), ...);
            }
            std::uint64_t findAll()
            {
                return (static_cast<Service<I> *>(m_map.find(typeid(Service<I>))->second)->m_value + ...);
            }

            std::unordered_map<std::type_index, void *> m_map;
        };
    };

    // Args bind as lvalue references, so T's constructor gets the caller's tuple itself and not a
    // copy.
    template <typename T, typename... Args> std::unique_ptr<T> builtFresh(Args &...args)
    {
        malloc_trim(0);
        return std::make_unique<T>(args...);
    }

    void BM_ResourceSelect(benchmark::State &state)
    {
        using Six = Services<0, 1, 2, 3, 4, 5>;
        // Declared before both sides, so it is destroyed after them and their pointers stay valid.
        Six six;
        const auto registry = builtFresh<Six::Registry>(six.m_services);
        const auto peer = builtFresh<Six::Peer>(six.m_services);
        std::uint64_t sum = 0;
        // 6 types times 1000 rounds makes 6000 lookups per side.
        hvk::bench::compare(
            state, "unordered_map", 6 * ROUNDS,
            [&] {
                for (std::uint64_t i = 0; i < ROUNDS; ++i) {
                    sum += registry->selectAll();
                }
            },
            [&] {
                for (std::uint64_t i = 0; i < ROUNDS; ++i) {
                    sum += peer->findAll();
                }
            });
        // Both lambdas add to sum; using it here keeps the optimizer from dropping the lookups.
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_ResourceSelect)->UseManualTime();

}
