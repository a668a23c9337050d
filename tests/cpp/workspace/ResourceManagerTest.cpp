/*
 * Checks a manager that lists resources by type and address, hands them out by type and counts the
 * locks held on each. The tests register plain local objects, take shared or exclusive locks as
 * owning pointers, and watch the count rise and fall as these pointers live and die. Selections
 * must pass over or wait for held resources, which is shown by a second thread that may return
 * only after a hold ends. The stress test at the end runs listing, locking and selecting together
 * on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <testing/ExpectError.hpp>
#include <testing/RunThreads.hpp>
#include <workspace/ResourceManager.hpp>

namespace hvk
{

    namespace
    {
        // The types matter as lookup keys. The plain int is written only under an exclusive hold,
        // so the stress test can tell lost updates from its total.
        struct Factory
        {
            int m_value = 0;
        };
        struct Index
        {
            int m_value = 0;
        };
        // Never registered, so that a lookup by its type finds nothing.
        struct Missing
        {
        };

        // Type and address together identify a resource, so separate calls for one object name the
        // same resource. The objects are locals of the tests and must outlive their use through
        // the manager.
        template <typename T> ResourcePtr ptrOf(T &resource) { return ResourcePtr(typeid(T), &resource); }

        // getLocks wants proof that the manager's own mutex is held. The count may be out of date
        // once this returns, so ask only while no other thread locks or releases the resource.
        std::uint32_t locksOf(const ResourceManager &manager, const ResourcePtr &resource)
        {
            progressive_mutex::scoped_lock held(manager.getMutex());
            held.lock();
            return manager.getLocks(resource, held);
        }

        // The tests append typeid's name, which differs between compilers, rather than spell it
        // out.
        const std::string c_no_match = "Match criteria did not match any available resource for type: ";

        // The call, made on another thread while the hold lives, returns only after the hold
        // is let go of (whenever the thread gets to run).
        template <typename Call> void expectWaitsFor(ResourceManager::LockPtr hold, Call call)
        {
            // Both flags are atomic, as the two threads read and write them with no lock between
            // them.
            std::atomic<bool> started = false;
            std::atomic<bool> released = false;
            std::thread waiter([&] {
                started = true;
                call();
                EXPECT_TRUE(released.load());
            });
            // Without this wait the sleep could pass before the thread has even begun.
            while (!started.load()) {
                std::this_thread::yield();
            }
            // Gives a call that wrongly does not wait the time to return and find released still
            // false. A thread slower than this still passes, so a busy machine causes no false
            // failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Set before the hold goes: the other way round, a call that waited correctly could
            // return in between and read false.
            released = true;
            // Must come before the join, or the waiter would wait for the hold and this thread for
            // the waiter.
            hold.reset();
            waiter.join();
        }
    }

    TEST(ResourceManagerTest, SelectFindsTheResourceOfItsTypeOrRaises)
    {
        ResourceManager manager;
        Factory factory;
        Index index;
        manager.addNewResource(ptrOf(factory));
        manager.addNewResource(ptrOf(index));
        EXPECT_EQ(&manager.select<Factory>(), &factory);
        EXPECT_EQ(manager.trySelect<Index>(), &index);
        EXPECT_EQ(manager.trySelect<Missing>(), nullptr);
        testing::expectError<InternalException>([&] { manager.select<Missing>(); },
                                                c_no_match + typeid(Missing).name());
        // selecting leaves the resource free
        EXPECT_EQ(locksOf(manager, ptrOf(factory)), 0u);
    }

    TEST(ResourceManagerTest, RegistrationListsEachTypeAndAddressOnce)
    {
        ResourceManager manager;
        Factory first, second;
        manager.addNewResource(ptrOf(first));
        // Adding the same resource again changes nothing, and neither does the second deletion
        // further down.
        manager.addNewResource(ptrOf(first));
        EXPECT_EQ(manager.count(typeid(Factory)), 1u);
        // the same address under another type is another resource
        manager.addNewResource(ResourcePtr(typeid(Index), &first));
        EXPECT_EQ(manager.count(typeid(Index)), 1u);
        EXPECT_EQ(manager.count(typeid(Missing)), 0u);

        manager.addNewResource(ptrOf(second));
        manager.deleteResource(ptrOf(first));
        manager.deleteResource(ptrOf(first));
        EXPECT_EQ(manager.count(typeid(Factory)), 1u);
        EXPECT_EQ(&manager.select<Factory>(), &second);
        manager.deleteResource(ptrOf(second));
        EXPECT_EQ(manager.trySelect<Factory>(), nullptr);
        // The address of first was unlisted as a Factory only; its entry as an Index is untouched.
        EXPECT_EQ(manager.count(typeid(Index)), 1u);

        // a resource whose lock was asked for before it was listed is listed all the same
        Factory late;
        manager.getResourceMutex(ptrOf(late));
        manager.addNewResource(ptrOf(late));
        EXPECT_EQ(&manager.select<Factory>(), &late);
    }

    TEST(ResourceManagerTest, LocksAreCountedWhileTheyLive)
    {
        ResourceManager manager;
        Factory factory;
        const ResourcePtr resource = ptrOf(factory);
        manager.addNewResource(resource);
        // One resource must give one mutex object: with two, two holders could each lock their own
        // and not exclude each other.
        EXPECT_EQ(&manager.getResourceMutex(resource), &manager.getResourceMutex(resource));
        {
            const auto first = manager.lockShared(resource);
            const auto second = manager.lockShared(resource);
            // Shared holds do not exclude each other, so one thread can take both here without
            // waiting for itself.
            EXPECT_FALSE(second->isExclusive());
            EXPECT_EQ(locksOf(manager, resource), 2u);
        }
        EXPECT_EQ(locksOf(manager, resource), 0u);
        {
            const auto exclusive = manager.lockExclusive(resource);
            EXPECT_TRUE(exclusive->isExclusive());
            // An exclusive hold is not counted as one more lock but marked by a value of its own.
            EXPECT_EQ(locksOf(manager, resource), ResourceManager::c_exclusive);
        }
        EXPECT_EQ(locksOf(manager, resource), 0u);
        // a count at 0 stays there
        manager.onLockReleased(resource, false);
        EXPECT_EQ(locksOf(manager, resource), 0u);
    }

    // The lock and its count outlive the resource's listing: the hold stays exclusive, and a
    // listing again finds the resource free once it is let go of.
    TEST(ResourceManagerTest, ALockHeldAcrossDeleteResourceStaysValid)
    {
        ResourceManager manager;
        Factory factory;
        const ResourcePtr resource = ptrOf(factory);
        manager.addNewResource(resource);
        // Not const like the other locks, since ownership moves into expectWaitsFor, which ends
        // the hold.
        auto held = manager.lockExclusive(resource);
        manager.deleteResource(resource);
        manager.addNewResource(resource);
        // The resource is the only Factory listed, so select has nothing else to return and must
        // wait.
        expectWaitsFor(std::move(held), [&] { EXPECT_EQ(&manager.select<Factory>(), &factory); });
        EXPECT_EQ(locksOf(manager, resource), 0u);
    }

    TEST(ResourceManagerTest, SelectUniqueLocksAFreeAcceptedResource)
    {
        ResourceManager manager;
        Factory factories[4];
        for (Factory &factory : factories) {
            manager.addNewResource(ptrOf(factory));
        }
        const auto isNot = [&](int i) {
            // i is copied because the returned filter outlives the call's parameter; the array is
            // reached by reference and outlives both.
            return [&, i](const ResourcePtr &resource) { return resource.get() != &factories[i]; };
        };
        // all but one locked: every selection finds that one
        std::vector<ResourceManager::LockPtr> held;
        // Index 2 alone stays free. The filter below refuses index 0 as well, but 1 and 3 are
        // ruled out by their locks alone.
        for (int i : {0, 1, 3}) {
            held.push_back(manager.lockExclusive(ptrOf(factories[i])));
        }
        for (int round = 0; round < 8; ++round) {
            // The lock dies at the end of each round, which frees index 2 for the next one.
            const auto lock = manager.selectUnique(typeid(Factory), isNot(0), true);
            ASSERT_NE(lock, nullptr);
            EXPECT_EQ(lock->getResource().get(), &factories[2]);
            EXPECT_TRUE(lock->isExclusive());
            EXPECT_EQ(locksOf(manager, ptrOf(factories[2])), ResourceManager::c_exclusive);
        }
        // With nothing held any more, the null results below come from the filter or the type, not
        // from a lock.
        held.clear();

        const auto none = [](const ResourcePtr &) { return false; };
        // When no listed resource is accepted there is nothing to wait for: the call returns at
        // once, with null for false and an exception for true.
        EXPECT_EQ(manager.selectUnique(typeid(Factory), none, false), nullptr);
        EXPECT_EQ(manager.selectUnique(typeid(Missing), isNot(0), false), nullptr);
        testing::expectError<InternalException>([&] { manager.selectUnique(typeid(Factory), none, true); },
                                                c_no_match + typeid(Factory).name());
    }

    // A selection waits while every accepted resource is held, shared or exclusive.
    TEST(ResourceManagerTest, SelectionWaitsForAHeldResource)
    {
        ResourceManager manager;
        Factory factory;
        Factory other;
        manager.addNewResource(ptrOf(factory));
        manager.addNewResource(ptrOf(other));
        // other is free throughout, but it is not accepted, so the selection may not settle for
        // it.
        const auto onlyFactory = [&](const ResourcePtr &resource) { return resource.get() == &factory; };
        for (const bool exclusive : {true, false}) {
            SCOPED_TRACE(exclusive);
            const auto hold = [&] {
                return exclusive ? manager.lockExclusive(ptrOf(factory)) : manager.lockShared(ptrOf(factory));
            };
            expectWaitsFor(hold(), [&] {
                // The returned lock is a temporary and is gone after this statement, so the next
                // hold can be taken.
                EXPECT_EQ(manager.selectUnique(typeid(Factory), onlyFactory, true)->getResource().get(), &factory);
            });
            // trySelect has no filter and would return the free other at once, so only factory may
            // be listed for this half. It is listed again for the next pass.
            manager.deleteResource(ptrOf(other));
            expectWaitsFor(hold(), [&] { EXPECT_EQ(manager.trySelect<Factory>(), &factory); });
            manager.addNewResource(ptrOf(other));
        }
    }

    // Exclusive holders write, shared holders read and selections run on every thread while
    // one thread lists and unlists a further resource; a sanitizer sees any write that a
    // hold did not keep apart.
    TEST(ResourceManagerStressTest, ExclusiveHoldsKeepWritersApart)
    {
        constexpr unsigned THREADS = 4;
        constexpr int ROUNDS = 300;
        ResourceManager manager;
        Index index;
        Factory factories[2];
        Factory extra;
        manager.addNewResource(ptrOf(index));
        for (Factory &factory : factories) {
            manager.addNewResource(ptrOf(factory));
        }
        const auto any = [](const ResourcePtr &) { return true; };
        // Atomic because no single lock covers it: threads that hold different factories count at
        // the same time.
        std::atomic<int> selected = 0;
        testing::runThreads(THREADS, [&](unsigned t) {
            int seen = 0;
            for (int round = 0; round < ROUNDS; ++round) {
                // One thread alone lists on even rounds and unlists on odd ones. The last round,
                // 299, unlists. Another thread may still hold extra at that moment, and its hold
                // must stay good.
                if (t == 0) {
                    if (round % 2 == 0) {
                        manager.addNewResource(ptrOf(extra));
                    } else {
                        manager.deleteResource(ptrOf(extra));
                    }
                }
                {
                    const auto lock = manager.lockExclusive(ptrOf(index));
                    ++index.m_value;
                }
                {
                    const auto lock = manager.lockShared(ptrOf(index));
                    // The value only grows, so a reader must find at least what it saw in an
                    // earlier round.
                    EXPECT_GE(index.m_value, seen);
                    seen = index.m_value;
                }
                // The two blocks above have let go of this thread's locks by now; a select inside
                // the exclusive one would wait for its own thread.
                EXPECT_EQ(&manager.select<Index>(), &index);
                const auto lock = manager.selectUnique(typeid(Factory), any, true);
                ++static_cast<Factory *>(lock->getResource().get())->m_value;
                ++selected;
            }
        });
        // 4 threads with 300 rounds make 1200 increments of a plain int; two writers at once could
        // lose some.
        EXPECT_EQ(index.m_value, int(THREADS) * ROUNDS);
        // extra counts too, as a selection may pick it while it is listed.
        EXPECT_EQ(factories[0].m_value + factories[1].m_value + extra.m_value, selected.load());
        EXPECT_EQ(locksOf(manager, ptrOf(index)), 0u);
    }

}
