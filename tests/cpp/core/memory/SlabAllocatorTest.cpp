/*
 * Tests a slab allocator on pages supplied by a PageSpace: the layout that formatSlab() writes,
 * the limits on sizes, the capacity count, the instance ids of pages and a long random run against
 * a model. A slab is formatted once, and the capacity returned is handed to the allocator opened
 * on it. Changes outlive a reopen only if committed before, and the objects using the prefix are
 * dropped before the space is reopened. checkSlab() returns an empty string when it finds nothing
 * wrong.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include <core/memory/SlabAllocator.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

#include "SlabWalker.hpp"

namespace hvk::slab_allocator_test
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        constexpr std::uint32_t MIB64 = 64 << 20;
        constexpr Address A = 20480;

        // Formatting has to come first, since its result is the initial capacity the allocator
        // counts down from; the lost capacity starts at 0.
        std::shared_ptr<SlabAllocator> openNew(testing::PageSpace &space, Address address, std::uint32_t size)
        {
            const std::uint32_t capacity = SlabAllocator::formatSlab(space.prefix(), address, size, PAGE);
            return std::make_shared<SlabAllocator>(space.prefix(), address, size, PAGE, capacity, 0);
        }
    }

    TEST(SlabAllocatorTest, FormatLaysOutTheSlab)
    {
        testing::PageSpace space(PAGE);
        EXPECT_EQ(SlabAllocator::formatSlab(space.prefix(), A, MIB64, PAGE), 66965504u);
        // The header is the last 36 bytes of the slab, 67108864 - 36 = 67108828, read here as nine
        // 32-bit fields.
        const auto header = space.prefix()->mapRange(A + 67108828, 36, AccessOptions::read);
        std::uint32_t fields[9];
        std::memcpy(fields, header.m_buffer, sizeof(fields));
        EXPECT_EQ(fields[0], 1u);
        EXPECT_EQ(fields[1], 66965504u);
        EXPECT_EQ(fields[2], MIB64 - 2 * PAGE) << "the first admin page holds the allocation tree's head";
        EXPECT_EQ(fields[7], 0u);
        EXPECT_EQ(SlabAllocator::calculateAdminSpaceSize(PAGE), 15 * PAGE);

        SlabAllocator slab(space.prefix(), A, MIB64, PAGE, 66965504u, 0u);
        // four heads, the vector's root and its 9 blocks
        EXPECT_EQ(slab.getAdminSpaceSize(false), 15 * PAGE);
        // Passing true counts 20 pages more, and the capacity leaves out all 35: 67108864 - 35 *
        // 4096 = 66965504.
        EXPECT_EQ(slab.getAdminSpaceSize(true), 35 * PAGE);
        EXPECT_EQ(slab.getRemainingCapacity(), 66965504u);
        EXPECT_EQ(slab.getLostCapacity(), 0u);
        EXPECT_TRUE(slab.empty());
        // The range is half open: the last byte belongs to the slab, the address after it does
        // not, and looking that one up throws.
        EXPECT_TRUE(slab.inRange(A + MIB64 - 1));
        EXPECT_FALSE(slab.inRange(A + MIB64));
        testing::expectError<BadAddressException>([&] { slab.findAllocation(A + MIB64); },
                                                  "Invalid address: " + std::to_string(A + MIB64));
        EXPECT_EQ(slab.getRange(7), (std::pair<Address, std::optional<Address>>(A, Address(A + MIB64))));
        EXPECT_EQ(testing::checkSlab(slab, PAGE), "");
    }

    TEST(SlabAllocatorTest, ErrorTexts)
    {
        testing::PageSpace space(PAGE);
        // 143360 is 35 pages, just what the capacity leaves out, so nothing would remain to
        // allocate. One page more is accepted below and gives a capacity of 4096.
        testing::expectError<InternalException>([&] { SlabAllocator::formatSlab(space.prefix(), A, 143360, PAGE); },
                                                "Slab size too small: 143360");
        // The size is large enough but leaves a remainder of 576 bytes, so the second check
        // refuses it.
        testing::expectError<InternalException>([&] { SlabAllocator::formatSlab(space.prefix(), A, 1000000, PAGE); },
                                                "Slab size not multiple of page size: 1000000 % 4096");
        EXPECT_TRUE(space.storage().getWrites().empty());
        EXPECT_EQ(space.prefix()->getDirtySize(), 0u) << "nothing written before the checks";
        EXPECT_EQ(SlabAllocator::formatSlab(space.prefix(), A, 143360 + 4096, PAGE), 4096u);
        testing::expectError<InternalException>([&] { SlabAllocator(space.prefix(), A, 143360 + 4096, 3000); },
                                                "Page size is not a power of 2: 3000");
        // Opened without the two capacity arguments, the allocator has no starting value to count
        // from, so both getters throw instead of returning a number.
        SlabAllocator bare(space.prefix(), A, 143360 + 4096, PAGE);
        testing::expectError<InternalException>(
            [&] { bare.getRemainingCapacity(); },
            "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity");
        testing::expectError<InternalException>(
            [&] { bare.getLostCapacity(); },
            "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity");
    }

    // A fresh slab serves its capacity less a page but a byte in one allocation, no more.
    TEST(SlabAllocatorTest, TheLargestAllocationFitsAFreshSlab)
    {
        // 66965504 - 4096 + 1 = 66961409.
        EXPECT_EQ(SlabAllocator::getMaxAllocSize(MIB64, PAGE), 66961409u);
        testing::PageSpace space(PAGE);
        auto slab = openNew(space, A, MIB64);
        EXPECT_EQ(slab->getMaxAllocSize(), 66961409u);
        // The refused request must leave the slab as it was, because the next one needs all of the
        // space.
        EXPECT_FALSE(slab->tryAlloc(66961410).has_value());
        EXPECT_EQ(slab->tryAlloc(66961409), A);
        EXPECT_EQ(testing::checkSlab(*slab, PAGE), "");
    }

    TEST(SlabAllocatorTest, AllocationsCapacityAndUniqueIds)
    {
        testing::PageSpace space(PAGE);
        auto slab = openNew(space, A, MIB64);
        const std::uint64_t capacity = slab->getRemainingCapacity();
        const auto big = slab->tryAlloc(5000);
        ASSERT_TRUE(big.has_value());
        EXPECT_EQ(*big % PAGE, 0u) << "above a page: page aligned unasked";
        EXPECT_EQ(slab->getRemainingCapacity(), capacity - 5000);
        const auto small = *slab->tryAlloc(24);
        EXPECT_EQ(slab->getRemainingCapacity(), capacity - 5024);
        EXPECT_EQ(slab->getAllocSize(small), 24u);
        // An address inside an allocation finds its start and its full size.
        EXPECT_EQ(slab->findAllocation(small + 3), (std::pair<Address, std::uint64_t>(small, 24)));
        slab->free(small);
        EXPECT_FALSE(slab->isAllocated(small));
        EXPECT_EQ(slab->getRemainingCapacity(), capacity - 5000);

        // each admin page grown lowers the remaining capacity by a page
        const std::uint64_t admin = slab->getAdminSpaceSize(false);
        std::uint64_t allocated = 5000;
        // Both lines in the loop work out the size from the old value of allocated, 2008 first and
        // then 1016, so the sum matches what was requested. The loop stops at the first allocation
        // that makes the admin space grow.
        while (slab->getAdminSpaceSize(false) == admin) {
            slab->tryAlloc(8 + allocated % 3000);
            allocated += 8 + allocated % 3000;
        }
        EXPECT_EQ(slab->getAdminSpaceSize(false), admin + PAGE);
        EXPECT_EQ(slab->getRemainingCapacity(), capacity - allocated - PAGE);

        // ids 1, 2, 3, ... for any address of a page, 16383 of them
        const Address page = A + 100 * PAGE;
        EXPECT_EQ(slab->tryMakeAddressUnique(page), UniqueAddress(page, 1));
        EXPECT_EQ(slab->tryMakeAddressUnique(page + 40), UniqueAddress(page + 40, 2));
        std::uint16_t id = 0;
        // Ids 1 and 2 are already drawn, so this takes the remaining 16381.
        for (int i = 3; i <= 16383; ++i) {
            ASSERT_TRUE(slab->tryMakeAddressUnique(page + 8, id));
        }
        EXPECT_EQ(id, 16383u);
        // Once the ids run out, one overload returns false and the other an address whose value is
        // 0.
        EXPECT_FALSE(slab->tryMakeAddressUnique(page, id));
        EXPECT_EQ(slab->tryMakeAddressUnique(page).getValue(), 0u);
        EXPECT_EQ(slab->tryMakeAddressUnique(page + PAGE), UniqueAddress(page + PAGE, 1)) << "the next page";
        // the counters are persistent: a page's ids never repeat after a reopen
        slab->commit();
        space.prefix()->commit();
        slab.reset();
        space.reopen();
        // Opened without formatting again, so the counters are those read back from the committed
        // pages.
        SlabAllocator reopened(space.prefix(), A, MIB64, PAGE, capacity, 0);
        EXPECT_EQ(reopened.tryMakeAddressUnique(page + PAGE), UniqueAddress(page + PAGE, 2));
        EXPECT_FALSE(reopened.tryMakeAddressUnique(page, id));
    }

    // Fills a small slab to full with random sizes and frees at random, across commits, reopens
    // and cancelled atomic sections; the walker checks the slab after every step and the live
    // ranges are checked against a model.
    TEST(SlabAllocatorTest, FillToFullKeepsDataAndAdminPagesApart)
    {
        // 96 pages less the 35 left out give 61 pages, or 249856 bytes, few enough for the random
        // requests to fill.
        const std::uint32_t size = 96 * PAGE;
        for (const unsigned seed : {21u, 22u, 23u, 24u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 random(seed);
            testing::PageSpace space(PAGE);
            auto slab = openNew(space, A, size);
            // live follows each step, committed is what a reopen goes back to, and at_begin is
            // what a cancelled section goes back to.
            std::map<Address, std::uint64_t> live;
            std::map<Address, std::uint64_t> committed;
            std::map<Address, std::uint64_t> at_begin;
            bool in_atomic = false;
            auto memspace = std::make_unique<Memspace>(space.prefix(), slab);
            // The new format must be committed before the loop, as an early step may reopen the
            // space.
            memspace->commit();
            unsigned full = 0;
            for (int step = 0; step < 1200; ++step) {
                const unsigned action = random() % 100;
                if (action < 2) {
                    // An open section is accepted before the commit, so at_begin is never used
                    // across one.
                    if (in_atomic) {
                        memspace->endAtomic();
                        in_atomic = false;
                    }
                    memspace->commit();
                    committed = live;
                } else if (action < 3 && !in_atomic) {
                    // The memspace goes first, then the slab it was built on, and only then is the
                    // space reopened. Whatever was not committed is lost, so the model falls back
                    // as well.
                    memspace.reset();
                    slab.reset();
                    space.reopen();
                    slab = std::make_shared<SlabAllocator>(space.prefix(), A, size, PAGE, 0, 0);
                    memspace = std::make_unique<Memspace>(space.prefix(), slab);
                    live = committed;
                } else if (action < 5) {
                    // Inside a section, action 2 also lands here, because the reopen branch is
                    // closed to it: 3 steps in 100 cancel, while outside a section 2 in 100 begin
                    // one.
                    if (in_atomic) {
                        memspace->cancelAtomic();
                        live = at_begin;
                    } else {
                        memspace->beginAtomic();
                        at_begin = live;
                    }
                    in_atomic = !in_atomic;
                } else if (action < 60 - (full > 3 ? 30 : 0)) {
                    const std::uint64_t want = random() % 8 == 0 ? 1 + random() % 20000 : 1 + random() % 300;
                    const auto address = slab->tryAlloc(want);
                    full = address ? 0 : full + 1;
                    if (address) {
                        // next is the first live range at or above the new address and must begin
                        // at or after its end; the range before it must end by the new address. An
                        // address handed out twice fails the first check.
                        const auto next = live.lower_bound(*address);
                        ASSERT_TRUE(next == live.end() || next->first >= *address + want) << "overlap at " << *address;
                        ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second <= *address);
                        live.emplace(*address, want);
                    }
                } else if (!live.empty()) {
                    auto it = live.begin();
                    std::advance(it, random() % live.size());
                    slab->free(it->first);
                    live.erase(it);
                }
                ASSERT_EQ(testing::checkSlab(*slab, PAGE), "") << "step " << step;
                // Looking up every live range is left to each twentieth step, beginning with step
                // 0.
                if (step % 20 != 0) {
                    continue;
                }
                for (const auto &[address, want] : live) {
                    std::uint64_t found = 0;
                    ASSERT_TRUE(slab->isAllocated(address, &found)) << "step " << step << " address " << address;
                    ASSERT_EQ(found, want);
                    // Data must end at or below the start of the admin pages, however far those
                    // have grown.
                    ASSERT_LE(address + want, slab->getAdminStart());
                }
            }
            // The last step may leave a section open; it is ended before the memspace is
            // destroyed.
            if (in_atomic) {
                memspace->endAtomic();
            }
        }
    }

}
