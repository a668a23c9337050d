#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <testing/ExpectError.hpp>

#include "MetaTestSupport.hpp"

namespace hvk::slab_manager_test
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        constexpr std::uint64_t MIB = 1 << 20;
        constexpr std::uint64_t MIB64 = 64 * MIB;

        std::optional<SlabDef> defOf(MetaAllocator &meta, std::uint32_t slab_id)
        {
            for (const SlabDef &def : testing::itemsOf(meta.getRealm(slab_id % 2).slabDefs())) {
                if (def.slab() == slab_id) {
                    return def;
                }
            }
            return std::nullopt;
        }
    }

    TEST(SlabManagerTest, TheFirstAllocationOfARealmMakesItsFirstSlab)
    {
        testing::MetaPrefix prefix;
        SlabManager &realm1 = prefix.meta().getRealm(1).manager();
        EXPECT_TRUE(realm1.empty());
        const Address address = prefix.meta().alloc(100, 0, false, 1);
        EXPECT_EQ(prefix.meta().getSlabId(address), 1u);
        const auto active = realm1.tryGetActiveSlab(0);
        ASSERT_TRUE(active);
        EXPECT_EQ(active->slabId(), 1u);
        const auto def = defOf(prefix.meta(), 1);
        ASSERT_TRUE(def.has_value());
        EXPECT_EQ(def->capacity(), 66965504u);
        EXPECT_EQ(testing::itemsOf(prefix.meta().getRealm(1).capacities()).front().slab(), 1u);
        EXPECT_EQ(realm1.getRemainingCapacity(1), 66965504u - 100) << "the live value of an open slab";
        prefix.commit();
        prefix.reopen();
        EXPECT_EQ(prefix.meta().getRealm(1).manager().getRemainingCapacity(1), 66965504u - 100)
            << "the stored value of a closed slab";
    }

    TEST(SlabManagerTest, TheCapacitySearchSkipsActiveAndNearlyFullSlabs)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        SlabManager &realm = meta.getRealm(0).manager();
        // A: slab 0 with 40 MiB free, active for locality 0; B: slab 2 likewise for locality 1
        meta.alloc(24 * MIB, 0, false, 0, 0);
        meta.alloc(24 * MIB, 0, false, 0, 1);
        EXPECT_EQ(realm.tryGetActiveSlab(1)->slabId(), 2u);
        realm.resetActiveSlab(1);
        // locality 1 takes B: A is active for locality 0
        EXPECT_EQ(meta.getSlabId(meta.alloc(100, 0, false, 0, 1)), 2u);
        // B down to 20 MiB free, below half a slab: a new slab instead
        meta.alloc(20 * MIB, 0, false, 0, 1);
        realm.resetActiveSlab(1);
        EXPECT_EQ(meta.getSlabId(meta.alloc(100, 0, false, 0, 1)), 4u);
        EXPECT_EQ(testing::checkStack(meta), "");

        // equal free space: the lower slab id first
        testing::MetaPrefix equal;
        SlabManager &manager = equal.meta().getRealm(0).manager();
        equal.meta().alloc(64, 0, false, 0, 0);
        equal.meta().alloc(64, 0, false, 0, 1);
        manager.resetActiveSlab(0);
        manager.resetActiveSlab(1);
        EXPECT_EQ(equal.meta().getSlabId(equal.meta().alloc(64, 0, false, 0, 1)), 0u);
        EXPECT_EQ(equal.meta().getSlabId(equal.meta().alloc(64, 0, false, 0, 0)), 2u);
    }

    // The largest request a slab serves is checked before any slab is tried.
    TEST(SlabManagerTest, OversizedRequestsFailBeforeAnySlabIsMade)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        for (int attempt = 0; attempt < 2; ++attempt) {
            testing::expectError<InternalException>(
                [&] { meta.alloc(66961410); },
                "Requested allocation size 66961410 is larger than the slab size 66961409");
            EXPECT_EQ(meta.getSlabCount(), std::uint32_t(attempt));
            if (attempt == 0) {
                EXPECT_EQ(meta.alloc(66961409), meta.getFirstAddress());
                EXPECT_EQ(meta.getSlabCount(), 1u);
            }
        }
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // A page that has issued all its instance ids: the address is deferred and the next one taken.
    TEST(SlabManagerTest, UniqueAllocationsSkipPagesOutOfIds)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        const UniqueAddress first = meta.allocUnique(2048);
        auto slab = meta.getRealm(0).manager().find(0)->m_slab;
        std::uint16_t id = 0;
        while (slab->tryMakeAddressUnique(first.getAddress(), id)) {
        }
        EXPECT_EQ(id, 16383u);
        const UniqueAddress next = meta.allocUnique(2048);
        EXPECT_EQ(next.getInstanceId(), 1u);
        EXPECT_EQ(next.getAddress() / PAGE, first.getAddress() / PAGE + 1);
        EXPECT_EQ(meta.getDeferredFreeCount(), 1u);
        EXPECT_FALSE(meta.isAllocated(first.getAddress() + 2048));
        meta.commit();
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
        EXPECT_FALSE(slab->isAllocated(first.getAddress() + 2048));
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // Frames nest: an accepted frame hands its frees on, a cancelled one forgets them and the
    // slabs it changed or made, and the next slab id is read again from the restored tree.
    TEST(SlabManagerTest, AtomicFramesHandOnOrForget)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        Memspace memspace(prefix.space().prefix(), prefix.metaPtr());
        const Address kept = meta.alloc(64);
        prefix.commit();

        testing::beginAtomic(meta, memspace);
        testing::beginAtomic(meta, memspace);
        meta.free(kept);
        testing::endAtomic(meta, memspace);
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u) << "the outer frame holds the free";
        meta.alloc(40 * MIB);
        meta.alloc(40 * MIB);
        EXPECT_EQ(meta.getSlabCount(), 2u) << "a slab made in the frame";
        testing::cancelAtomic(meta, memspace);
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
        EXPECT_EQ(meta.getSlabCount(), 1u) << "the made slab is forgotten";
        EXPECT_TRUE(meta.isAllocated(kept));
        EXPECT_EQ(meta.getRemainingCapacity(0), 66965504u - 64);
        EXPECT_EQ(testing::checkStack(meta), "");
        // the slab is made again where it was
        meta.alloc(40 * MIB);
        EXPECT_EQ(meta.getSlabId(meta.alloc(40 * MIB)), 2u);
        meta.commit();
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // An address freed inside a frame is gone for the lookups until a cancel brings it back.
    TEST(SlabManagerTest, AFreeInsideAFrameIsSeenAtOnce)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        Memspace memspace(prefix.space().prefix(), prefix.metaPtr());
        const Address first = meta.alloc(64);
        const Address second = meta.alloc(64);
        prefix.commit();

        testing::beginAtomic(meta, memspace);
        meta.free(first);
        testing::beginAtomic(meta, memspace);
        meta.free(second);
        EXPECT_FALSE(meta.isAllocated(first));
        EXPECT_FALSE(meta.isAllocated(second));
        EXPECT_THROW(meta.findAllocation(second), BadAddressException);
        testing::cancelAtomic(meta, memspace);
        EXPECT_FALSE(meta.isAllocated(first)) << "the outer frame's free stays";
        EXPECT_TRUE(meta.isAllocated(second));
        testing::beginAtomic(meta, memspace);
        meta.free(second);
        testing::endAtomic(meta, memspace);
        testing::endAtomic(meta, memspace);
        EXPECT_FALSE(meta.isAllocated(first));
        EXPECT_FALSE(meta.isAllocated(second));
        meta.commit();
        EXPECT_FALSE(meta.isAllocated(first));
        EXPECT_FALSE(meta.isAllocated(second));
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // A unique address is issued once in a prefix's life: a slab whose pages drew instance ids
    // keeps its counters when it empties, however often slabs are made and emptied.
    TEST(SlabManagerTest, NoUniqueAddressIsIssuedTwice)
    {
        for (const unsigned seed : {1u, 2u, 3u}) {
            std::cout << "unique addresses, seed " << seed << std::endl;
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            testing::MetaPrefix prefix(PAGE, 256 << 10);
            std::mt19937 random(seed);
            std::set<std::uint64_t> issued;
            std::vector<Address> live;
            for (int step = 0; step < 400; ++step) {
                MetaAllocator &meta = prefix.meta();
                const unsigned action = random() % 100;
                if (action < 45) {
                    const std::uint64_t size = random() % 4 == 0 ? 1 + random() % 60000 : 1 + random() % 500;
                    const UniqueAddress unique = meta.allocUnique(size, 0, false, random() % 2);
                    ASSERT_TRUE(issued.insert(unique.getValue()).second)
                        << "step " << step << ": address " << unique.getAddress() << ", instance "
                        << unique.getInstanceId() << " again";
                    live.push_back(unique.getAddress());
                } else if (action < 90) {
                    if (!live.empty()) {
                        const std::size_t at = random() % live.size();
                        meta.free(live[at]);
                        live[at] = live.back();
                        live.pop_back();
                    }
                } else if (action < 97) {
                    prefix.commit();
                } else {
                    prefix.commit();
                    prefix.reopen();
                }
            }
            prefix.commit();
            EXPECT_EQ(testing::checkStack(prefix.meta()), "");
        }
    }

    // The rollback of a cancelled frame lowers the counters its unique addresses came from, and
    // forgets a slab it made: neither issues them again, after nested cancels, right away or
    // after a commit and a reopening.
    TEST(SlabManagerTest, ACancelledFrameIssuesNoUniqueAddressAgain)
    {
        for (const bool reopen : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "reopen " << reopen);
            testing::MetaPrefix prefix;
            auto memspace = std::make_unique<Memspace>(prefix.space().prefix(), prefix.metaPtr());
            std::set<std::uint64_t> issued;
            const auto draw = [&](std::uint8_t realm) {
                const UniqueAddress unique = prefix.meta().allocUnique(64, 0, false, realm);
                EXPECT_TRUE(issued.insert(unique.getValue()).second)
                    << "address " << unique.getAddress() << ", instance " << unique.getInstanceId() << " again";
            };
            // realm 1 has its slab before the frames; realm 0 gets its first inside the inner one
            draw(1);
            prefix.commit();
            testing::beginAtomic(prefix.meta(), *memspace);
            draw(1);
            testing::beginAtomic(prefix.meta(), *memspace);
            draw(0);
            draw(1);
            testing::cancelAtomic(prefix.meta(), *memspace);
            draw(0);
            draw(1);
            testing::cancelAtomic(prefix.meta(), *memspace);
            EXPECT_EQ(prefix.meta().getSlabCount(), 2u) << "the made slab is kept for its counters";
            if (reopen) {
                prefix.commit();
                memspace.reset();
                prefix.reopen();
                memspace = std::make_unique<Memspace>(prefix.space().prefix(), prefix.metaPtr());
            }
            for (int i = 0; i < 100; ++i) {
                draw(0);
                draw(1);
            }
            prefix.commit();
            EXPECT_EQ(testing::checkStack(prefix.meta()), "");
        }
    }

}
