#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <type_traits>
#include <vector>

#include <core/crdt/CRDT_Allocator.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

#include "CrdtWalker.hpp"

namespace hvk
{

    namespace
    {
        using crdt::Alloc;
        using crdt::Blank;
        using crdt::FillMap;
        using crdt::Stripe;
        constexpr std::uint32_t PAGE = 4096;

        // The four trees in page memspace and an allocator over one blank (size, first).
        struct Crdt
        {
            testing::PageMemspace m_pm;
            CRDT_Allocator::AllocTreeT m_allocs{m_pm.memspace(), PAGE};
            CRDT_Allocator::BlankTreeT m_blanks{m_pm.memspace(), PAGE};
            CRDT_Allocator::AlignedBlankTreeT m_aligned{m_pm.memspace(), PAGE, Blank::AlignedCompT{PAGE - 1, PAGE}};
            CRDT_Allocator::StripeTreeT m_stripes{m_pm.memspace(), PAGE};
            std::unique_ptr<CRDT_Allocator> m_crdt;
            std::uint32_t m_size;

            // The managed range is [0, first + size).
            explicit Crdt(std::uint32_t size, std::uint32_t first = 0) : m_size(first + size)
            {
                const Blank blank(size, first);
                m_blanks.emplace(blank);
                const std::uint32_t aligned = blank.getAlignedSize(PAGE - 1, PAGE);
                if (aligned > PAGE && aligned < 4 * PAGE) {
                    m_aligned.emplace(blank);
                }
                if (first != 0) {
                    // the bytes below the first blank belong to an old one-unit block
                    m_allocs.emplace(0u, first, 1u, false);
                }
                reopen();
            }

            // A new allocator over the trees, in place of the one there.
            void reopen()
            {
                m_crdt.reset();
                m_crdt = std::make_unique<CRDT_Allocator>(m_allocs, m_blanks, m_aligned, m_stripes, m_size, PAGE);
            }

            // The allocator, its trees' handles, then the pages.
            void commit()
            {
                m_crdt->commit();
                m_allocs.commit();
                m_blanks.commit();
                m_aligned.commit();
                m_stripes.commit();
                m_pm.commit();
            }
            Address nodeOf(std::uint32_t address) const
            {
                return m_allocs.find_equal(std::uint64_t(address)).m_node.getAddress();
            }

            CRDT_Allocator &operator*() { return *m_crdt; }
            CRDT_Allocator *operator->() { return m_crdt.get(); }
            std::string check() { return testing::checkCrdt({m_allocs, m_blanks, m_aligned, m_stripes}, m_size, PAGE); }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> blanks()
            {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> result;
                for (const Blank &blank : testing::itemsOf(m_blanks)) {
                    result.emplace_back(blank.size(), blank.address());
                }
                return result;
            }
            std::optional<Alloc> block(std::uint32_t address)
            {
                const auto found = m_allocs.find_equal(std::uint64_t(address));
                return found.isNull() ? std::nullopt : std::optional<Alloc>(*found);
            }
        };

        template <typename T> std::string text(const T &value)
        {
            std::ostringstream os;
            os << value;
            return os.str();
        }
    }

    TEST(CrdtRecordsTest, FillMapsBlocksAndBlanks)
    {
        EXPECT_EQ(FillMap(24, true).value(), 0x0500000000000000u);
        testing::expectError<InternalException>([] { FillMap(7, false); }, "invalid size (FillMap): 7");

        FillMap three(8, false);
        for (int i = 0; i < 3; ++i) {
            three.allocUnit();
        }
        EXPECT_EQ(three.span(), 3u);
        EXPECT_EQ(three.unused(), 5u);
        for (std::uint32_t n = 0; n <= 8; ++n) {
            EXPECT_EQ(three.tryDownsize(n), 0u) << n;
        }
        EXPECT_EQ(three.sizeClass(), 2u);

        FillMap one(24, false);
        one.allocUnit();
        FillMap copy = one;
        EXPECT_EQ(one.tryDownsize(10), 16u);
        EXPECT_EQ(one.sizeClass(), 2u);
        EXPECT_EQ(copy.tryDownsize(20), 23u);
        EXPECT_EQ(copy.sizeClass(), 3u);

        FillMap hinted(8, true);
        for (int i = 0; i < 7; ++i) {
            hinted.allocUnit();
        }
        std::uint32_t hint = 6;
        EXPECT_EQ(hinted.allocUnit(8, hint), 7u);
        EXPECT_EQ(hint, 8u);
        hinted.reset(3);
        EXPECT_EQ(hinted.allocUnit(8, hint), 3u);
        EXPECT_EQ(hint, 4u);
        testing::expectError<InternalException>([&] { hinted.allocUnit(8, hint); }, "FillMap: allocUnit failed");
        hinted.setLostStripe();
        hinted.setHasStripe(true);
        EXPECT_FALSE(hinted.lostStripe()) << "has-stripe clears lost-stripe";

        Alloc block(1000, 100, 8, true);
        block.allocUnit();
        block.allocUnit();
        testing::expectError<BadAddressException>([&] { block.getAllocSize(1110); }, "Invalid address: 1110");
        EXPECT_EQ(block.findAllocation(1110), (std::pair<std::uint32_t, std::uint32_t>(1100, 100)));
        testing::expectError<BadAddressException>([&] { block.deallocUnit(1200); }, "Invalid address: 1200");
        EXPECT_TRUE(block.deallocUnit(1001));
        EXPECT_TRUE(block.isAllocated(1000));
        EXPECT_EQ(text(block), "address=1000, stride=100, size=800");

        const Blank unaligned(9000, 100);
        EXPECT_EQ(unaligned.getAlignedAddress(PAGE - 1, PAGE), 4096u);
        EXPECT_EQ(unaligned.getAlignedSize(PAGE - 1, PAGE), 5004u);
        EXPECT_EQ(Blank(5000, 4096).getAlignedSize(PAGE - 1, PAGE), 5000u);
        EXPECT_EQ(Blank(10, 100).getAlignedSize(PAGE - 1, PAGE), 0u);
        EXPECT_EQ(text(unaligned), "size=9000, address=100");
        EXPECT_EQ(text(Stripe(16, 32)), "stride=16, address=32");
    }

    // The worked examples: blocks of 1, 8, 24 and 56 units, and an aligned allocation.
    TEST(CrdtAllocatorTest, BlocksGrowByClassAndAlignedAllocationsSplitTheirBlank)
    {
        Crdt crdt(1000000);
        EXPECT_EQ(crdt->tryAlloc(100), 0u);
        EXPECT_EQ(crdt.block(0)->fillMap().units(), 1u);
        EXPECT_EQ(crdt->tryAlloc(100), 100u);
        EXPECT_EQ(crdt.block(100)->fillMap().units(), 8u);
        EXPECT_EQ(crdt->tryAlloc(100), 200u) << "from the cache";
        for (std::uint32_t address = 300; address < 900; address += 100) {
            EXPECT_EQ(crdt->tryAlloc(100), address);
        }
        EXPECT_EQ(crdt->tryAlloc(100), 900u);
        EXPECT_EQ(crdt.block(900)->fillMap().units(), 24u);
        for (int i = 1; i < 24; ++i) {
            crdt->tryAlloc(100);
        }
        EXPECT_EQ(crdt->tryAlloc(100), 3300u);
        EXPECT_EQ(crdt.block(3300)->fillMap().units(), 56u);
        EXPECT_EQ(crdt->getAllocatedBytes(), 3400);
        EXPECT_EQ(crdt->getHighWaterMark(), 3300u + 5600u);
        EXPECT_EQ(crdt.check(), "");

        Crdt aligned(1000000, 100);
        EXPECT_EQ(aligned->tryAlloc(5000, true), 4096u);
        EXPECT_EQ(aligned.blanks(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3996, 100}, {991004, 9096}}));
        EXPECT_EQ(aligned->getHighWaterMark(), 9096u);
        EXPECT_EQ(aligned.check(), "");
    }

    TEST(CrdtAllocatorTest, FreedBlocksMergeWithTheirGaps)
    {
        Crdt crdt(100000);
        const std::uint32_t a = *crdt->tryAlloc(64);
        std::vector<std::uint32_t> eights;
        for (int i = 0; i < 8; ++i) {
            eights.push_back(*crdt->tryAlloc(64));
        }
        const std::uint32_t b = *crdt->tryAlloc(64);
        EXPECT_EQ(crdt.blanks().size(), 1u);
        crdt->free(a);
        for (const std::uint32_t address : eights) {
            crdt->free(address);
            ASSERT_EQ(crdt.check(), "");
        }
        // the 8-unit block went and its range joined the gap before it
        EXPECT_EQ(crdt.blanks().front(), (std::pair<std::uint32_t, std::uint32_t>(b, 0)));
        testing::expectError<BadAddressException>([&] { crdt->free(eights[0]); },
                                                  "Invalid address: " + std::to_string(eights[0]));
        testing::expectError<BadAddressException>([&] { crdt->free(b + 10); },
                                                  "Invalid address: " + std::to_string(b + 10));
        EXPECT_EQ(crdt->getAllocatedBytes(), 64) << "refused frees changed nothing";
        crdt->free(b);
        EXPECT_EQ(crdt.blanks(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100000, 0}}));
        EXPECT_EQ(crdt->getHighWaterMark(), 0u);
        EXPECT_EQ(crdt.check(), "");

        // queries on the freed and on inner addresses
        const std::uint32_t c = *crdt->tryAlloc(300);
        EXPECT_EQ(crdt->findAllocation(c + 10), (std::pair<std::uint32_t, std::uint32_t>(c, 300)));
        testing::expectError<BadAddressException>([&] { crdt->getAllocSize(c + 10); },
                                                  "Invalid address: " + std::to_string(c + 10));
        EXPECT_FALSE(crdt->isAllocated(c + 10));
        testing::expectError<BadAddressException>([&] { crdt->findAllocation(std::uint64_t(1) << 33); },
                                                  "Invalid address: 8589934592");
    }

    TEST(CrdtAllocatorTest, ZonesStopNewBlocksStripesAndReleases)
    {
        Crdt crdt(100000);
        CRDT_Allocator::Bounds bounds{100000, 100000, 100000};
        crdt->setDynamicBound([&bounds] { return bounds; });
        // a 1-unit block, a full 8-unit block whose stripe the next search removes
        crdt->tryAlloc(1000);
        std::vector<std::uint32_t> block;
        for (int i = 0; i < 8; ++i) {
            block.push_back(*crdt->tryAlloc(1000));
        }
        crdt->tryAlloc(1000);
        EXPECT_EQ(crdt.block(block[0])->fillMap().hasStripe(), false) << "the search met it full";
        const std::uint32_t hwm = crdt->getHighWaterMark();

        // green at or below the high-water mark: existing room is used, no new block is made
        bounds = {hwm, 100000, 100000};
        EXPECT_TRUE(crdt->tryAlloc(1000).has_value()) << "a free unit of the 24-unit block";
        EXPECT_FALSE(crdt->tryAlloc(50).has_value());
        EXPECT_FALSE(crdt->tryAlloc(5000, true).has_value());

        // red: a free in the full block sets lost-stripe and counts the block lost
        bounds = {0, hwm, 100000};
        const std::int64_t allocated = crdt->getAllocatedBytes();
        crdt->free(block[3]);
        EXPECT_TRUE(crdt.block(block[0])->fillMap().lostStripe());
        EXPECT_EQ(crdt->getAllocatedBytes(), allocated - 1000 + 8000);
        EXPECT_EQ(crdt->getLostBytes(), 8000);
        EXPECT_EQ(crdt.check(), "");
        // out of the red zone the stripe comes back and the lost bytes go
        bounds = {100000, 100000, 100000};
        crdt->free(block[4]);
        EXPECT_TRUE(crdt.block(block[0])->fillMap().hasStripe());
        EXPECT_EQ(crdt->getAllocatedBytes(), allocated - 2000);
        EXPECT_EQ(crdt->getLostBytes(), 0);
        EXPECT_EQ(crdt.check(), "");

        // critical: an emptied block stays, the blanks do not change
        Crdt critical(100000);
        const std::uint32_t only = *critical->tryAlloc(1000);
        const auto before = critical.blanks();
        critical->setDynamicBound([] { return CRDT_Allocator::Bounds{0, 0, 1000}; });
        EXPECT_TRUE(critical->criticalZone());
        critical->free(only);
        ASSERT_TRUE(critical.block(only).has_value());
        EXPECT_TRUE(critical.block(only)->fillMap().empty());
        EXPECT_EQ(critical.blanks(), before);

        // a block emptied while its free units were counted lost takes them away with it
        Crdt lost(100000);
        CRDT_Allocator::Bounds lost_bounds{100000, 100000, 100000};
        lost->setDynamicBound([&lost_bounds] { return lost_bounds; });
        lost->tryAlloc(1000);
        std::vector<std::uint32_t> units;
        for (int i = 0; i < 8; ++i) {
            units.push_back(*lost->tryAlloc(1000));
        }
        lost->tryAlloc(1000);
        lost_bounds = {0, 0, 100000};
        for (const std::uint32_t unit : units) {
            lost->free(unit);
        }
        EXPECT_FALSE(lost.block(units[0]).has_value());
        EXPECT_EQ(lost->getLostBytes(), 0);
        EXPECT_EQ(lost->getAllocatedBytes(), 2000);
        EXPECT_EQ(lost.check(), "");
    }

    TEST(CrdtAllocatorTest, ReclaimGivesBackTheFreeTopOfABlock)
    {
        Crdt crdt(100000);
        // 1 + 8 + 24 units of 16 bytes, then a 56-unit block with three units in use
        for (int i = 0; i < 36; ++i) {
            crdt->tryAlloc(16);
        }
        const auto big = crdt.block(16 * 33);
        ASSERT_TRUE(big.has_value());
        ASSERT_EQ(big->fillMap().units(), 56u);
        EXPECT_FALSE(crdt->tryReclaimSpaceFromStripes(16 * 56)) << "more than any block can give";
        EXPECT_TRUE(crdt->tryReclaimSpaceFromStripes(100));
        EXPECT_EQ(crdt.block(16 * 33)->fillMap().units(), 24u);
        EXPECT_EQ(crdt.check(), "");
        EXPECT_EQ(crdt->getHighWaterMark(), 16 * 33 + 16 * 24);
    }

    // The stripe cache keeps where a size's block lies in a node mapped for writing: the place
    // must follow the block when a split moves it to another node, and must not outlive the
    // commit cycle whose mapping it points into.
    TEST(CrdtAllocatorTest, TheStripeCacheFollowsItsBlocksAcrossSplitsAndCommits)
    {
        static_assert(!std::is_copy_constructible_v<CRDT_Allocator>, "its caches hold node handles");
        Crdt crdt(1000000);
        // one-unit blocks of sizes of their own; each new block empties the L0 cache
        std::uint32_t other = 1000;
        const auto others = [&](int count) {
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(crdt->tryAlloc(other++).has_value());
            }
        };
        // 8-unit blocks of 300 and of 301 bytes: the second allocation of a size makes one, the
        // third finds it through its stripe and records its place
        others(200);
        std::uint32_t blocks[2];
        for (std::uint32_t i = 0; i < 2; ++i) {
            crdt->tryAlloc(300 + i);
            blocks[i] = *crdt->tryAlloc(300 + i);
            others(1);
            ASSERT_EQ(crdt->tryAlloc(300 + i), blocks[i] + 300 + i);
        }
        const std::uint32_t block = blocks[0];
        const Address node = crdt.nodeOf(block);
        // the full head node splits, its upper part going to a new node
        others(60);
        ASSERT_NE(crdt.nodeOf(block), node);
        ASSERT_EQ(crdt.nodeOf(blocks[1]), crdt.nodeOf(block));
        EXPECT_EQ(crdt->tryAlloc(300), block + 600);
        EXPECT_TRUE(crdt.block(block)->fillMap()[2]);
        EXPECT_EQ(crdt.check(), "");

        // the next cycle's first write to the node makes its new version
        crdt.commit();
        crdt->free(blocks[1] + 301);
        EXPECT_EQ(crdt->tryAlloc(300), block + 900);
        EXPECT_TRUE(crdt.block(block)->fillMap()[3]) << "written in the node's current version";
        EXPECT_FALSE(crdt.block(blocks[1])->fillMap()[1]);
        EXPECT_EQ(crdt.check(), "");
    }

    // A block that empties leaves a node that stays: the places the stripe cache keeps there
    // stay too, and are checked before use, as the erase moves records inside the node and
    // new blocks fill the slots they left.
    TEST(CrdtAllocatorTest, TheStripeCacheSurvivesBlocksLeavingItsNode)
    {
        Crdt crdt(1000000);
        // one-unit blocks of sizes of their own
        std::uint32_t other = 1000;
        std::vector<std::uint32_t> singles;
        const auto others = [&](int count) {
            for (int i = 0; i < count; ++i) {
                singles.push_back(*crdt->tryAlloc(other++));
            }
        };
        others(100);
        // an 8-unit block of 300 bytes, its third unit found through its stripe
        crdt->tryAlloc(300);
        const std::uint32_t block = *crdt->tryAlloc(300);
        others(1);
        ASSERT_EQ(crdt->tryAlloc(300), block + 300);
        const Address node = crdt.nodeOf(block);
        for (const std::uint32_t address : singles) {
            crdt->free(address);
        }
        others(120);
        ASSERT_EQ(crdt.nodeOf(block), node);
        for (std::uint32_t unit = 2; unit < 8; ++unit) {
            EXPECT_EQ(crdt->tryAlloc(300), block + 300 * unit);
        }
        EXPECT_TRUE(crdt.block(block)->fillMap().full());
        EXPECT_EQ(crdt.check(), "");
    }

    // The allocator holds node handles between calls (the node last written, the stripe
    // cache's places): one dropped in the middle of a cycle gives them back, and the next one
    // over the trees finds every change it made, before the commit and after it.
    TEST(CrdtAllocatorTest, AnAllocatorDroppedInACycleLeavesItsChangesToTheNext)
    {
        Crdt crdt(1000000);
        std::vector<std::uint32_t> live;
        for (int i = 0; i < 60; ++i) {
            live.push_back(*crdt->tryAlloc(64 + i % 3));
        }
        for (std::size_t i = 0; i < live.size(); i += 2) {
            crdt->free(live[i]);
        }
        crdt.reopen();
        for (std::size_t i = 0; i < live.size(); ++i) {
            ASSERT_EQ(crdt->isAllocated(live[i]), i % 2 == 1) << live[i];
        }
        crdt->free(live[1]);
        crdt.commit();
        crdt.reopen();
        for (std::size_t i = 3; i < live.size(); i += 2) {
            crdt->free(live[i]);
        }
        EXPECT_TRUE(crdt.m_allocs.empty());
        EXPECT_EQ(crdt.check(), "");
    }

    // Frees in address order, as the slab manager's flush makes them, over blocks in several
    // nodes: a free looks in the node it last wrote first, which must answer only for the
    // addresses its blocks hold, not for those of the next node.
    TEST(CrdtAllocatorTest, FreesInAddressOrderFindTheirBlocksAcrossNodes)
    {
        Crdt crdt(8000000);
        // four allocations of each of more sizes than a node holds blocks: a one-unit block,
        // then an 8-unit one with three units in use, the last of which stays
        std::vector<std::uint32_t> freed;
        std::vector<std::uint32_t> kept;
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint32_t size = 16; size < 1016; ++size) {
                const auto address = crdt->tryAlloc(size);
                ASSERT_TRUE(address.has_value());
                (pass < 3 ? freed : kept).push_back(*address);
            }
        }
        std::sort(freed.begin(), freed.end());
        std::sort(kept.begin(), kept.end());
        ASSERT_NE(crdt.nodeOf(kept.front()), crdt.nodeOf(kept.back()));
        for (const auto *addresses : {&freed, &kept}) {
            for (std::size_t i = 0; i < addresses->size(); ++i) {
                const std::uint32_t address = (*addresses)[i];
                SCOPED_TRACE(::testing::Message() << "address " << address);
                ASSERT_FALSE(crdt->tryFree(address + 1)) << "inside a unit";
                ASSERT_TRUE(crdt->tryFree(address));
                ASSERT_FALSE(crdt->tryFree(address)) << "freed twice";
                if (i == addresses->size() / 2) {
                    crdt.commit();
                }
            }
            EXPECT_EQ(crdt.check(), "");
        }
        EXPECT_EQ(crdt->getAllocatedBytes(), 0);
        EXPECT_TRUE(crdt.m_allocs.empty());
    }

    // Random allocations and frees against a map of live ranges, the walker after each step.
    TEST(CrdtAllocatorTest, MatchesAModelOfLiveRanges)
    {
        for (const unsigned seed : {11u, 12u, 13u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 random(seed);
            const std::uint32_t size = 400000;
            Crdt crdt(size);
            std::map<std::uint32_t, std::uint32_t> live;
            for (int step = 0; step < 1000; ++step) {
                if (live.empty() || random() % 5 < 3) {
                    const bool aligned = random() % 10 == 0;
                    const std::uint32_t want = aligned ? 4097 + random() % 9000 : 1 + random() % (random() % 4 ? 64 : 3000);
                    const auto address = crdt->tryAlloc(want, aligned || want > PAGE);
                    if (!address) {
                        continue;
                    }
                    if (aligned || want > PAGE) {
                        ASSERT_EQ(*address % PAGE, 0u);
                    }
                    const auto next = live.lower_bound(*address);
                    ASSERT_TRUE(next == live.end() || next->first >= *address + want) << "overlap at " << *address;
                    ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second <= *address);
                    ASSERT_LE(*address + want, size);
                    live.emplace(*address, want);
                } else {
                    auto it = live.begin();
                    std::advance(it, random() % live.size());
                    crdt->free(it->first);
                    live.erase(it);
                }
                ASSERT_EQ(crdt.check(), "") << "step " << step;
                if (step % 100 == 0) {
                    crdt->commit();
                }
            }
            for (const auto &[address, want] : live) {
                ASSERT_EQ(crdt->getAllocSize(address), want);
            }
        }
    }

}
