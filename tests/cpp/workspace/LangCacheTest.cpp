#include "workspace/LangObjects.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <workspace/LangCache.hpp>

namespace hvk
{

    namespace
    {
        class LangCacheTest : public test::LangObjectsTest
        {
        protected:
            // Caches a new object that only the cache holds; returns its weak reference.
            PyObject *addUnheld(LangCache &cache, std::uint16_t id, std::uint64_t address)
            {
                PyObject *weak = nullptr;
                PyObject *object = watched(weak);
                cache.add(id, address, object);
                Py_DECREF(object);
                return weak;
            }
        };
    }

    TEST_F(LangCacheTest, CapacityIsTheDefaultOrAtLeastTheMinimum)
    {
        const struct
        {
            std::optional<std::uint64_t> asked;
            std::uint64_t capacity;
        } cases[] = {{std::nullopt, 1024}, {50, 128}, {128, 128}, {3000, 3000}};
        for (const auto &c : cases) {
            LangCache cache(c.asked);
            EXPECT_EQ(cache.getCapacity(), c.capacity);
            EXPECT_EQ(cache.size(), 0u);
            EXPECT_FALSE(cache.isFull());
        }
    }

    // Every object stays referenced, so nothing is evicted: the slots double up to the capacity,
    // then grow by half, at least by the step.
    TEST_F(LangCacheTest, SlotsDoubleToTheCapacityThenGrowByHalfWhenAllAreReferenced)
    {
        const struct
        {
            std::optional<std::uint32_t> step;
            std::vector<std::uint64_t> full_at;
        } cases[] = {{std::nullopt, {128, 256, 512, 1024, 1536, 2304}},
                     {5, {128, 256, 512, 1024, 1536, 2304}},
                     {1000, {128, 256, 512, 1024, 2024, 3036}}};
        for (const auto &c : cases) {
            LangCache cache(std::nullopt, c.step);
            std::vector<PyObject *> objects;
            for (std::uint64_t count = 1; count <= c.full_at.back() + 1; ++count) {
                objects.push_back(held());
                cache.add(1, 8 * count, objects.back());
                const bool full = std::find(c.full_at.begin(), c.full_at.end(), count) != c.full_at.end();
                ASSERT_EQ(cache.isFull(), full) << count << " objects";
                ASSERT_EQ(cache.size(), count);
            }
            for (std::uint64_t i = 0; i < objects.size(); ++i) {
                ASSERT_TRUE(gives(cache.get(1, 8 * (i + 1)), objects[i])) << "object " << i;
                EXPECT_EQ(Py_REFCNT(objects[i]), 2) << "object " << i;
            }
        }
    }

    TEST_F(LangCacheTest, ClockEvictsUnreferencedObjectsAfterASecondChance)
    {
        LangCache cache(128);
        std::vector<PyObject *> weak;
        for (std::uint64_t slot = 0; slot < 128; ++slot) {
            weak.push_back(addUnheld(cache, 1, 8 * slot));
        }
        PyObject *kept = PyWeakref_GetObject(weak[3]);
        Py_INCREF(kept);

        // The first pass clears every bit; the second takes the slot after the hand.
        addUnheld(cache, 1, 4096);
        EXPECT_FALSE(alive(weak[1]));
        // Looked up since that pass: survives the next one, which passes the referenced object.
        EXPECT_TRUE(gives(cache.get(1, 16), PyWeakref_GetObject(weak[2])));
        addUnheld(cache, 1, 4104);
        EXPECT_TRUE(alive(weak[2]));
        EXPECT_FALSE(alive(weak[4]));
        for (std::uint64_t slot : {0, 5, 6, 127}) {
            EXPECT_TRUE(alive(weak[slot])) << "slot " << slot;
        }

        for (std::uint64_t i = 0; i < 1000; ++i) {
            addUnheld(cache, 2, 8 * i);
            ASSERT_TRUE(cache.isFull());
            ASSERT_EQ(cache.size(), 128u) << "grew while unreferenced objects were cached";
        }
        EXPECT_TRUE(gives(cache.get(1, 24), kept)) << "a referenced object was evicted";
        EXPECT_EQ(Py_REFCNT(kept), 2);
        Py_DECREF(kept);
    }

    // Until a commit every new object stays referenced: past the capacity, an add that turned the
    // clock over every slot each time would cost the whole transaction the square of its size.
    TEST_F(LangCacheTest, AddsLookAtFewSlotsEachWhileEveryObjectIsReferenced)
    {
        LangCache cache;
        for (std::uint64_t count = 1; count <= 120000; ++count) {
            cache.add(1, 8 * count, held());
            ASSERT_LE(cache.getSlotVisits(), 16 * count) << count << " objects";
        }
        EXPECT_EQ(cache.size(), 120000u);
    }

    // A commit lets go of the objects that grew the cache past its capacity (all, or all but a
    // few): the objects read next are evicted at the capacity, not once the grown slots are full,
    // and the empty slots left behind do not lengthen the clock's turns.
    TEST_F(LangCacheTest, AfterACommitTheCapacityBoundsTheCacheAgain)
    {
        constexpr std::uint64_t capacity = 128;
        for (const std::uint64_t kept : {0, 64}) {
            SCOPED_TRACE(::testing::Message() << kept << " objects kept");
            LangCache cache(capacity);
            // The kept ones are spread out, so the emptied slots lie between them.
            const auto is_kept = [&](std::uint64_t i) { return kept && i % (40 * capacity / kept) == 0; };
            std::vector<PyObject *> pending;
            for (std::uint64_t i = 0; i < 40 * capacity; ++i) {
                pending.push_back(is_kept(i) ? held() : PyObject_CallNoArgs(m_type));
                cache.add(1, 8 * i, pending.back());
            }
            for (std::uint64_t i = 0; i < pending.size(); ++i) {
                if (!is_kept(i)) {
                    Py_DECREF(pending[i]);
                }
            }
            cache.clear(true, false);
            ASSERT_EQ(cache.size(), kept);

            const std::uint64_t visits = cache.getSlotVisits();
            for (std::uint64_t i = 0; i < 10 * capacity; ++i) {
                addUnheld(cache, 2, 8 * i);
                ASSERT_LE(cache.size(), capacity) << i << " objects read";
            }
            EXPECT_LE(cache.getSlotVisits() - visits, 16 * 10 * capacity);
            for (std::uint64_t i = 0; i < pending.size(); ++i) {
                if (is_kept(i)) {
                    EXPECT_TRUE(gives(cache.get(1, 8 * i), pending[i])) << "a referenced object was evicted";
                }
            }
        }
    }

    // Only the slot under the hand holds an unreferenced object: a turn of the clock that left
    // it out would grow the cache past its capacity instead of evicting it.
    TEST_F(LangCacheTest, ClockLooksAtTheSlotUnderItsHand)
    {
        LangCache cache(128);
        PyObject *first = addUnheld(cache, 1, 0);
        for (std::uint64_t slot = 1; slot < 128; ++slot) {
            cache.add(1, 8 * slot, held());
        }
        cache.add(1, 4096, held());
        EXPECT_FALSE(alive(first));
        EXPECT_TRUE(cache.isFull());
        EXPECT_EQ(cache.size(), 128u);
    }

    // A key added again keeps one slot and one object: a second slot would leave the first
    // entry behind, unreachable, with its object held.
    TEST_F(LangCacheTest, AddingACachedKeyReplacesItsObjectInPlace)
    {
        LangCache cache(128);
        PyObject *first = held();
        PyObject *second = held();
        cache.add(1, 64, first);
        cache.add(1, 64, first);
        EXPECT_EQ(Py_REFCNT(first), 2);
        cache.add(1, 64, second);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(Py_REFCNT(first), 1) << "the replaced object is still held";
        EXPECT_TRUE(gives(cache.get(1, 64), second));
        EXPECT_TRUE(cache.erase(1, 64, false, false));
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(Py_REFCNT(second), 1);
        EXPECT_EQ(cache.get(1, 64), nullptr);
    }

    // erase on each of a referenced and an unreferenced entry, and clear over both, with each
    // pair of flags.
    TEST_F(LangCacheTest, EraseAndClearKeepOrDropOrAbandonTheirObjects)
    {
        const struct
        {
            bool only_unreferenced;
            bool defunct;
            // Of the referenced entry: kept in the cache; its count once it left (ours, or ours
            // and the abandoned one). The unreferenced entry always leaves, and lives on only
            // when abandoned.
            bool referenced_kept;
            Py_ssize_t referenced_count;
        } cases[] = {{true, false, true, 2}, {false, false, false, 1}, {true, true, true, 2}, {false, true, false, 2}};
        for (const bool by_clear : {false, true}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << (by_clear ? "clear" : "erase") << " only_unreferenced "
                                                << c.only_unreferenced << " defunct " << c.defunct);
                LangCache cache(128);
                PyObject *referenced = held();
                cache.add(1, 8, referenced);
                PyObject *unreferenced = addUnheld(cache, 2, 8);
                if (by_clear) {
                    cache.clear(c.only_unreferenced, c.defunct);
                } else {
                    EXPECT_EQ(cache.erase(1, 8, c.only_unreferenced, c.defunct), !c.referenced_kept);
                    EXPECT_TRUE(cache.erase(2, 8, c.only_unreferenced, c.defunct));
                }
                EXPECT_EQ(cache.size(), c.referenced_kept ? 1u : 0u);
                EXPECT_EQ(gives(cache.get(1, 8), referenced), c.referenced_kept);
                EXPECT_EQ(cache.get(2, 8), nullptr);
                EXPECT_EQ(Py_REFCNT(referenced), c.referenced_count);
                EXPECT_EQ(alive(unreferenced), c.defunct);
                if (c.defunct) {
                    // Give back what the cache abandoned.
                    Py_DECREF(PyWeakref_GetObject(unreferenced));
                    if (!c.referenced_kept) {
                        Py_DECREF(referenced);
                    }
                }
            }
        }
    }

    TEST_F(LangCacheTest, DestructionReleasesEveryObject)
    {
        PyObject *object = held();
        PyObject *unreferenced = nullptr;
        {
            LangCache cache(128);
            cache.add(1, 8, object);
            unreferenced = addUnheld(cache, 2, 8);
        }
        EXPECT_EQ(Py_REFCNT(object), 1);
        EXPECT_FALSE(alive(unreferenced));
    }

    TEST_F(LangCacheTest, KeysNeverCachedChangeNothing)
    {
        LangCache cache(128);
        PyObject *object = held();
        cache.add(1, 8, object);
        EXPECT_EQ(cache.get(1, 16), nullptr);
        EXPECT_EQ(cache.get(2, 8), nullptr);
        EXPECT_TRUE(cache.erase(1, 16, true, false));
        cache.moveFrom(cache, 2, 8, 1, 16);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_TRUE(gives(cache.get(1, 8), object));
        EXPECT_EQ(Py_REFCNT(object), 2);
    }

    TEST_F(LangCacheTest, ClearDefunctForgetsEntriesWithoutReleasingThem)
    {
        LangCache cache(128);
        PyObject *object = held();
        cache.add(1, 8, object);
        PyObject *unreferenced = addUnheld(cache, 1, 16);
        cache.clearDefunct();
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(cache.get(1, 8), nullptr);
        EXPECT_EQ(Py_REFCNT(object), 2);
        EXPECT_TRUE(alive(unreferenced));
        Py_DECREF(object);
        Py_DECREF(PyWeakref_GetObject(unreferenced));
    }

    // The moved object keeps its one cached reference; one it replaces is released.
    TEST_F(LangCacheTest, MoveFromGivesTheObjectANewKey)
    {
        const struct
        {
            bool same_cache;
            bool target_cached;
        } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "same cache " << c.same_cache << ", target cached "
                                              << c.target_cached);
            LangCache target(128);
            LangCache other(128);
            LangCache &source = c.same_cache ? target : other;
            PyObject *object = held();
            source.add(1, 8, object);
            PyObject *replaced = c.target_cached ? addUnheld(target, 2, 16) : nullptr;
            target.moveFrom(source, 1, 8, 2, 16);
            EXPECT_EQ(source.get(1, 8), nullptr);
            EXPECT_TRUE(gives(target.get(2, 16), object));
            EXPECT_EQ(Py_REFCNT(object), 2);
            EXPECT_EQ(target.size(), 1u);
            EXPECT_EQ(other.size(), 0u);
            if (replaced) {
                EXPECT_FALSE(alive(replaced));
            }
            target.moveFrom(target, 2, 16, 2, 16);
            EXPECT_TRUE(gives(target.get(2, 16), object)) << "a move onto its own key";
        }
    }

    // A full cache whose every slot is taken and referenced gets the moved object in new room.
    TEST_F(LangCacheTest, MoveIntoAFullCacheEvictsOrGrows)
    {
        LangCache target(128);
        LangCache source(128);
        PyObject *first = addUnheld(target, 1, 0);
        for (std::uint64_t slot = 1; slot < 128; ++slot) {
            target.add(1, 8 * slot, held());
        }
        for (const std::uint64_t address : {4096, 4104}) {
            PyObject *object = held();
            source.add(1, address, object);
            target.moveFrom(source, 1, address, 2, address);
            EXPECT_TRUE(gives(target.get(2, address), object));
            EXPECT_EQ(Py_REFCNT(object), 2);
        }
        EXPECT_FALSE(alive(first));
        EXPECT_EQ(target.size(), 129u);
        EXPECT_EQ(source.size(), 0u);
    }

    // Objects leave the cache only once it is unlocked: a finaliser calling the cache would
    // otherwise find it held by its own thread.
    TEST_F(LangCacheTest, FinalisersOfReleasedObjectsMayCallTheCache)
    {
        PyObject *type = touchingType();
        ASSERT_NE(type, nullptr);

        LangCache cache(128);
        touched_cache = &cache;
        const auto add = [&](std::uint16_t id, std::uint64_t address) {
            PyObject *object = PyObject_CallNoArgs(type);
            cache.add(id, address, object);
            Py_DECREF(object);
        };
        for (std::uint64_t slot = 0; slot < 128; ++slot) {
            add(1, 8 * (slot + 1));
        }
        add(1, 4096); // evicts
        add(1, 8);    // replaces
        cache.erase(1, 32, false, false);
        add(2, 8);
        cache.moveFrom(cache, 2, 8, 1, 40); // replaces
        EXPECT_EQ(finalised, 4);
        cache.clear(true, false);
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(finalised, 131);
        EXPECT_EQ(failed_touches, 0);
        Py_DECREF(type);
    }

}
