/*
 * Checks how the meta allocator lays out a prefix, hands out addresses in two realms and decides
 * when a free takes effect. Tests of a live allocator build it with MetaPrefix, which formats and
 * commits a prefix over fake storage. What the allocator reports and what a slab itself holds are
 * read separately, because a freed address can be gone from the first while still in the second.
 * Where a test ends with checkStack, the slabs are compared with the definitions and capacity
 * items of their realm. A reopen drops uncommitted changes, so the tests commit first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/OneShotAllocator.hpp>
#include <testing/ExpectError.hpp>

#include "MetaTestSupport.hpp"

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        constexpr std::uint64_t MIB64 = 64 << 20;
        // Distance from one group of meta pages to the next with these sizes: 4 meta pages and 62
        // slabs, 4 * 4096 + 62 * 67108864 = 4160765952.
        constexpr std::uint64_t G = 4160765952;
    }

    // After the first page come 4 meta pages, then 62 slabs, and the pattern repeats every G
    // bytes. The address functions and their reverses are checked on both sides of the first
    // repeat, at slabs 61 and 62 and at meta pages 3 and 4.
    TEST(MetaAllocatorTest, TheLayoutIsArithmetic)
    {
        // Slabs per group of meta pages, unlike the member of the same name without arguments,
        // which counts the slabs that exist.
        EXPECT_EQ(MetaAllocator::getSlabCount(PAGE, MIB64), 62u);
        EXPECT_EQ(MetaAllocator::getSlabCount(1024, MIB64), 13u);
        EXPECT_EQ(MetaAllocator::getSlabCount(384, MIB64), 0u);
        const auto slab_address = getSlabAddressFunction(46, PAGE, MIB64);
        const auto slab_id = MetaAllocator::getSlabIdFunction(46, PAGE, MIB64);
        const auto meta_page = MetaAllocator::getAddressPool(46, PAGE, MIB64);
        const auto meta_index = MetaAllocator::getReverseAddressPool(46, PAGE, MIB64);
        // Slab 0 starts after the first page and the 4 meta pages: 4096 + 4 * 4096 = 20480.
        EXPECT_EQ(slab_address(0), 20480u);
        EXPECT_EQ(slab_address(1), 67129344u);
        EXPECT_EQ(slab_address(61), 4093661184u);
        // Slab 62 opens the second group, so it lies G above slab 0. It is 16384 further than one
        // slab size after slab 61, which is the room taken by the second group's meta pages.
        EXPECT_EQ(slab_address(62), 4160786432u);
        // An address inside a slab maps to the slab's id, here 5 bytes into slab 62 and further
        // down the last byte of slab 0.
        EXPECT_EQ(slab_id(4160786432 + 5), 62u);
        EXPECT_EQ(slab_id(67129344), 1u);
        EXPECT_EQ(slab_id(20480 + MIB64 - 1), 0u);
        EXPECT_EQ(meta_page(3), 16384u);
        EXPECT_EQ(meta_page(4), 4096 + G);
        // The second meta page of the second group: 4 pages in the first group plus index 1 gives
        // 5.
        EXPECT_EQ(meta_index(4096 + G + PAGE), 5u);
        // The reverse takes only the start of a meta page. 4196 is 100 bytes into the first one,
        // so it throws instead of rounding down.
        testing::expectError<InternalException>([&] { meta_index(4096 + 100); },
                                                "Invalid meta-address pool address: 4196");
    }

    // Follows a prefix from formatting to reopening. Formatting makes the trees but no slab, and
    // the counts after the reopen must equal those before it.
    TEST(MetaAllocatorTest, AFreshPrefixHasItsTreesInTheFirstMetaPages)
    {
        testing::MetaPrefix prefix;
        for (std::uint8_t realm = 0; realm < 2; ++realm) {
            const o_realm record = prefix.meta().getHeader().m_realms[realm];
            // Each realm takes two consecutive meta pages: 4096 and 8192 for realm 0, 12288 and
            // 16384 for realm 1. That fills the first group of four.
            EXPECT_EQ(std::uint64_t(record.m_slab_defs), 4096u * (1 + 2 * realm));
            EXPECT_EQ(std::uint64_t(record.m_capacities), 4096u * (2 + 2 * realm));
        }
        EXPECT_EQ(prefix.meta().getMetaPageCount(), 4u);
        EXPECT_EQ(prefix.meta().getSlabCount(), 0u);
        EXPECT_EQ(prefix.meta().getFirstAddress(), 20480u);
        // the first allocation of each realm makes its first slab
        EXPECT_EQ(prefix.meta().alloc(100), Address(20480));
        // Realm 1 gets slab 1, since even slab ids belong to realm 0 and odd ones to realm 1.
        const UniqueAddress unique = prefix.meta().allocUnique(100, 0, false, 1);
        EXPECT_EQ(prefix.meta().getSlabId(unique.getAddress()), 1u);
        EXPECT_EQ(unique.getInstanceId(), 1u);
        // These 409600 bytes still fit in slab 0, so no third slab is made.
        prefix.meta().alloc(PAGE * 100);
        EXPECT_EQ(prefix.meta().getSlabCount(), 2u);
        prefix.commit();
        prefix.reopen();
        EXPECT_EQ(prefix.meta().getMetaPageCount(), 4u);
        EXPECT_EQ(prefix.meta().getSlabCount(), 2u);
        EXPECT_TRUE(prefix.meta().isAllocated(20480));
        EXPECT_EQ(testing::checkStack(prefix.meta()), "");
    }

    // The realm follows from the parity of the address's slab id. A call that names a realm throws
    // when the address lies in a slab of the other one, even though the allocation exists.
    TEST(MetaAllocatorTest, RealmsAreCheckedByTheAddress)
    {
        testing::MetaPrefix prefix;
        const Address even = prefix.meta().alloc(64, 0, false, 0);
        const Address odd = prefix.meta().alloc(64, 0, false, 1);
        EXPECT_TRUE(prefix.meta().isAllocated(odd, std::uint8_t(1)));
        // isAllocated must throw here too rather than return false, so that a wrong realm is told
        // apart from an address that is not allocated.
        for (const auto &call : std::vector<std::function<void()>>{
                 [&] { prefix.meta().isAllocated(odd, std::uint8_t(0)); },
                 [&] { prefix.meta().getAllocSize(even, std::uint8_t(1)); },
                 [&] { prefix.meta().findAllocation(odd + 3, std::uint8_t(0)); },
             }) {
            testing::expectError<BadAddressException>(call, "Invalid address accessed");
        }
        // An inner address finds the whole allocation: odd + 3 gives the start and the size of 64.
        EXPECT_EQ(prefix.meta().findAllocation(odd + 3, std::uint8_t(1)), (std::pair<Address, std::uint64_t>(odd, 64)));
        EXPECT_THROW(prefix.meta().alloc(64, 0, false, 2), std::out_of_range);
        EXPECT_THROW(prefix.meta().reserveNewSlab(2), std::out_of_range);
    }

    // A free is queued and reaches the slab at the next commit outside an atomic operation, though
    // the allocator stops reporting the address at once. Frees made inside an operation join the
    // queue when it ends and are lost when it is cancelled.
    TEST(MetaAllocatorTest, FreesWaitForACommitOutsideAtomicOperations)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        // Stays allocated through the whole test, so slab 0 is never dropped as empty and find(0)
        // keeps finding it.
        const Address keep = meta.alloc(64);
        const Address a = meta.alloc(64);
        meta.free(a);
        EXPECT_FALSE(meta.isAllocated(a));
        testing::expectError<BadAddressException>([&] { meta.findAllocation(a + 1); },
                                                  "Invalid address: " + std::to_string(a + 1));
        EXPECT_EQ(meta.getDeferredFreeCount(), 1u);
        EXPECT_EQ(meta.getRealm(0).manager().find(0)->m_slab->isAllocated(a), true) << "still in the slab";

        meta.beginAtomic();
        const Address b = meta.alloc(64);
        // Even a block allocated in the same operation is not freed at once. Until endAtomic the
        // count stays at 1, for a alone.
        meta.free(b);
        meta.commit();
        EXPECT_EQ(meta.getDeferredFreeCount(), 1u) << "commit inside the operation frees nothing";
        meta.endAtomic();
        // Ending the operation adds the free of b to that of a.
        EXPECT_EQ(meta.getDeferredFreeCount(), 2u);
        meta.commit();
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
        EXPECT_FALSE(meta.getRealm(0).manager().find(0)->m_slab->isAllocated(a));
        EXPECT_TRUE(meta.isAllocated(keep));

        // a cancelled operation forgets its frees
        const Address c = meta.alloc(64);
        meta.beginAtomic();
        meta.free(c);
        // c was allocated before the operation, so only its free is forgotten and it must survive
        // the commit that follows.
        meta.cancelAtomic();
        meta.commit();
        EXPECT_TRUE(meta.isAllocated(c));
        EXPECT_EQ(testing::checkStack(meta), "");

        // the flush skips what starts no allocation in use: an inner address, a second free
        meta.free(keep + 8);
        meta.free(c);
        meta.free(c);
        meta.commit();
        EXPECT_TRUE(meta.isAllocated(keep));
        EXPECT_FALSE(meta.getRealm(0).manager().find(0)->m_slab->isAllocated(c));
        // Skipped frees leave the queue as well, so a later commit does not meet them again.
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // freeOwned acts at once only for an address tracked since the last commit, and only outside
    // an atomic operation. Otherwise it defers like a plain free.
    TEST(MetaAllocatorTest, OwnedAllocationsOfTheOpenCycleAreFreedAtOnce)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        // Reads the slab directly, since the allocator's own isAllocated already hides deferred
        // frees.
        const auto inSlab = [&](Address address) {
            return meta.getRealm(0).manager().find(0)->m_slab->isAllocated(address);
        };
        // keeps the slab from being dropped empty
        const Address keep = meta.alloc(64);
        const Address a = meta.alloc(64);
        meta.trackOwned(a);
        meta.freeOwned(a);
        EXPECT_FALSE(inSlab(a)) << "made since the last commit: freed at once";
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);

        // committed, or not tracked: the free waits for the next commit
        const Address b = meta.alloc(64);
        meta.trackOwned(b);
        // The commit closes the cycle in which b was tracked, so the tracking no longer allows an
        // immediate free.
        meta.commit();
        meta.freeOwned(b);
        const Address c = meta.alloc(64);
        // c belongs to the open cycle but was never tracked, so its free is deferred too.
        meta.freeOwned(c);
        EXPECT_TRUE(inSlab(b));
        EXPECT_TRUE(inSlab(c));
        EXPECT_EQ(meta.getDeferredFreeCount(), 2u);
        meta.commit();
        EXPECT_FALSE(inSlab(b));
        EXPECT_FALSE(inSlab(c));

        // inside an atomic operation nothing is freed at once, and a cancel forgets the frees
        const Address d = meta.alloc(64);
        meta.trackOwned(d);
        meta.beginAtomic();
        const Address e = meta.alloc(64);
        meta.trackOwned(e);
        // d was tracked before the operation and e inside it. Both must stay in the slab, because
        // a cancel has to be able to take the frees back.
        meta.freeOwned(d);
        meta.freeOwned(e);
        EXPECT_TRUE(inSlab(d));
        EXPECT_TRUE(inSlab(e));
        meta.cancelAtomic();
        EXPECT_TRUE(meta.isAllocated(d));
        meta.commit();
        EXPECT_TRUE(meta.isAllocated(d));
        EXPECT_TRUE(meta.isAllocated(keep));
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // Slabs are dropped only from the high end of a realm. An empty slab below one in use stays,
    // which keeps the realm's slab ids without gaps.
    TEST(MetaAllocatorTest, EmptySlabsAtTheRealmsEndAreDropped)
    {
        testing::MetaPrefix prefix;
        MetaAllocator &meta = prefix.meta();
        // slabs 0, 2, 4 and 6 filled one by one with near-slab-size allocations
        const std::uint64_t big = SlabAllocator::getMaxAllocSize(MIB64, PAGE);
        std::vector<Address> addresses;
        for (int i = 0; i < 4; ++i) {
            addresses.push_back(meta.alloc(big));
        }
        EXPECT_EQ(meta.getSlabCount(), 4u);
        // Makes slab 1 in realm 1, which the drops in realm 0 must leave alone.
        const Address small = meta.alloc(64, 0, false, 1);
        EXPECT_EQ(meta.getSlabCount(), 5u);
        // addresses[i] lies in slab 2 * i, so these two frees empty slabs 2 and 6.
        meta.free(addresses[1]);
        meta.free(addresses[3]);
        meta.commit();
        // slab 6 went; slab 4 is in use, so slab 2 stays though empty
        EXPECT_EQ(meta.getRealm(0).manager().nextSlabId(), 6u);
        meta.free(addresses[2]);
        meta.commit();
        EXPECT_EQ(meta.getRealm(0).manager().nextSlabId(), 2u) << "slab 4 went, and the empty slab 2 with it";
        // Slab 0 of realm 0 and slab 1 of realm 1 remain.
        EXPECT_EQ(meta.getSlabCount(), 2u);
        EXPECT_TRUE(meta.isAllocated(small));
        EXPECT_EQ(testing::checkStack(meta), "");
    }

    // The layout inputs are checked before anything is written, and again on open.
    TEST(MetaAllocatorTest, BadLayoutsAreRefusedBeforeAnyWrite)
    {
        struct Case
        {
            // Both sizes are 64 bits wide so that values beyond 32 bits reach the check uncut.
            std::uint64_t page_size;
            std::uint64_t slab_size;
            std::string error;
        };
        const Case cases[] = {
            {100, MIB64, "Invalid page size: 100"},
            {64, MIB64, "Invalid page size: 64"},
            // too small for a slab's books
            {128, 128 * 1024, "Invalid page size: 128"},
            {256, MIB64, "Invalid page size: 256"},
            {512, 1 << 20, "Invalid page size: 512"},
            {1024, MIB64, "Invalid page size: 1024"},
            {3000, MIB64, "Invalid page size: 3000"},
            {65536, MIB64, "Invalid page size: 65536"},
            {PAGE, 0, "Invalid slab size: 0"},
            {PAGE, 1000000, "Invalid slab size: 1000000"},
            {PAGE, std::uint64_t(1) << 31, "Invalid slab size: 2147483648"},
            {PAGE, std::uint64_t(1) << 32, "Invalid slab size: 4294967296"},
            {PAGE, (std::uint64_t(1) << 32) + MIB64, "Invalid slab size: 4362076160"},
            {PAGE, 0x7FFF0000, "Invalid slab size: 2147418112"},
            // a slab must hold its books and a page more
            {PAGE, 128 * 1024, "Invalid slab size: 131072"},
            {8192, 128 * 1024, "Invalid slab size: 131072"},
            {32768, 128 * 1024, "Invalid slab size: 131072"},
            {PAGE, 36 * PAGE, "Invalid slab size: 147456"},
            {32768, 29 * 32768, "Invalid slab size: 950272"},
        };
        for (const Case &c : cases) {
            // Each case gets its own page space, so the dirty size shows only what this one call
            // wrote.
            testing::PageSpace space(PAGE);
            testing::expectError<InputException>(
                [&] { MetaAllocator::formatPrefix(space.prefix(), c.page_size, c.slab_size); }, c.error);
            EXPECT_EQ(space.prefix()->getDirtySize(), 0u) << c.error;
            // The header stores 32-bit sizes, so larger values cannot be put into it. Cut to 32
            // bits, 4362076160 would become 67108864, which is an accepted slab size.
            if (c.slab_size > 0xFFFFFFFF) {
                continue;
            }
            // the same sizes in a stored header
            Memspace header_space(space.prefix(), std::make_shared<OneShotAllocator>(Address(0), 46));
            v_object<o_meta_header>(header_space, static_cast<std::uint32_t>(c.page_size),
                                    static_cast<std::uint32_t>(c.slab_size));
            // Opening takes the sizes from the stored header and must fail with the same message
            // as formatting did.
            testing::expectError<InputException>([&] { MetaAllocator meta(space.prefix()); }, c.error);
        }
        // a header of zeros: formatting never reached a commit
        testing::PageSpace space(PAGE);
        {
            Memspace header_space(space.prefix(), std::make_shared<OneShotAllocator>(Address(0), 46));
            v_object<o_meta_header> header(header_space, 0u, 0u);
        }
        space.prefix()->commit();
        space.reopen();
        // Zero sizes have their own message on opening, not the invalid page size error that the
        // other bad headers give.
        testing::expectError<InputException>([&] { MetaAllocator meta(space.prefix()); }, "Prefix is not formatted");
        // the smallest and the largest page sizes are accepted, and the smallest serves
        // allocations across a commit and a reopen
        EXPECT_NO_THROW(MetaAllocator::checkLayout(32768, MIB64));
        testing::MetaPrefix smallest(2048, 1 << 20);
        const Address small = smallest.meta().alloc(100);
        const UniqueAddress unique = smallest.meta().allocUnique(100, 0, false, 1);
        // Three whole pages, 6144 bytes; the size read back after the reopen must be exactly that.
        const Address aligned = smallest.meta().alloc(3 * 2048);
        smallest.commit();
        smallest.reopen();
        EXPECT_TRUE(smallest.meta().isAllocated(small));
        EXPECT_TRUE(smallest.meta().isAllocated(unique.getAddress()));
        EXPECT_EQ(smallest.meta().getAllocSize(aligned), 3 * 2048u);
        EXPECT_EQ(testing::checkStack(smallest.meta()), "");
        EXPECT_NO_THROW(MetaAllocator::checkLayout(PAGE, std::uint64_t(1) << 30));
    }

    // Every slab size a prefix is formatted with serves allocations, small and above a page,
    // across a commit and a reopen; the smallest accepted ones hold their books and two pages.
    TEST(MetaAllocatorTest, EverySlabSizeAcceptedServesAllocations)
    {
        // Two rows sit at the lower limit: 37 * 4096 and 30 * 32768 are each one page above a slab
        // size that the previous test expects to be refused.
        const struct
        {
            std::uint64_t page_size;
            std::uint64_t slab_size;
        } cases[] = {
            {2048, 128 * 1024}, {2048, 46 * 2048},   {PAGE, 37 * PAGE},     {PAGE, 1 << 20},
            {8192, 33 * 8192},  {16384, 31 * 16384}, {16384, 128 << 20},   {32768, 30 * 32768},
            {32768, MIB64},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.page_size) + " " + std::to_string(c.slab_size));
            testing::MetaPrefix prefix(c.page_size, c.slab_size);
            std::vector<Address> held;
            for (std::uint8_t realm = 0; realm < 2; ++realm) {
                held.push_back(prefix.meta().alloc(16, 0, false, realm));
                // One byte more than a page, so a single page cannot hold it.
                held.push_back(prefix.meta().alloc(c.page_size + 1, 0, false, realm));
            }
            prefix.commit();
            // The rebuilt allocator has only the committed pages from which to find the four held
            // addresses.
            prefix.reopen();
            for (const Address address : held) {
                EXPECT_TRUE(prefix.meta().isAllocated(address));
            }
            EXPECT_EQ(testing::checkStack(prefix.meta()), "");
        }
    }

}
