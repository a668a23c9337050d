/*
 * Checks the cache that `PredicateFactory` keeps of query objects, keyed by Python object. A hook
 * looks each test object up in a static map and returns the `ObjectIterable` stored for it, and
 * the cache hands back its own copy of that. Some queries read tag data and so show whether a copy
 * follows a commit; others hold one fixed key and serve to fill slots. Eviction is observed from
 * outside, by whether a second `get` returns the same pointer.
 */
#include "tags/TagTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/PredicateFactory.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Keys = std::vector<std::uint64_t>;

        // Predicate objects: plain Python objects that stand for query objects, each holding
        // its query through the object hook. Objects 1, 3 and 5 are tagged "odd".
        class PredicateCache : public test::TagIndexTest
        {
        protected:
            void SetUp() override
            {
                TagIndexTest::SetUp();
                python::ObjectHooks hooks = test::TestObjects::hooks();
                // The lambda captures nothing and so reaches the queries through the static map.
                // Objects without an entry yield null, which is how an object that is no query is
                // told apart.
                hooks.m_object_iterable = [](PyObject *object) -> const ObjectIterable * {
                    const auto found = s_queries.find(object);
                    return found == s_queries.end() ? nullptr : found->second.get();
                };
                python::PyToolkit::setObjectHooks(hooks);
                // Memo n sits at index n - 1 with address 0x1000 * n, so `keysOf` gets the number
                // back by division: 0x5000 / 0x1000 = 5.
                for (std::uint64_t n = 1; n <= 6; ++n) {
                    m_memos.push_back(memo(0x1000 * n));
                }
                tagAll({1, 3, 5});
            }

            // The map is static and would carry over into the next test, and its iterables were
            // built on the fixture, so everything is let go before the base class tears down.
            void TearDown() override
            {
                s_queries.clear();
                m_objects.clear();
                m_memos.clear();
                TagIndexTest::TearDown();
            }

            void tagAll(const std::vector<std::size_t> &numbers)
            {
                const python::shared_py_object odd = text("odd");
                for (const std::size_t n : numbers) {
                    addTags(tags(), m_memos[n - 1].get(), {odd.get()});
                }
                FixtureLock lock(m_fixture);
                tags().flush();
            }

            // A new object holding the query (a predicate unless told otherwise).
            PyObject *holding(std::unique_ptr<FT_Iterator<UniqueAddress>> query, bool predicate_only = true)
            {
                // `m_objects` owns the new reference and the caller gets a borrowed pointer. That
                // pointer survives growth of the vector, which moves the owners and not the
                // object, and because the object stays alive its address stays a unique key in
                // `s_queries`.
                PyObject *object = m_objects
                                       .emplace_back(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)))
                                       .get();
                s_queries[object] = std::make_shared<ObjectIterable>(
                    m_fixture, std::unique_ptr<FT_IteratorBase>(std::move(query)), nullptr, nullptr,
                    ObjectIterable::ObserverList(), ObjectIterable::FilterList(), predicate_only);
                return object;
            }

            PyObject *oddPredicate()
            {
                const python::shared_py_object odd = text("odd");
                return holding(tags().makeIterator({tags().getShortTag(odd.get())}, -1));
            }

            // A query over a range of one key, so `keysOf` gives just `{n}`, whatever is tagged.
            PyObject *fixedPredicate(std::uint64_t n)
            {
                const UniqueAddress key(Address(0x1000 * n), 1);
                return holding(std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(&key, &key + 1, -1, true));
            }

            // Runs the query with direction -1, which gives the highest address first, hence 5, 3,
            // 1. A null query gives no keys.
            static Keys keysOf(const ObjectIterable &iterable)
            {
                Keys keys;
                const auto query = iterable.beginFTQuery(-1);
                while (query && !query->isEnd()) {
                    UniqueAddress key;
                    query->next(&key);
                    keys.push_back(key.getAddress().m_value / 0x1000);
                }
                return keys;
            }

            static inline std::unordered_map<PyObject *, std::shared_ptr<ObjectIterable>> s_queries;
            std::vector<python::shared_py_object> m_objects;
            std::vector<python::shared_py_object> m_memos;
        };
    }

    // A hit in the same state is the cached copy; once the prefix moves to another state the
    // copy is rebuilt from the bytes and reads the data of that state.
    TEST_F(PredicateCache, ACopyIsRebuiltWhenThePrefixMovesOn)
    {
        PredicateFactory cache;
        PyObject *predicate = oddPredicate();
        const auto first = cache.get(predicate);
        EXPECT_NE(first.get(), s_queries[predicate].get());
        EXPECT_EQ(cache.get(predicate), first);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(keysOf(*first), (Keys{5, 3, 1}));
        EXPECT_TRUE(first->isPredicateOnly());

        tagAll({2});
        m_fixture->commit();
        const auto rebuilt = cache.get(predicate);
        EXPECT_NE(rebuilt, first);
        // The predicate object was not touched after memo 2 was tagged; the same query, rebuilt,
        // now finds it. The size of 1 below shows that the new copy replaced the old one and took
        // no second slot.
        EXPECT_EQ(keysOf(*rebuilt), (Keys{5, 3, 2, 1}));
        EXPECT_EQ(cache.get(predicate), rebuilt);
        EXPECT_EQ(cache.size(), 1u);
    }

    TEST_F(PredicateCache, WhatIsNoPredicateIsRefused)
    {
        PredicateFactory cache;
        const python::shared_py_object plain(PyLong_FromLong(7));
        // An `ObjectIterable` with the predicate flag off, for the case where the type is right
        // and the object is still refused.
        PyObject *query = holding(nullptr, false);
        const struct
        {
            PyObject *object;
            const char *message;
        } cases[] = {
            {nullptr, "Invalid predicate key"},
            {plain.get(), "Predicate object must be an ObjectIterable"},
            {query, "Predicate object must be created with hvk.predicate"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.message);
            expectError<InputException>([&] { cache.get(c.object); }, c.message);
            // A refused object must not take up a slot.
            EXPECT_EQ(cache.size(), 0u);
        }
        expectError<InputException>([] { PredicateFactory(0); }, "Invalid predicate cache capacity");
    }

    // A full cache frees the first slot not filled or hit since the hand last passed it; an
    // object freed and asked again is serialised and rebuilt anew.
    TEST_F(PredicateCache, TheClockGivesUsedSlotsASecondChance)
    {
        PredicateFactory cache;
        std::vector<PyObject *> objects;
        std::vector<std::shared_ptr<ObjectIterable>> copies;
        // The first 1024 objects fill the cache and two more force evictions. They share only six
        // different queries, so filling 1024 slots also shows that entries go by object, not by
        // query.
        for (std::uint64_t i = 0; i < 1026; ++i) {
            objects.push_back(fixedPredicate(i % 6 + 1));
        }
        for (std::size_t i = 0; i < 1024; ++i) {
            // Holding the copies keeps evicted ones alive, so a rebuilt copy cannot get the same
            // address and pass for a hit.
            copies.push_back(cache.get(objects[i]));
        }
        EXPECT_TRUE(cache.isFull());
        // every slot was filled since: the first sweep only clears, the second frees slot 1
        cache.get(objects[1024]);
        EXPECT_EQ(cache.size(), 1024u);
        EXPECT_EQ(cache.get(objects[2]), copies[2]);
        // the hit on slot 2 saves it: slot 3 goes
        cache.get(objects[1025]);
        EXPECT_EQ(cache.get(objects[0]), copies[0]);
        EXPECT_EQ(cache.get(objects[2]), copies[2]);
        // Objects 1 and 3 hold keys 2 and 4 (`i % 6 + 1`), so a mix-up of the two would show. Each
        // `get` here needs a slot in a full cache and evicts another entry, which leaves the size
        // at 1024.
        for (const std::size_t evicted : {1, 3}) {
            SCOPED_TRACE(evicted);
            const auto again = cache.get(objects[evicted]);
            EXPECT_NE(again, copies[evicted]);
            EXPECT_EQ(keysOf(*again), keysOf(*copies[evicted]));
        }
        EXPECT_EQ(cache.size(), 1024u);
    }

    // With one slot every new object takes the slot of the last one.
    TEST_F(PredicateCache, OneSlotIsEvictedAndRefilled)
    {
        PredicateFactory cache(1);
        PyObject *a = fixedPredicate(1);
        PyObject *b = fixedPredicate(2);
        const auto first_a = cache.get(a);
        EXPECT_EQ(cache.get(a), first_a);
        // Even a slot that was just hit is taken: with one slot, the hand comes round to it again
        // after clearing its mark.
        const auto first_b = cache.get(b);
        EXPECT_EQ(keysOf(*first_b), Keys{2});
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.get(b), first_b);
        const auto second_a = cache.get(a);
        EXPECT_NE(second_a, first_a);
        EXPECT_EQ(keysOf(*second_a), Keys{1});
        EXPECT_EQ(cache.size(), 1u);
    }

}
