#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlotAllocator.hpp>

#include "MetaTestSupport.hpp"

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        using FixtureLike = testing::FixtureStack;
    }

    // Freeing the last object of the type slab (realm 0's last) must neither drop the slab nor
    // save it: the next open finds it, and its record stays out of the capacity search.
    TEST(AllocatorFaultsTest, AReservedSlabSurvivesItsLastFreeAndEvictions)
    {
        FixtureLike fixture(2);
        MetaAllocator &meta = fixture.m_prefix.meta();
        const Address a = fixture.m_slots->alloc(100, 2);
        EXPECT_EQ(meta.getSlabId(a), 4u);
        fixture.m_memspace->commit();
        fixture.m_slots->free(a);
        fixture.m_memspace->commit();
        EXPECT_EQ(meta.getRealm(0).manager().nextSlabId(), 6u) << "slab 4 stays";
        fixture.reopen();
        ASSERT_EQ(fixture.m_slot2->getAddress(), fixture.m_slab4);
        EXPECT_EQ(fixture.def(4).capacity(), 0u);

        // the recycler evicts every item it held; a free still reaches the slot's own allocator
        MetaAllocator &reopened = fixture.m_prefix.meta();
        const Address b = fixture.m_slots->alloc(100, 2);
        fixture.m_memspace->commit();
        for (int i = 0; i < 4; ++i) {
            reopened.alloc(40 << 20, 0, false, 1);
        }
        EXPECT_EQ(reopened.getRealm(0).manager().find(4)->m_slab, fixture.m_slot2);
        fixture.m_slots->free(b);
        fixture.m_memspace->commit();
        EXPECT_FALSE(fixture.m_slot2->isAllocated(b));
        EXPECT_EQ(reopened.getRealm(0).manager().find(4)->m_slab, fixture.m_slot2);
        EXPECT_EQ(fixture.def(4).capacity(), 0u) << "a reserved slab is never saved";
        EXPECT_EQ(fixture.def(2).capacity(), 0u);
        // general allocations never land in a reserved slab
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t slab = reopened.getSlabId(reopened.alloc(30 << 20));
            EXPECT_TRUE(slab != 2 && slab != 4) << slab;
        }
        EXPECT_EQ(testing::checkStack(reopened), "");
    }

    // A slot's slab is not reached by the meta allocator's cancel; its detach, which comes first,
    // makes it read its high-water mark and admin extent again from the restored pages.
    TEST(AllocatorFaultsTest, ASlotSlabForgetsItsSectionAfterACancel)
    {
        FixtureLike fixture(16);
        MetaAllocator &meta = fixture.m_prefix.meta();
        for (int i = 0; i < 50; ++i) {
            fixture.m_slots->alloc(40 + i, 2);
        }
        fixture.m_memspace->commit();

        testing::beginAtomic(meta, *fixture.m_memspace);
        for (int i = 0; i < 4000; ++i) {
            fixture.m_slots->alloc(8 + i % 500, 2);
        }
        ASSERT_GT(fixture.m_slot2->getAdminSpaceSize(false), 15 * PAGE) << "the section grew the admin pages";
        testing::cancelAtomic(meta, *fixture.m_memspace);

        const SlabAllocator fresh(fixture.m_prefix.space().prefix(), fixture.m_slab4, 64 << 20, PAGE);
        EXPECT_EQ(fixture.m_slot2->getAdminStart(), fresh.getAdminStart());
        EXPECT_EQ(fixture.m_slot2->getCRDT().getHighWaterMark(), fresh.getCRDT().getHighWaterMark());
        for (int i = 0; i < 200; ++i) {
            fixture.m_slots->alloc(8 + i, 2);
        }
        EXPECT_EQ(testing::checkSlab(*fixture.m_slot2, PAGE), "");
    }

    // With small pages the capacity tree spans several meta pages. A capacity save inside an
    // atomic operation empties the node in the last meta page, which goes back to the counter;
    // the cancel restores the node, so the counter must come back above it.
    TEST(AllocatorFaultsTest, ACancelRestoresTheMetaPageCounter)
    {
        constexpr std::uint64_t page = 2048;
        constexpr std::uint64_t slab = 256 * 1024;
        testing::MetaPrefix prefix(page, slab, 8);
        MetaAllocator &meta = prefix.meta();
        Memspace memspace(prefix.space().prefix(), prefix.metaPtr());
        const auto &capacities = meta.getRealm(0).capacities().getTree();
        auto lastNode = [&capacities] {
            auto it = capacities.end();
            --it;
            return it;
        };
        // slab 0, the emptiest, stays active for locality 1; slabs 2, 4, ... are made for
        // locality 0 until the capacity tree splits
        meta.alloc(165000, 0, false, 0, 1);
        std::vector<Address> big;
        while (lastNode() == capacities.begin()) {
            big.push_back(meta.alloc(60000 + 8 * big.size(), 0, false, 0, 0));
        }
        prefix.commit();
        // drop the newest slabs until slab 0 is alone in the last node
        while (SlabManager::CapacityTreeT::nodeOf(*lastNode()).size() > 1) {
            meta.free(big.back());
            big.pop_back();
            prefix.commit();
        }
        ASSERT_EQ(SlabManager::CapacityTreeT::nodeOf(*lastNode()).get_key().slab(), 0u);
        const std::uint32_t pages = meta.getMetaPageCount();
        ASSERT_EQ((*lastNode()).getAddress(), MetaAllocator::getAddressPool(46, page, slab)(pages - 1))
            << "the node lies in the last meta page";

        testing::beginAtomic(meta, memspace);
        meta.alloc(64, 0, false, 0, 1);
        meta.commit();
        EXPECT_EQ(meta.getMetaPageCount(), pages - 1) << "the save freed the last meta page";
        testing::cancelAtomic(meta, memspace);
        EXPECT_EQ(meta.getMetaPageCount(), pages);
        EXPECT_EQ(testing::checkStack(meta), "");
        // new meta pages do not land on the restored node
        for (std::uint64_t i = 0; i < 200; ++i) {
            meta.alloc(60000 + 8 * i, 0, false, 0, 0);
        }
        prefix.commit();
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // A slab opened again inside an atomic operation, after an inner one was cancelled, reads
    // capacities that the outer cancel undoes: the outer cancel must forget it too.
    TEST(AllocatorFaultsTest, ACancelForgetsSlabsOpenedInsideIt)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        Memspace memspace(prefix.space().prefix(), prefix.metaPtr());
        const Address kept = meta.alloc(1000);
        prefix.commit();
        testing::beginAtomic(meta, memspace);
        meta.alloc(1000);
        testing::beginAtomic(meta, memspace);
        meta.alloc(1000);
        testing::cancelAtomic(meta, memspace);
        // a lookup opens slab 0 again, from the outer operation's records
        EXPECT_TRUE(meta.isAllocated(kept));
        testing::cancelAtomic(meta, memspace);
        meta.alloc(1000);
        meta.commit();
        EXPECT_EQ(meta.getRemainingCapacity(0), 66965504u - 2000);
        EXPECT_EQ(testing::checkStack(meta), "");
    }

}
