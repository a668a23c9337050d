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
        constexpr std::uint64_t MIB64 = 64 << 20;

        // A prefix as a new fixture leaves it: its root record in slab 0, the string pool's
        // slab (2) and the type slab (4) reserved in realm 0, the type slab bound to slot 2.
        struct FixtureLike
        {
            testing::MetaPrefix m_prefix;
            std::shared_ptr<SlotAllocator> m_slots;
            std::unique_ptr<Memspace> m_memspace;
            std::shared_ptr<SlabAllocator> m_slot1;
            std::shared_ptr<SlabAllocator> m_slot2;
            Address m_slab2 = 0;
            Address m_slab4 = 0;

            explicit FixtureLike(std::uint64_t recycler_capacity) : m_prefix(PAGE, MIB64, recycler_capacity)
            {
                MetaAllocator &meta = m_prefix.meta();
                meta.alloc(154);
                m_slab2 = meta.reserveNewSlab(0)->getAddress();
                m_slab4 = meta.reserveNewSlab(0)->getAddress();
                m_prefix.commit();
                open();
            }

            // What the fixture's constructor does: both reserved slabs opened, slot 2 bound.
            void open()
            {
                MetaAllocator &meta = m_prefix.meta();
                m_slots = std::make_shared<SlotAllocator>(m_prefix.metaPtr());
                m_slot1 = meta.openReservedSlab(m_slab2, MIB64);
                m_slot2 = meta.openReservedSlab(m_slab4, MIB64);
                m_slots->setSlot(2, m_slot2);
                m_memspace = std::make_unique<Memspace>(m_prefix.space().prefix(), m_slots);
            }

            void reopen()
            {
                m_memspace.reset();
                m_slots.reset();
                m_slot1.reset();
                m_slot2.reset();
                m_prefix.reopen();
                open();
            }

            SlabDef def(std::uint32_t slab_id)
            {
                for (const SlabDef &def : testing::itemsOf(m_prefix.meta().getRealm(0).slabDefs())) {
                    if (def.slab() == slab_id) {
                        return def;
                    }
                }
                ADD_FAILURE() << "no definition of slab " << slab_id;
                return SlabDef();
            }
        };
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

        meta.beginAtomic();
        fixture.m_memspace->beginAtomic();
        for (int i = 0; i < 4000; ++i) {
            fixture.m_slots->alloc(8 + i % 500, 2);
        }
        ASSERT_GT(fixture.m_slot2->getAdminSpaceSize(false), 15 * PAGE) << "the section grew the admin pages";
        fixture.m_memspace->cancelAtomic();
        meta.cancelAtomic();

        const SlabAllocator fresh(fixture.m_prefix.space().prefix(), fixture.m_slab4, MIB64, PAGE);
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

        meta.beginAtomic();
        memspace.beginAtomic();
        meta.alloc(64, 0, false, 0, 1);
        meta.commit();
        EXPECT_EQ(meta.getMetaPageCount(), pages - 1) << "the save freed the last meta page";
        memspace.cancelAtomic();
        meta.cancelAtomic();
        EXPECT_EQ(meta.getMetaPageCount(), pages);
        EXPECT_EQ(testing::checkStack(meta), "");
        // new meta pages do not land on the restored node
        for (std::uint64_t i = 0; i < 200; ++i) {
            meta.alloc(60000 + 8 * i, 0, false, 0, 0);
        }
        prefix.commit();
        EXPECT_EQ(testing::checkStack(meta), "");
    }

}
