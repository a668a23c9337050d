// The class factory of a prefix holding 1000 classes, made from plain Python classes with a
// memo decoration: tryGetOrCreateType of a type it has resolved (the type cache) beside
// std::unordered_map<PyTypeObject *, std::shared_ptr<Class>>::find, with and without a copy of
// the shared_ptr found (the factory hands out one), and a class found by its
// name variant 1 in the stored name map (tryFindByKey) beside std::map<std::string,
// std::uint64_t>::find. Random probes of all the classes; the prefix lives in a temporary
// directory without lock files, and the interpreter runs in this thread, holding its lock.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>

#include "Compare.hpp"
#include "ClassPrefix.hpp"

namespace
{

    using hvk::bench::compare;
    using hvk::object_model::Class;
    using hvk::object_model::ClassFactory;

    constexpr std::size_t CLASSES = 1000;
    constexpr std::size_t PROBES = 4096;

    struct Prefix : hvk::bench::ClassPrefix
    {
        Prefix()
        {
            for (std::size_t i = 0; i < CLASSES; ++i) {
                m_types.push_back(makeType(std::string("T").append(std::to_string(i))));
                m_classes.push_back(makeClass(m_types.back().get()));
                m_keys.push_back(*hvk::object_model::getNameVariant(m_types.back().get(), nullptr, 1));
            }
            std::mt19937_64 rng(11);
            for (std::size_t i = 0; i < PROBES; ++i) {
                m_probes.push_back(rng() % CLASSES);
            }
        }

        std::vector<hvk::object_model::TypeObjectSharedPtr> m_types;
        std::vector<std::shared_ptr<Class>> m_classes;
        std::vector<std::string> m_keys;
        std::vector<std::size_t> m_probes;
    };

    // copy: the peer copies the shared_ptr it finds, as the factory hands out its own.
    void typeHit(benchmark::State &state, const std::string &peer_name, bool copy)
    {
        Prefix prefix;
        std::unordered_map<PyTypeObject *, std::shared_ptr<Class>> peer;
        for (std::size_t i = 0; i < CLASSES; ++i) {
            peer.emplace(prefix.m_types[i].get(), prefix.m_classes[i]);
        }
        ClassFactory &factory = prefix.factory();
        compare(
            state, peer_name, PROBES,
            [&] {
                for (const std::size_t i : prefix.m_probes) {
                    benchmark::DoNotOptimize(factory.tryGetOrCreateType(prefix.m_types[i].get()));
                }
            },
            [&] {
                for (const std::size_t i : prefix.m_probes) {
                    if (copy) {
                        benchmark::DoNotOptimize(std::shared_ptr<Class>(peer.find(prefix.m_types[i].get())->second));
                    } else {
                        benchmark::DoNotOptimize(peer.find(prefix.m_types[i].get())->second);
                    }
                }
            });
    }

    void BM_ClassFactoryTypeHit(benchmark::State &state) { typeHit(state, "unordered_map", false); }
    BENCHMARK(BM_ClassFactoryTypeHit)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_ClassFactoryTypeHitShared(benchmark::State &state) { typeHit(state, "unordered_map_shared", true); }
    BENCHMARK(BM_ClassFactoryTypeHitShared)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_ClassFactoryNameFind(benchmark::State &state)
    {
        Prefix prefix;
        prefix.m_fixture->commit();
        std::map<std::string, std::uint64_t> peer;
        for (std::size_t i = 0; i < CLASSES; ++i) {
            peer.emplace(prefix.m_keys[i], prefix.m_classes[i]->getAddress());
        }
        const hvk::object_model::ClassNameMap map(
            hvk::mptr(*prefix.m_fixture, prefix.factory()->getNameMap(1)));
        compare(
            state, "std_map", PROBES,
            [&] {
                for (const std::size_t i : prefix.m_probes) {
                    hvk::Address address;
                    benchmark::DoNotOptimize(hvk::object_model::tryFindByKey(map, prefix.m_keys[i], address));
                    benchmark::DoNotOptimize(address);
                }
            },
            [&] {
                for (const std::size_t i : prefix.m_probes) {
                    benchmark::DoNotOptimize(peer.find(prefix.m_keys[i])->second);
                }
            });
    }
    BENCHMARK(BM_ClassFactoryNameFind)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
