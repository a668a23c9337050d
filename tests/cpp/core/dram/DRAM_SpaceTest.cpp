/*
 * Checks a page store held in memory, an allocator that gives one page to each allocation, and the
 * memspace that joins the two. The store is changed through locks and direct updates, and a flush
 * callback then tells which pages count as dirty. The allocator is driven through allocations and
 * frees whose resulting addresses show which pages it reuses and where its end lies. With 512-byte
 * pages, page n starts at n * 512 and the first allocation is at 512.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <core/dram/DRAMSpace.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    namespace
    {
        constexpr std::uint64_t PAGE = 512;
    }

    TEST(DRAM_PrefixTest, PagesAreMadeOnUseAndDirtyWhenChanged)
    {
        auto prefix = std::make_shared<DRAM_Prefix>(PAGE);
        EXPECT_TRUE(prefix->empty());
        // a range may end exactly at its page's end, never pass it
        MemLock lock = prefix->mapRange(3 * PAGE + 12, PAGE - 12, AccessOptions::write);
        // The range starts at 1548 on page 3, which ends at 2048. 500 bytes just fit, while 501
        // would reach 2049.
        expectError<InternalException>([&] { prefix->mapRange(3 * PAGE + 12, PAGE - 11, AccessOptions::read); },
                                       "DRAM_Prefix: invalid range requested (@1548, size = 501)");
        EXPECT_EQ(prefix->size(), PAGE);
        std::vector<std::uint64_t> flushed;
        auto collect = [&](std::uint64_t page_num, const std::uint8_t *) { flushed.push_back(page_num); };
        // made by the request, not yet changed
        prefix->flushDirty(collect);
        EXPECT_TRUE(flushed.empty());
        // Taking the pointer through modify() is what marks page 3 dirty; mapping it for write
        // while it was being made did not.
        std::memcpy(lock.modify(), "abc", 3);
        prefix->mapRange(PAGE, 8, AccessOptions::read);
        // The read before this made page 1. Mapping the existing page for write marks it dirty,
        // even though modify() is never called on the lock.
        prefix->mapRange(PAGE, 8, AccessOptions::write);
        std::memcpy(prefix->update(7, true), "xyz", 3);
        prefix->flushDirty(collect);
        // Sorting keeps the test independent of the order in which the flush visits pages.
        std::sort(flushed.begin(), flushed.end());
        EXPECT_EQ(flushed, (std::vector<std::uint64_t>{1, 3, 7}));
        flushed.clear();
        // The first flush also cleaned the pages it reported, so a second one has nothing to pass
        // on.
        prefix->flushDirty(collect);
        EXPECT_TRUE(flushed.empty());
        EXPECT_EQ(std::memcmp(prefix->update(3, false) + 12, "abc", 3), 0);
        // The store keeps no history: a snapshot of any state is the object itself, and the state
        // number stays 0 after a commit.
        EXPECT_EQ(prefix->getSnapshot(5), prefix);
        EXPECT_EQ(prefix->getStateNum(true), 0u);
        EXPECT_EQ(prefix->commit(), 0u);
        EXPECT_THROW(prefix->getDirtySize(), std::runtime_error);
        EXPECT_THROW(prefix->flushDirty(std::uint64_t(10)), std::runtime_error);
        // a copy holds exactly the source's pages, none dirty
        auto copy = std::make_shared<DRAM_Prefix>(PAGE);
        // Gives the target a dirty page that the source lacks, so the size and flush checks below
        // show that assignment replaces the old content instead of merging into it.
        copy->update(9, true);
        *copy = *prefix;
        EXPECT_EQ(copy->size(), 3 * PAGE);
        // Passing false gives access to the page without marking it dirty, so the flush that
        // follows still reports nothing.
        EXPECT_EQ(std::memcmp(copy->update(7, false), "xyz", 3), 0);
        copy->flushDirty(collect);
        EXPECT_TRUE(flushed.empty());
        DRAM_Prefix other(2 * PAGE);
        expectError<InternalException>([&] { other = *prefix; }, "DRAM_Prefix: page size mismatch");
        prefix->close();
        EXPECT_TRUE(prefix->empty());
    }

    TEST(DRAM_AllocatorTest, HandsOutPagesFromOneAndShrinksFromTheEnd)
    {
        DRAM_Allocator allocator(PAGE);
        EXPECT_EQ(allocator.firstAlloc(), PAGE);
        for (std::uint64_t i = 1; i <= 4; ++i) {
            // The requested sizes run from 1001 to 4001 bytes, all above the page size, yet each
            // call takes a single page.
            EXPECT_EQ(allocator.alloc(1 + i * 1000), i * PAGE);
        }
        allocator.free(2 * PAGE);
        // A freed page below the end is handed out again before the end grows to 2560.
        EXPECT_EQ(allocator.alloc(1), 2 * PAGE);
        // inside a page: nothing; twice: refused; past the end: refused
        allocator.free(2 * PAGE + 5);
        EXPECT_TRUE(allocator.isAllocated(2 * PAGE));
        allocator.free(2 * PAGE);
        expectError<InternalException>([&] { allocator.free(2 * PAGE); }, "DRAM_Allocator: double free (1024)");
        expectError<InternalException>([&] { allocator.free(5 * PAGE); },
                                       "DRAM_Allocator: invalid free address (2560)");
        // freeing the last page shrinks the end over the free pages below it
        allocator.free(3 * PAGE);
        // Pages 2 and 3 are already free, so freeing page 4 moves the end back to page 2. The next
        // allocation gets 1024, and 1536 is then past the end.
        allocator.free(4 * PAGE);
        EXPECT_EQ(allocator.alloc(1), 2 * PAGE);
        EXPECT_EQ(allocator.findAllocation(2 * PAGE + 100), std::make_pair(Address(2 * PAGE), PAGE));
        // An address inside a page resolves to the page's start, but the size counts from the
        // address itself: 512 - 100 = 412.
        EXPECT_EQ(allocator.getAllocSize(2 * PAGE + 100), PAGE - 100);
        expectError<BadAddressException>([&] { allocator.findAllocation(10); }, "Invalid address: 10");
        expectError<BadAddressException>([&] { allocator.findAllocation(3 * PAGE); }, "Invalid address: 1536");
        std::uint64_t size = 0;
        EXPECT_TRUE(allocator.isAllocated(PAGE, &size));
        EXPECT_EQ(size, PAGE);
        // Only the start of a page counts as allocated here, unlike in findAllocation, which
        // accepts addresses inside it.
        EXPECT_FALSE(allocator.isAllocated(PAGE + 1));
    }

    TEST(DRAM_AllocatorTest, UpdateRebuildsFromThePagesPresent)
    {
        DRAM_Allocator allocator({PAGE, 3 * PAGE}, PAGE);
        EXPECT_TRUE(allocator.isAllocated(3 * PAGE));
        EXPECT_FALSE(allocator.isAllocated(2 * PAGE));
        // Page 2 is the gap between the pages given, so it is filled first; the next allocation
        // goes behind page 3.
        EXPECT_EQ(allocator.alloc(1), 2 * PAGE);
        EXPECT_EQ(allocator.alloc(1), 4 * PAGE);
        DRAM_Allocator with_free(PAGE);
        with_free.alloc(1);
        with_free.alloc(1);
        with_free.alloc(1);
        with_free.free(PAGE);
        expectError<InternalException>([&] { with_free.update({PAGE}); },
                                       "DRAM_Allocator: update called on non-empty allocator");
        DRAM_Allocator fresh(PAGE);
        // 513 is not a multiple of the 512-byte page size, so it cannot be the start of an
        // allocation.
        expectError<InternalException>([&] { fresh.update({PAGE + 1}); },
                                       "DRAM_Allocator: invalid alloc address (513)");
    }

    TEST(DRAMSpaceTest, MemspacesAreBuiltOverCompletePairsOnly)
    {
        DRAM_Pair kept;
        // The callback receives the pair behind the new memspace. Keeping it lets the test compare
        // the prefix by identity and build further memspaces from the same parts.
        Memspace space = DRAMSpace::create(PAGE, [&](DRAM_Pair pair) { kept = pair; });
        ASSERT_TRUE(kept.first && kept.second);
        EXPECT_EQ(space.alloc(10), PAGE);
        EXPECT_EQ(&space.getPrefix(), kept.first.get());
        expectError<InternalException>([&] { DRAMSpace::create(DRAM_Pair{kept.first, nullptr}); },
                                       "Invalid DRAM_Pair provided to DRAMSpace::create");
        // For an incomplete pair tryCreate gives an empty result where create throws.
        EXPECT_FALSE(DRAMSpace::tryCreate(DRAM_Pair{nullptr, kept.second}));
        EXPECT_TRUE(DRAMSpace::tryCreate(kept));
    }

}
