// Stored queries and the predicate cache in a prefix opened with the object model, each beside
// its peer: serialising and reading back a 20-node query beside building the same tree, a hit
// of the predicate cache beside std::unordered_map<PyObject *, ...>::find under a
// std::shared_mutex, and the rebuild after a state change beside ObjectIterable::deserialize of
// the same bytes alone. Each reports both times per operation and ours / peer.
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <object_model/PredicateFactory.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::UniqueAddress;
    using hvk::object_model::ObjectIterable;
    using Query = std::unique_ptr<hvk::FT_Iterator<UniqueAddress>>;

    // An AND of 19 fixed-key leaves of 8 keys each: every leaf holds the keys 0..7 and its own.
    Query twentyNodes()
    {
        // The 19 leaves and the AND above them are the 20 nodes. The AND can match only the seven
        // keys that all the leaves share.
        hvk::FT_ANDIteratorFactory<UniqueAddress, true> factory;
        for (std::uint64_t leaf = 0; leaf < 19; ++leaf) {
            std::vector<UniqueAddress> keys;
            for (std::uint64_t n = 0; n < 7; ++n) {
                // n = 0..6 gives the addresses 64, 128, ... 448, the same in every leaf and in
                // ascending order.
                keys.push_back(UniqueAddress(hvk::Address(64 * (n + 1)), 1));
            }
            // The leaf's own key: 6400 for leaf 0 up to 7552 for leaf 18. It lies above the shared
            // keys, so the list stays sorted, and no two leaves have the same one.
            keys.push_back(UniqueAddress(hvk::Address(64 * (100 + leaf)), 1));
            factory.add(std::make_unique<hvk::FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(),
                                                                                 -1, true));
        }
        return factory.release(-1, false);
    }

    // Takes over the query and wraps it without observers or filters. Callers vary only
    // predicate_only: false for the read-back run, true for the queries given to the predicate
    // cache.
    std::unique_ptr<ObjectIterable> over(const hvk::swine_ptr<hvk::Fixture> &fixture, Query query, bool predicate_only)
    {
        return std::make_unique<ObjectIterable>(fixture, std::unique_ptr<hvk::FT_IteratorBase>(std::move(query)),
                                                nullptr, nullptr, ObjectIterable::ObserverList(),
                                                ObjectIterable::FilterList(), predicate_only);
    }

    // One operation is serialize plus deserialize on our side and a fresh twentyNodes() tree on
    // the peer's. Both end in the same wrapped iterable and the same isNull() test, so the
    // difference lies in how the tree came about.
    void BM_QueryReadBack(benchmark::State &state)
    {
        const std::uint64_t count = 1000;
        hvk::bench::ClassPrefix prefix;
        {
            const auto query_ptr = over(prefix.m_fixture, twentyNodes(), false);
            const ObjectIterable &query = *query_ptr;
            std::vector<std::uint8_t> bytes;
            std::uint64_t made = 0;
            hvk::bench::compare(
                state, "build", count,
                [&] {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        // Emptied each round so that cbegin() is the start of this round's bytes.
                        // The capacity stays, so later rounds write into memory the vector already
                        // has.
                        bytes.clear();
                        query.serialize(bytes);
                        // Taken only after serialize, because growth of the vector would
                        // invalidate an earlier iterator.
                        auto position = bytes.cbegin();
                        made += ObjectIterable::deserialize(prefix.m_fixture, position, bytes.cend())->isNull() ? 0 : 1;
                    }
                },
                [&] {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        made += over(prefix.m_fixture, twentyNodes(), false)->isNull() ? 0 : 1;
                    }
                });
            benchmark::DoNotOptimize(made);
        }
    }
    BENCHMARK(BM_QueryReadBack)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

    // Query objects as the cache's predicate objects: plain Python objects whose query the
    // object hook finds.
    std::unordered_map<PyObject *, const ObjectIterable *> predicates;

    // Installs a hook that resolves Python objects through the predicates map while the prefix
    // lives, and puts the former hooks back afterwards. The map is shared by all instances, so one
    // instance's destructor would empty it for another.
    struct PredicatePrefix : hvk::bench::ClassPrefix
    {
        PredicatePrefix()
        {
            hvk::python::ObjectHooks hooks;
            // The lambda captures nothing, so what it reads has to be at namespace scope. An
            // object that was not registered yields null.
            hooks.m_object_iterable = [](PyObject *object) -> const ObjectIterable * {
                const auto found = predicates.find(object);
                return found == predicates.end() ? nullptr : found->second;
            };
            m_saved = hvk::python::PyToolkit::setObjectHooks(hooks);
        }
        ~PredicatePrefix()
        {
            // The destructor body runs before the members are destroyed, so the map's raw pointers
            // are dropped while m_objects still keeps the Python objects alive.
            predicates.clear();
            hvk::python::PyToolkit::setObjectHooks(m_saved);
        }

        // Makes a bare Python object and registers the query under its address. The map keeps only
        // a pointer to the query, so the query must stay in place for as long as the object is
        // looked up.
        PyObject *predicate(const ObjectIterable &query)
        {
            PyObject *object = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
            // Keeping the object alive also keeps its address unique: a freed object's address
            // could be given to the next one, which would then replace its entry in the map.
            m_objects.emplace_back(object);
            predicates[object] = &query;
            return object;
        }

        hvk::python::ObjectHooks m_saved;
        std::vector<hvk::python::shared_py_object> m_objects;
    };

    void BM_PredicateCacheHit(benchmark::State &state)
    {
        const std::uint64_t count = 1024;
        const std::uint64_t rounds = 100;
        PredicatePrefix prefix;
        {
            // Held through unique_ptr because predicates stores the queries' addresses: when the
            // vector grows it moves the pointers, not the iterables themselves.
            std::vector<std::unique_ptr<ObjectIterable>> queries;
            std::vector<PyObject *> objects;
            for (std::uint64_t i = 0; i < count; ++i) {
                // A different key for each query, from 64 up to 65536. It is passed as a range of
                // one element, &key to &key + 1.
                const UniqueAddress key(hvk::Address(64 * (i + 1)), 1);
                queries.push_back(over(prefix.m_fixture,
                                       std::make_unique<hvk::FT_FixedKeyIterator<UniqueAddress>>(&key, &key + 1, -1, true),
                                       true));
                objects.push_back(prefix.predicate(*queries.back()));
            }
            hvk::object_model::PredicateFactory cache;
            std::unordered_map<PyObject *, std::shared_ptr<ObjectIterable>> peer;
            std::shared_mutex mutex;
            for (PyObject *object : objects) {
                // The first get fills the cache, so the timed calls find their entries there. The
                // peer map stores the pointers the cache returned, so both sides look up the same
                // results.
                peer[object] = cache.get(object);
            }
            std::uint64_t found = 0;
            hvk::bench::compare(
                state, "shared_map", count * rounds,
                [&] {
                    for (std::uint64_t r = 0; r < rounds; ++r) {
                        for (PyObject *object : objects) {
                            found += cache.get(object) ? 1 : 0;
                        }
                    }
                },
                [&] {
                    for (std::uint64_t r = 0; r < rounds; ++r) {
                        for (PyObject *object : objects) {
                            // Locked for each lookup, not once per round, since a map shared
                            // between threads would pay this on every find.
                            const std::shared_lock<std::shared_mutex> lock(mutex);
                            const auto it = peer.find(object);
                            found += it != peer.end() && it->second ? 1 : 0;
                        }
                    }
                });
            benchmark::DoNotOptimize(found);
        }
    }
    BENCHMARK(BM_PredicateCacheHit)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

    // Each round a commit moves the prefix on (outside the figures), so every object's copy is
    // rebuilt from its bytes.
    void BM_PredicateCacheRebuild(benchmark::State &state)
    {
        const std::uint64_t count = 1024;
        PredicatePrefix prefix;
        {
            const auto query_ptr = over(prefix.m_fixture, twentyNodes(), true);
            const ObjectIterable &query = *query_ptr;
            std::vector<PyObject *> objects;
            for (std::uint64_t i = 0; i < count; ++i) {
                // All 1024 objects stand for the same query, so every rebuild reads equal bytes
                // and the peer can work from a single buffer.
                objects.push_back(prefix.predicate(query));
            }
            hvk::object_model::PredicateFactory cache;
            for (PyObject *object : objects) {
                // Puts each object in the cache before the timing starts, so that the timed calls
                // replace an existing copy and do not make a first one.
                cache.get(object);
            }
            std::vector<std::uint8_t> bytes;
            query.serialize(bytes);
            std::uint64_t made = 0;
            hvk::bench::compare(
                state, "deserialize", count,
                [&] {
                    {
                        // The allocation gives the commit a change to store. The lock's block ends
                        // before commit() is called.
                        const hvk::FixtureLock lock(prefix.m_fixture);
                        prefix.m_fixture->alloc(64);
                    }
                    prefix.m_fixture->commit();
                },
                [&] {
                    for (PyObject *object : objects) {
                        made += cache.get(object) ? 1 : 0;
                    }
                },
                [&] {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        auto position = bytes.cbegin();
                        // Reads the bytes serialized once before the timing, so the peer leaves
                        // out the cache lookup that the other side pays on top of the same
                        // deserialize.
                        made += ObjectIterable::deserialize(prefix.m_fixture, position, bytes.cend()) ? 1 : 0;
                    }
                });
            benchmark::DoNotOptimize(made);
        }
    }
    BENCHMARK(BM_PredicateCacheRebuild)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}
