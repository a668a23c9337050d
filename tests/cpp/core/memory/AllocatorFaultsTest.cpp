#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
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

    namespace
    {
        // A run of allocations, frees and commits through the slot allocator of a fixture's
        // stack in which every page read that an operation makes fails in turn: the operation
        // is tried with its k-th read failing for k = 1, 2, ... until it needs fewer reads.
        // After each failure the stack must hold exactly what it held before (its walker, and
        // every allocation against the model), then commit, reopen and hold it again.
        class ReadFaultRun
        {
        public:
            static constexpr std::uint64_t c_page = 2048;
            static constexpr std::uint64_t c_slab = 1 << 20;

            // The first slab of each realm starts with its allocation tree near a node's worth
            // of blocks, so that the run splits nodes.
            explicit ReadFaultRun(unsigned seed) : m_random(seed), m_stack(8, c_page, c_slab)
            {
                for (std::uint64_t size = 1; size <= 120; ++size) {
                    m_stack.m_slots->alloc(size, 0, false, 0, 0);
                    m_stack.m_slots->alloc(size, 0, false, 1, 0);
                }
                m_stack.m_memspace->commit();
                m_live = testing::heldAllocations(meta());
            }

            void run(int steps)
            {
                for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
                    SCOPED_TRACE(::testing::Message() << "step " << step);
                    const unsigned action = m_random() % 100;
                    if (action < 10) {
                        sweep([this] { m_stack.m_slots->commit(); }, [this] { committed(); });
                    } else if (action < 40) {
                        free();
                    } else {
                        alloc();
                    }
                    if (step % 16 == 0) {
                        check(false);
                    }
                }
            }

            std::uint64_t failures() const { return m_failures; }

        private:
            MetaAllocator &meta() { return m_stack.m_prefix.meta(); }
            testing::FakeStorage &storage() { return m_stack.m_prefix.space().storage(); }

            // Runs the operation with its k-th page read failing, for every k, then once whole.
            template <typename Op, typename Done> void sweep(const Op &op, const Done &done)
            {
                for (std::uint64_t k = 1; !::testing::Test::HasFailure(); ++k) {
                    storage().failNthRead(k);
                    try {
                        op();
                    } catch (const IOException &e) {
                        storage().failNthRead(0);
                        ASSERT_NE(std::string(e.what()).find("Injected read failure"), std::string::npos) << e.what();
                        ++m_failures;
                        SCOPED_TRACE(::testing::Message() << "read " << k << " failed: " << e.what());
                        check(false);
                        m_stack.m_memspace->commit();
                        committed();
                        m_stack.reopen();
                        check(true);
                        continue;
                    }
                    storage().failNthRead(0);
                    done();
                    return;
                }
            }

            void alloc()
            {
                // mostly small sizes of their own, so that the trees of a slab outgrow a node
                const unsigned kind = m_random() % 100;
                const std::uint64_t size = kind == 0  ? 1 + m_random() % (c_slab / 4)
                                           : kind < 3 ? 1 + m_random() % 6000
                                                      : 1 + m_random() % 300;
                const std::uint8_t realm = m_random() % 4 == 0 ? 1 : 0;
                const std::uint8_t locality = m_random() % 4 == 0 ? 1 : 0;
                const std::uint32_t slot = m_random() % 8 == 0 && size < 6000 ? 2 : 0;
                const bool unique = slot == 0 && m_random() % 3 == 0;
                Address address = 0;
                sweep(
                    [&] {
                        address = unique ? m_stack.m_slots->allocUnique(size, slot, false, realm, locality).getAddress()
                                         : m_stack.m_slots->alloc(size, slot, false, realm, locality);
                    },
                    [&] { ASSERT_TRUE(m_live.emplace(address, size).second) << "overlap at " << address; });
            }

            // Frees wait for the next commit, which carries them out.
            void free()
            {
                if (m_live.empty()) {
                    return;
                }
                auto it = m_live.begin();
                std::advance(it, m_random() % m_live.size());
                m_stack.m_slots->free(it->first);
                m_freed.insert(*it);
                m_live.erase(it);
            }

            void committed() { m_freed.clear(); }

            // Every live allocation is held with its size; what else is held waits for its free.
            void check(bool reopened)
            {
                ASSERT_EQ(testing::checkStack(meta()), "");
                const auto held = testing::heldAllocations(meta());
                for (const auto &[address, size] : m_live) {
                    const auto found = held.find(address);
                    ASSERT_TRUE(found != held.end() && found->second == size) << "lost " << address;
                    std::uint64_t held_size = 0;
                    ASSERT_TRUE(m_stack.m_slots->isAllocated(address, &held_size) && held_size == size) << address;
                }
                for (const auto &[address, size] : held) {
                    ASSERT_TRUE(m_live.contains(address) || m_freed.contains(address))
                        << "leaked " << address << (reopened ? " after a reopen" : "");
                }
                if (reopened) {
                    checkCapacities(held);
                }
            }

            // The stored free space of each general slab is what it was formatted with, less
            // the admin pages grown since, what it holds and the free units counted lost.
            void checkCapacities(const std::map<Address, std::uint64_t> &held)
            {
                for (std::uint8_t realm = 0; realm < 2; ++realm) {
                    for (const SlabDef &def : testing::itemsOf(meta().getRealm(realm).slabDefs())) {
                        if (def.slab() == 2 || def.slab() == 4) {
                            continue;
                        }
                        const auto slab = meta().getRealm(realm).manager().find(def.slab())->m_slab;
                        std::int64_t expected = std::int64_t(c_slab - SlabAllocator::formatAdminSize(c_page)) +
                                                freshAdmin() - std::int64_t(slab->getAdminSpaceSize(true));
                        std::int64_t lost = 0;
                        for (auto it = held.lower_bound(slab->getAddress());
                             it != held.end() && it->first < slab->getAddress() + c_slab; ++it) {
                            expected -= std::int64_t(it->second);
                        }
                        for (const crdt::Alloc &block : testing::itemsOf(slab->allocTree())) {
                            if (block.fillMap().lostStripe()) {
                                lost += std::int64_t(block.capacity());
                            }
                        }
                        ASSERT_EQ(def.capacity(), expected - lost) << "slab " << def.slab();
                        ASSERT_EQ(def.lostCapacity(), lost) << "slab " << def.slab();
                    }
                }
            }

            // The admin span of a slab just formatted, with its margin.
            static std::int64_t freshAdmin()
            {
                static const std::int64_t admin = [] {
                    testing::PageSpace space(c_page);
                    SlabAllocator::formatSlab(space.prefix(), Address(c_page), c_slab, c_page);
                    const SlabAllocator slab(space.prefix(), Address(c_page), c_slab, c_page);
                    return std::int64_t(slab.getAdminSpaceSize(true));
                }();
                return admin;
            }

            std::mt19937 m_random;
            testing::FixtureStack m_stack;
            std::map<Address, std::uint64_t> m_live;
            std::map<Address, std::uint64_t> m_freed;
            std::uint64_t m_failures = 0;
        };
    }

    TEST(AllocatorFaultsTest, AFailedPageReadLeavesTheAllocatorsAsTheyWere)
    {
        for (const unsigned seed : {11u, 12u}) {
            std::cout << "read fault run, seed " << seed << std::endl;
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            ReadFaultRun run(seed);
            run.run(300);
            std::cout << "read fault run: " << run.failures() << " failures" << std::endl;
            if (HasFailure()) {
                return;
            }
        }
    }

}
