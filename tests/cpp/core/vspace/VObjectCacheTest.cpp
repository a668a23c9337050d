/*
 * Exercises a cache that finds shared objects by address while a fixed-size ring, passed in by the
 * caller, holds the strong references. Objects enter through pull or findOrPull, which put them
 * into the ring and evict older ones when it is full; from then on an object lives as long as the
 * ring or a test holds it. The structures used here count commit and detach calls, which shows
 * what the cache still reaches. Atomic operations can nest and remember the addresses they touch,
 * so that a cancel can drop those entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>
#include <support/BumpAllocator.hpp>
#include <support/FakeStorage.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        // A cached structure: a new record allocated in the memspace, or one opened at an mptr.
        // It counts the calls the cache makes on it.
        class Structure
        {
        public:
            // The allocation serves to give each object its own address; nothing is written to the
            // 32 bytes.
            explicit Structure(Memspace &memspace) : m_address(memspace.alloc(32)) {}
            // Setting m_opened lets a test tell a reopened object from a newly allocated one.
            explicit Structure(const mptr &ptr) : m_address(ptr.m_address), m_opened(true) {}

            Address getAddress() const { return m_address; }
            void commit() { ++m_commits; }

            const Address m_address;
            const bool m_opened = false;
            int m_commits = 0;
        };

        // Stands in for a posting list, which is cached without a detach function and refuses
        // to detach.
        class PostingList : public Structure
        {
        public:
            using Structure::Structure;
            // Throwing makes a test fail if the cache ever calls this on an entry pulled with
            // false.
            void detach() { THROWF(InternalException) << "Detach not supported by MorphingBIndex"; }
        };

        // Stands in for a nested tag index, cached with a detach function.
        class NestedIndex : public Structure
        {
        public:
            using Structure::Structure;
            void detach() { ++m_detaches; }

            int m_detaches = 0;
        };

        class Unopenable : public Structure
        {
        public:
            // The base has already allocated its record when the body throws, so the pull fails
            // midway and has no object to register.
            explicit Unopenable(Memspace &memspace) : Structure(memspace)
            {
                THROWF(InternalException) << "Cannot open";
            }
            void detach() {}
        };

        class VObjectCacheTest : public ::testing::Test
        {
        protected:
            // The members are built in this order and destroyed in reverse. The prefix is given
            // this counter, and the cache refers to the memspace and the ring, so both must
            // outlive it.
            std::atomic<std::uint64_t> m_dirty_bytes = 0;
            Memspace m_memspace{std::make_shared<PrefixImpl>("cache", m_dirty_bytes, nullptr,
                                                             std::make_shared<testing::FakeStorage>()),
                                std::make_shared<testing::BumpAllocator>(std::uint64_t(1) << 30)};
            // A capacity of 10 gives 12 slots, so slots 10 and 11 are still used before the cursor
            // wraps to slot 0.
            FixedObjectList m_list{10};
            VObjectCache m_cache{m_memspace, m_list};

            // Pulls n posting lists that only the ring holds; returns their addresses.
            std::vector<std::uint64_t> pullLists(VObjectCache &cache, std::uint32_t n)
            {
                std::vector<std::uint64_t> addresses;
                for (std::uint32_t i = 0; i < n; ++i) {
                    // The returned pointer dies with this statement, which leaves the ring's
                    // reference as the only strong one.
                    addresses.push_back(cache.pull<PostingList>(false, m_memspace)->getAddress());
                }
                return addresses;
            }

            std::shared_ptr<PostingList> findOrOpen(std::uint64_t address)
            {
                // The address is the lookup key; the mptr is what a new object is constructed from
                // if no live one is found.
                return m_cache.findOrPull<PostingList>(address, false, mptr(m_memspace, address));
            }
        };
    }

    TEST_F(VObjectCacheTest, PullOnAFullRingEvictsAQuarterOfItsCapacityPlusOne)
    {
        struct Case
        {
            std::uint32_t capacity;
            std::uint32_t evicted;
        };
        // The evicted count is a quarter of the capacity, rounded down, plus one: 16384 / 4 + 1 =
        // 4097 and 10 / 4 + 1 = 3.
        const Case cases[] = {{16384, 4097}, {10, 3}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.capacity);
            FixedObjectList list(c.capacity);
            VObjectCache cache(m_memspace, list);
            const std::vector<std::uint64_t> addresses = pullLists(cache, c.capacity);
            ASSERT_TRUE(list.full());
            // The temporary returned here is released at once, so it does not keep the oldest
            // object alive through the eviction.
            ASSERT_NE(cache.tryFind<PostingList>(addresses[0]), nullptr);

            pullLists(cache, 1);
            // With capacity 10 this is 10 - 3 + 1 = 8: the objects at indexes 0 to 2 are gone and
            // index 3 is the oldest one left.
            EXPECT_EQ(list.size(), c.capacity - c.evicted + 1);
            // The oldest went first.
            EXPECT_EQ(cache.tryFind<PostingList>(addresses[c.evicted - 1]), nullptr);
            EXPECT_NE(cache.tryFind<PostingList>(addresses[c.evicted]), nullptr);
        }
    }

    TEST_F(VObjectCacheTest, AnAddressKeepsItsObjectWhileAnyoneHoldsIt)
    {
        const std::shared_ptr<PostingList> held = m_cache.pull<PostingList>(false, m_memspace);
        const std::uint64_t address = held->getAddress();
        EXPECT_EQ(m_cache.tryFind<PostingList>(address), held);
        EXPECT_EQ(findOrOpen(address), held);

        // Evicted from the ring, but still held here.
        pullLists(m_cache, 10);
        // The held object took slot 0 and nine more filled the ring; the tenth pull evicted slots
        // 0 to 2. A count of 1 also shows that the cache's own entry is not a strong reference.
        EXPECT_EQ(held.use_count(), 1);
        // Opening a second object here would leave two objects for one address, each with its own
        // state.
        EXPECT_EQ(findOrOpen(address), held);
        EXPECT_EQ(m_cache.tryFind<PostingList>(address), held);
    }

    TEST_F(VObjectCacheTest, AnExpiredEntryIsOpenedAgainUnderItsAddress)
    {
        const std::uint64_t address = pullLists(m_cache, 1)[0];
        const std::weak_ptr<PostingList> first = m_cache.tryFind<PostingList>(address);
        // Lookup goes by the exact address, so one inside the record finds nothing.
        EXPECT_EQ(m_cache.tryFind<PostingList>(address + 1), nullptr);

        // The cache itself never keeps an object alive.
        m_list.clear();
        EXPECT_TRUE(first.expired());
        EXPECT_EQ(m_cache.tryFind<PostingList>(address), nullptr);

        const std::shared_ptr<PostingList> reopened = findOrOpen(address);
        EXPECT_TRUE(reopened->m_opened);
        EXPECT_EQ(reopened->getAddress(), Address(address));
        EXPECT_EQ(m_cache.tryFind<PostingList>(address), reopened);
        // A reopened object takes a ring slot just as a new one does.
        EXPECT_EQ(m_list.size(), 1u);
    }

    TEST_F(VObjectCacheTest, EraseDropsTheEntryAndItsSlot)
    {
        const std::uint64_t address = pullLists(m_cache, 1)[0];
        const std::weak_ptr<PostingList> object = m_cache.tryFind<PostingList>(address);
        // Erasing an address without an entry must leave the ring alone.
        m_cache.erase(address + 1);
        EXPECT_EQ(m_list.size(), 1u);

        m_cache.erase(address);
        // The slot held the last strong reference, so emptying it destroys the object.
        EXPECT_TRUE(object.expired());
        EXPECT_EQ(m_list.size(), 0u);
        EXPECT_EQ(m_cache.tryFind<PostingList>(address), nullptr);
    }

    // After an eviction the ring hands the slot of a still-held object to another one; dropping
    // the held object's entry must not release that other object.
    TEST_F(VObjectCacheTest, ASlotGivenToAnotherObjectIsNotReleased)
    {
        const std::pair<const char *, std::function<void(VObjectCache &, std::uint64_t)>> drops[] = {
            {"erase", [](VObjectCache &cache, std::uint64_t address) { cache.erase(address); }},
            {"detach", [](VObjectCache &cache, std::uint64_t) { cache.detach(); }},
        };
        for (const auto &[name, drop] : drops) {
            SCOPED_TRACE(name);
            FixedObjectList list(10);
            VObjectCache cache(m_memspace, list);
            const std::shared_ptr<PostingList> held = cache.pull<PostingList>(false, m_memspace);
            // Slots 1 to 11, evicting slots 0 to 2 on the way; the next append takes slot 0.
            pullLists(cache, 11);
            // The tenth of those pulls evicted three objects, so the ring now holds 9 of 10 and
            // this pull evicts nothing. The successor is kept by a weak pointer to make slot 0 its
            // only owner: clearing that slot by number alone would destroy it. It is pulled with
            // true so that detach has no reason of its own to drop it.
            const std::weak_ptr<NestedIndex> successor = cache.pull<NestedIndex>(true, m_memspace);
            ASSERT_EQ(list.at(0), successor.lock().get());

            drop(cache, held->getAddress());
            EXPECT_FALSE(successor.expired());
            EXPECT_EQ(list.at(0), successor.lock().get());
            // The held object is still alive, but its entry must be gone in both cases.
            EXPECT_EQ(cache.tryFind<PostingList>(held->getAddress()), nullptr);
        }
    }

    TEST_F(VObjectCacheTest, DetachKeepsOnlyEntriesWithADetachFunction)
    {
        const std::shared_ptr<NestedIndex> index = m_cache.pull<NestedIndex>(true, m_memspace);
        const std::weak_ptr<PostingList> posting = m_cache.pull<PostingList>(false, m_memspace);
        // The address is read now because the object will be gone after the detach.
        const std::uint64_t posting_address = posting.lock()->getAddress();
        const std::uint64_t expired_address = pullLists(m_cache, 1)[0];
        // Slot 2 belongs to the list pulled last. Emptying it leaves an expired entry, which
        // detach has to cope with and remove.
        m_list.eraseAt(2);
        EXPECT_EQ(m_list.size(), 2u);

        m_cache.detach();
        EXPECT_EQ(index->m_detaches, 1);
        EXPECT_EQ(m_cache.tryFind<NestedIndex>(index->getAddress()), index);
        // Only the index keeps its slot; the posting list lost its slot together with its entry.
        EXPECT_EQ(m_list.size(), 1u);
        EXPECT_EQ(m_list.at(0), index.get());
        EXPECT_TRUE(posting.expired());
        EXPECT_EQ(m_cache.tryFind<PostingList>(posting_address), nullptr);
        EXPECT_EQ(m_cache.tryFind<PostingList>(expired_address), nullptr);
        // Detaching must not commit on the way.
        EXPECT_EQ(index->m_commits, 0);
    }

    TEST_F(VObjectCacheTest, CommitCallsEachLiveObjectOnce)
    {
        const std::shared_ptr<NestedIndex> index = m_cache.pull<NestedIndex>(true, m_memspace);
        const std::shared_ptr<PostingList> posting = m_cache.pull<PostingList>(false, m_memspace);
        // Found again: still one entry.
        EXPECT_EQ(findOrOpen(posting->getAddress()), posting);
        // The lookup above took no further slot, so this object sits in slot 2. Once that slot is
        // emptied, commit meets an expired entry and must pass over it.
        const std::weak_ptr<PostingList> expired = m_cache.pull<PostingList>(false, m_memspace);
        m_list.eraseAt(2);
        ASSERT_TRUE(expired.expired());

        m_cache.commit();
        EXPECT_EQ(index->m_commits, 1);
        EXPECT_EQ(posting->m_commits, 1);
        EXPECT_EQ(index->m_detaches, 0);
    }

    TEST_F(VObjectCacheTest, CancelAtomicDropsWhatTheOperationPulledOrFound)
    {
        const std::shared_ptr<PostingList> untouched = m_cache.pull<PostingList>(false, m_memspace);
        const std::uint64_t found = pullLists(m_cache, 1)[0];
        const std::uint64_t tried = pullLists(m_cache, 1)[0];
        m_cache.beginAtomic();
        // beginAtomic commits the live objects first, so changes made before the operation are not
        // lost when a cancel drops the objects.
        EXPECT_EQ(untouched->m_commits, 1);

        // Each of these is held by the ring alone.
        const std::weak_ptr<PostingList> dropped[] = {
            m_cache.pull<PostingList>(false, m_memspace),
            findOrOpen(found),
            m_cache.tryFind<PostingList>(tried),
        };
        m_cache.cancelAtomic();
        for (const std::weak_ptr<PostingList> &object : dropped) {
            // The pointer difference prints which item survived: 0 was pulled, 1 found by
            // findOrPull, 2 found by tryFind.
            EXPECT_TRUE(object.expired()) << &object - dropped;
        }
        EXPECT_EQ(m_cache.tryFind<PostingList>(found), nullptr);
        EXPECT_EQ(m_cache.tryFind<PostingList>(untouched->getAddress()), untouched);
        // The ring held four objects; the three touched during the operation left it.
        EXPECT_EQ(m_list.size(), 1u);
    }

    TEST_F(VObjectCacheTest, EndAtomicHandsAddressesOutwardsAndTheOutermostForgetsThem)
    {
        m_cache.beginAtomic();
        m_cache.beginAtomic();
        const std::shared_ptr<PostingList> inner = m_cache.pull<PostingList>(false, m_memspace);
        m_cache.endAtomic();
        // Ending an inner operation commits nothing, since the outer one can still be cancelled.
        EXPECT_EQ(inner->m_commits, 0);
        m_cache.cancelAtomic();
        // The object itself is still held here, so this shows that a cancel removes the entry and
        // not just the ring's reference.
        EXPECT_EQ(m_cache.tryFind<PostingList>(inner->getAddress()), nullptr);

        m_cache.beginAtomic();
        const std::uint64_t outer = pullLists(m_cache, 1)[0];
        m_cache.endAtomic();
        // This operation must start with no remembered addresses. If the one from the ended
        // operation were left over, the cancel would drop it.
        m_cache.beginAtomic();
        m_cache.cancelAtomic();
        EXPECT_NE(m_cache.tryFind<PostingList>(outer), nullptr);
    }

    // An end or a cancel without an open operation fails and drops nothing.
    TEST_F(VObjectCacheTest, UnpairedEndAndCancelChangeNothing)
    {
        const std::shared_ptr<PostingList> kept = m_cache.pull<PostingList>(false, m_memspace);
        // The second round runs after a matched begin and end, which must leave no operation open
        // either.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            testing::expectError<InternalException>([&] { m_cache.endAtomic(); }, "endAtomic without beginAtomic");
            testing::expectError<InternalException>([&] { m_cache.cancelAtomic(); },
                                                    "cancelAtomic without beginAtomic");
            EXPECT_EQ(m_cache.tryFind<PostingList>(kept->getAddress()), kept);
            m_cache.beginAtomic();
            m_cache.endAtomic();
        }
    }

    TEST_F(VObjectCacheTest, AFailedPullAddsNothingAfterEvicting)
    {
        pullLists(m_cache, 10);
        EXPECT_THROW(m_cache.pull<Unopenable>(true, m_memspace), InternalException);
        // The full ring gave up three objects before the constructor threw, so 10 - 3 = 7 remain
        // and the evicted ones are not restored.
        EXPECT_EQ(m_list.size(), 7u);
        // No half-made entry without a commit function.
        EXPECT_NO_THROW(m_cache.commit());
    }

    TEST_F(VObjectCacheTest, DestroyingTheCacheLeavesTheRingAsItIs)
    {
        std::weak_ptr<PostingList> object;
        {
            VObjectCache cache(m_memspace, m_list);
            EXPECT_EQ(&cache.getSharedObjectList(), &m_list);
            EXPECT_EQ(&cache.getMemspace(), &m_memspace);
            object = cache.pull<PostingList>(false, m_memspace);
        }
        EXPECT_FALSE(object.expired());
        // The ring belongs to the caller and can serve other caches, so a dying cache must not
        // clear it.
        EXPECT_EQ(m_list.size(), 1u);
    }

}
