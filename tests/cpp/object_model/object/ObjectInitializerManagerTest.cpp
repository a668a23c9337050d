/*
 * Exercises the pool that hands out one initializer per object address and keeps the active slots
 * packed at the front, with closed ones behind them for reuse. Finding an object swaps it into
 * slot zero, closing swaps it with the last active slot, and adding takes the slot just past the
 * active ones. Hand-worked cases pin these moves, a randomized run repeats them against a vector
 * model, and the last case counts heap allocations. The objects are local ints whose addresses act
 * as keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <object_model/object/ObjectInitializerManager.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
#include "support/AllocationCounter.hpp"

namespace hvk::object_model
{

    using hvk::testing::expectError;

    class ObjectInitializerManagerTest : public test::InitializerTest
    {
    protected:
        // Every slot below the active count serves the object at its place, and says so.
        static void expectSlots(const ObjectInitializerManager &manager, const std::vector<const void *> &objects)
        {
            // ASSERT_EQ returns from this helper alone, so the loop never asks for slots the
            // manager does not have active. A caller that must stop too wraps the call in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_EQ(manager.getActiveCount(), objects.size());
            for (std::uint32_t i = 0; i < objects.size(); ++i) {
                EXPECT_EQ(manager.slotAt(i)->getObject(), objects[i]) << "slot " << i;
                EXPECT_EQ(manager.slotAt(i)->getPosition(), i);
                EXPECT_FALSE(manager.slotAt(i)->isClosed());
            }
        }
    };

    TEST_F(ObjectInitializerManagerTest, FindsAPendingObjectAndSwapsItIntoSlotZero)
    {
        int a = 0, b = 0, c = 0, missing = 0;
        pool().addInitializerFor<ObjectInitializer>(&a, m_class);
        pool().addInitializerFor<ObjectInitializer>(&b, m_class);
        pool().addInitializerFor<ImmutableObjectInitializer>(&c, m_class);
        expectSlots(pool(), {&a, &b, &c});
        // c sits in slot 2, so the lookup swaps it with a in slot 0 and b stays: {a, b, c} becomes
        // {c, b, a}. The initializers move with their objects and have their positions updated.
        ObjectInitializer &found = pool().getInitializer(&c);
        EXPECT_EQ(found.getPosition(), 0u);
        EXPECT_EQ(typeid(found), typeid(ImmutableObjectInitializer));
        expectSlots(pool(), {&c, &b, &a});
        EXPECT_EQ(pool().findInitializer(&c), &found);
        expectSlots(pool(), {&c, &b, &a});
        EXPECT_EQ(pool().findInitializer(&missing), nullptr);
        expectError<InternalException>([&] { pool().getInitializer(&missing); }, "Initializer not found");

        // Closing swaps with the last active slot.
        pool().closeAt(0);
        // c went from slot 0 to slot 2 and a came back to the front. Slot 2 still exists past the
        // active count, closed but with a correct position.
        expectSlots(pool(), {&a, &b});
        EXPECT_TRUE(pool().slotAt(2)->isClosed());
        EXPECT_EQ(pool().slotAt(2)->getPosition(), 2u);
        pool().getInitializer(&b).close();
        pool().getInitializer(&a).close();
    }

    TEST_F(ObjectInitializerManagerTest, AnObjectRegisteredTwiceHasOneFreshInitializer)
    {
        int a = 0;
        ObjectInitializer &first = pool().addInitializerFor<ObjectInitializer>(&a, m_class);
        first.set({1, 0}, StorageClass::INT64, 5, 0);
        first.incRef(true);
        // Adding the same address while its initializer is open discards the pending member and
        // the tag reference. Use only the newest reference afterwards, as the first may name the
        // same reused initializer.
        ObjectInitializer &second = pool().addInitializerFor<ObjectInitializer>(&a, m_class);
        expectSlots(pool(), {&a});
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(second.getRefCounts(), std::make_pair(0u, 0u));
        second.close();
    }

    TEST_F(ObjectInitializerManagerTest, ReusesAClosedSlotOnlyForTheSameKind)
    {
        ObjectInitializerManager manager;
        int a = 0;
        ObjectInitializer *mutable_one = &manager.addInitializerFor<ObjectInitializer>(&a, m_class);
        manager.closeAt(0);
        EXPECT_EQ(&manager.addInitializerFor<ObjectInitializer>(&a, m_class), mutable_one);
        manager.closeAt(0);
        // The other kind cannot reuse the closed initializer, so slot 0 gets a new one in its
        // place and the created count stays 1 instead of growing to 2. The old pointer is not used
        // after this.
        ObjectInitializer &immutable = manager.addInitializerFor<ImmutableObjectInitializer>(&a, m_class);
        EXPECT_EQ(typeid(immutable), typeid(ImmutableObjectInitializer));
        EXPECT_EQ(manager.getCreatedCount(), 1u);
        manager.closeAt(0);
        EXPECT_EQ(typeid(manager.addInitializerFor<ObjectInitializer>(&a, m_class)), typeid(ObjectInitializer));
        manager.closeAt(0);
    }

    // Random adds of both kinds, finds and closes against a model of the active objects in slot
    // order, the kind held by every slot and the initializer a same-kind reuse must hand back.
    TEST_F(ObjectInitializerManagerTest, AgreesWithAModelOfActiveObjectsAndPositions)
    {
        for (const unsigned seed : {1u, 7u, 42u, 1234u, 99991u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            ObjectInitializerManager manager;
            int objects[16] = {};
            std::vector<const void *> active;
            // char and not bool, since std::vector<bool> yields proxies instead of the element
            // references std::swap needs. This vector and held also cover closed slots, so they
            // can be longer than active.
            std::vector<char> immutable; // per created slot
            std::vector<const ObjectInitializer *> held; // per created slot
            auto swapModel = [&](std::size_t i, std::size_t j) {
                std::swap(active[i], active[j]);
                std::swap(immutable[i], immutable[j]);
                std::swap(held[i], held[j]);
            };
            for (unsigned step = 0; step < 2000; ++step) {
                const void *object = &objects[rng() % 16];
                const auto at = std::find(active.begin(), active.end(), object);
                const unsigned op = rng() % 3;
                if (op == 0) {
                    const bool kind = rng() % 2 == 0;
                    // An object that is still active is closed before it is added again. With
                    // active {A, B, C}, adding A swaps it to the end and pops it, leaving {C, B};
                    // the new slot is 2, where A's old initializer is reused if the kind matches.
                    if (at != active.end()) {
                        const std::size_t i = at - active.begin();
                        swapModel(i, active.size() - 1);
                        active.pop_back();
                    }
                    const std::size_t slot = active.size();
                    const bool reused = slot < held.size() && bool(immutable[slot]) == kind;
                    const ObjectInitializer *added = kind
                        ? static_cast<ObjectInitializer *>(&manager.addInitializerFor<ImmutableObjectInitializer>(object, m_class))
                        : &manager.addInitializerFor<ObjectInitializer>(object, m_class);
                    if (reused) {
                        ASSERT_EQ(added, held[slot]) << "step " << step;
                    }
                    if (slot == held.size()) {
                        immutable.push_back(kind);
                        held.push_back(added);
                    }
                    immutable[slot] = kind;
                    held[slot] = added;
                    active.push_back(object);
                } else if (op == 1) {
                    const ObjectInitializer *found = manager.findInitializer(object);
                    ASSERT_EQ(found != nullptr, at != active.end()) << "step " << step;
                    if (found) {
                        // The iterator was taken before the lookup and the model has not changed
                        // since, so it still gives the object's old slot.
                        swapModel(at - active.begin(), 0);
                        ASSERT_EQ(found, held[0]);
                    }
                } else if (!active.empty()) {
                    const std::size_t i = rng() % active.size();
                    manager.closeAt(static_cast<std::uint32_t>(i));
                    swapModel(i, active.size() - 1);
                    active.pop_back();
                }
                ASSERT_NO_FATAL_FAILURE(expectSlots(manager, active)) << "step " << step;
                ASSERT_EQ(manager.getCreatedCount(), held.size());
                // Runs over closed slots too: a swap or a replacement must leave every created
                // slot with the expected initializer, kind and position.
                for (std::uint32_t i = 0; i < held.size(); ++i) {
                    ASSERT_EQ(manager.slotAt(i), held[i]) << "step " << step;
                    ASSERT_EQ(typeid(*manager.slotAt(i)) == typeid(ImmutableObjectInitializer), bool(immutable[i]));
                    ASSERT_EQ(manager.slotAt(i)->getPosition(), i);
                }
            }
            while (manager.getActiveCount() > 0) {
                manager.closeAt(0);
            }
        }
    }

    TEST_F(ObjectInitializerManagerTest, BuildingObjectsInARowAllocatesNothingOnceWarm)
    {
        int objects[4] = {};
        // Closes each initializer before the next is added, so the builds take turns in one slot
        // and never need four.
        auto build = [&](const void *object) {
            ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(object, m_class);
            for (std::uint32_t index = 1; index <= 3; ++index) {
                initializer.set({index, 0}, StorageClass::INT64, index, 0);
            }
            initializer.close();
        };
        // The first round may allocate the slot and its member storage, so it has to finish before
        // the counter starts.
        for (const int &object : objects) {
            build(&object);
        }
        {
            // The counter sees an allocation, so a count of 0 below means none was made.
            hvk::test::AllocationCounter probe;
            const std::vector<int> one(1);
            ASSERT_EQ(probe.count(), 1u);
        }
        hvk::test::AllocationCounter counter;
        // Each build sets the same three members as the warm-up, so storage that grows or a slot
        // that is not reused shows as a nonzero count.
        for (int i = 0; i < 10000; ++i) {
            build(&objects[i % 4]);
        }
        EXPECT_EQ(counter.count(), 0u);
    }

}
