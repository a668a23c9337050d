/*
 * Checks which blocks a vector allocates, maps and frees as it grows, shrinks, is copied,
 * destroyed and reopened. Each test runs operations on a counting memspace, then compares the raw
 * stored bytes, the blocks that census finds and the calls recorded by the allocator and the
 * prefix. Recorded calls count from the last clearCalls, so anything a test doesn't want counted
 * must run before it. The expected sizes follow from the 9-byte list item: 256 items fill a
 * 2304-byte data block, and a 4096-byte pointer block holds 512 addresses. With two levels, census
 * lists the root at 0 and the data blocks from 1 on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/vspace/hvk_ptr.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "BVectorTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::census;
        using testing::itemsOf;
        using testing::ListItem;
        using testing::listItem;
        using testing::storedBytes;
        using testing::valueAt;
        using List = v_bvector<ListItem>;
        using Bytes = v_bvector<std::uint8_t>;
        using Sizes = std::map<std::uint64_t, unsigned>;

        // The test framework builds a new fixture for each test, so allocations and recorded calls
        // don't carry over from one test to another.
        class BVectorTest : public ::testing::Test
        {
        protected:
            testing::TestMemspace tm;
            // Bound to tm, so it has to be declared after it: members are initialised in order of
            // declaration.
            Memspace &ms = tm.memspace();

            // Appends from the current size up to count, so a second call extends the same list
            // and leaves its items alone; a count at or below the size writes nothing.
            void fill(List &list, std::uint64_t count)
            {
                for (std::uint64_t i = list.size(); i < count; ++i) {
                    list.setItem(i, listItem(i));
                }
            }

            // The items that fill writes for the same count, to compare with a whole walk of the
            // list.
            std::vector<ListItem> expected(std::uint64_t count)
            {
                std::vector<ListItem> items;
                for (std::uint64_t i = 0; i < count; ++i) {
                    items.push_back(listItem(i));
                }
                return items;
            }

            // Tells whether an allocation still starts at the address, which is how the tests see
            // that a replaced or removed block was freed.
            bool live(std::uint64_t address) { return tm.allocator().isAllocated(Address(address), nullptr); }

            // The map calls since the last clearCalls at an address in [from, from + size).
            std::size_t mapsWithin(Address from, std::uint64_t size)
            {
                std::size_t count = 0;
                for (const auto &call : tm.prefix().mapCalls()) {
                    // Only the start of a call is tested: one that begins below the range and runs
                    // into it isn't counted.
                    count += call.address >= from && call.address < from + size ? 1 : 0;
                }
                return count;
            }

            // The parts beyond one per unit that the units of [from, from + size) take where a
            // unit runs over a page boundary.
            static std::size_t partsOver(Address from, std::uint64_t size, std::uint64_t unit)
            {
                std::size_t count = 0;
                for (std::uint64_t at = from; at < from + size; at += unit) {
                    // A unit is split when its first and last byte lie on different pages. With
                    // 4096-byte pages, a 9-byte item at 4090 ends at 4098 and adds one part; at
                    // 4087 it ends at 4095 and adds none.
                    count += at / testing::TestMemspace::PAGE != (at + unit - 1) / testing::TestMemspace::PAGE ? 1 : 0;
                }
                return count;
            }

            // The addresses whose allocation size was asked since the last clearCalls.
            std::multiset<Address> sizeLookups()
            {
                // A multiset keeps repeats, so a block checked twice differs from one checked
                // once.
                std::multiset<Address> addresses;
                for (const auto &call : tm.allocator().sizeCalls()) {
                    addresses.insert(call.address);
                }
                return addresses;
            }
        };
    }

    TEST_F(BVectorTest, NewHeadBytes)
    {
        const List list(ms);
        EXPECT_EQ(tm.allocator().allocCalls().back().size, 34u);
        std::vector<std::uint8_t> head(34, 0);
        // The page size is stored low byte first from byte 28: 4096 is 0x1000, so byte 28 stays 0
        // and byte 29 holds 0x10. The rest of a new head is zero, root and size included.
        head[29] = 0x10; // page size 4096
        EXPECT_EQ(storedBytes(ms, list.getAddress(), 34), head);
        EXPECT_EQ(list.size(), 0u);
        EXPECT_EQ(list.height(), 0);

        const List full(ms, BVectorOptions::full_pages);
        EXPECT_EQ(tm.allocator().allocCalls().back().size, 4096u);
        // The option shows in byte 32 of the head and makes its allocation a whole page; only the
        // first 34 bytes are compared.
        head[32] = 1;
        EXPECT_EQ(storedBytes(ms, full.getAddress(), 34), head);

        List items(ms);
        fill(items, 3);
        const auto bytes = storedBytes(ms, items.getAddress(), 34);
        // The root address is at byte 12 and the item count at byte 20. With three items there is
        // one block, so the root is the data block itself, without a pointer block between.
        EXPECT_EQ(valueAt<std::uint64_t>(bytes, 12), census(items).m_addresses.at(0));
        EXPECT_EQ(valueAt<std::uint64_t>(bytes, 20), 3u);
    }

    TEST_F(BVectorTest, BlockClassesAndHeightFollowTheSize)
    {
        // The maps go from block size in bytes to the number of blocks of that size. The height is
        // 1 while a single data block is the root and grows by one with each level of pointer
        // blocks.
        struct Case
        {
            std::uint64_t count;
            Sizes data;
            Sizes pointer;
            std::int32_t height;
        };
        // A single block has the smallest power-of-two capacity that holds the items: 3 items take
        // 4 slots or 36 bytes, 65 take 128 slots or 1152 bytes. At 257 items the second block is
        // full-sized at once, though it holds one item, and a pointer block joins the two.
        const Case lists[] = {
            {1, {{9, 1}}, {}, 1},           {3, {{36, 1}}, {}, 1},      {4, {{36, 1}}, {}, 1},
            {5, {{72, 1}}, {}, 1},          {65, {{1152, 1}}, {}, 1},   {200, {{2304, 1}}, {}, 1},
            {257, {{2304, 2}}, {{4096, 1}}, 2},
        };
        for (const Case &c : lists) {
            SCOPED_TRACE(c.count);
            List list(ms);
            fill(list, c.count);
            const auto blocks = census(list);
            EXPECT_EQ(blocks.m_data, c.data);
            EXPECT_EQ(blocks.m_pointer, c.pointer);
            EXPECT_EQ(list.height(), c.height);
            EXPECT_EQ(itemsOf(list), expected(c.count));
        }
        // One-byte items fill a block at 4096, and one pointer block reaches 512 * 4096 of them.
        // One item more needs a 513th data block, a second lower pointer block and a root above
        // both: three pointer blocks and height 3.
        const Case bytes[] = {
            {4096, {{4096, 1}}, {}, 1},
            {4097, {{4096, 2}}, {{4096, 1}}, 2},
            {512 * 4096 + 1, {{4096, 513}}, {{4096, 3}}, 3},
        };
        for (const Case &c : bytes) {
            SCOPED_TRACE(c.count);
            Bytes vector(ms);
            vector.growBy(c.count);
            vector.setItem(c.count - 1, 0xAB);
            const auto blocks = census(vector);
            EXPECT_EQ(blocks.m_data, c.data);
            EXPECT_EQ(blocks.m_pointer, c.pointer);
            EXPECT_EQ(vector.height(), c.height);
            EXPECT_EQ(vector.getItem(c.count - 1), 0xAB);
            // Growth alone wrote this middle item, so it must read as zero.
            EXPECT_EQ(vector.getItem(c.count / 2), 0);
        }
    }

    TEST_F(BVectorTest, RegrowingTheSingleBlockCopiesItsItemsAndFreesIt)
    {
        List list(ms);
        fill(list, 4);
        const std::uint64_t small = census(list).m_addresses.at(0);
        // The four-slot block is full, so the fifth item moves the list to a new block of 8 slots,
        // 72 bytes.
        list.setItem(4, listItem(4));
        const auto blocks = census(list);
        EXPECT_EQ(blocks.m_data, (Sizes{{72, 1}}));
        EXPECT_FALSE(live(small));
        EXPECT_EQ(itemsOf(list), expected(5));

        // 257 items: a second block and a pointer block that becomes the root
        fill(list, 256);
        // At 256 items the only block already has its full size, so the next item doesn't copy it:
        // the same address must turn up in slot 0 of the new root.
        const std::uint64_t first = census(list).m_addresses.at(0);
        list.setItem(256, listItem(256));
        const auto root = storedBytes(ms, Address(list->getRoot()), 16);
        EXPECT_EQ(valueAt<std::uint64_t>(root, 0), first);
        EXPECT_NE(valueAt<std::uint64_t>(root, 8), 0u);
        EXPECT_EQ(list.height(), 2);
    }

    TEST_F(BVectorTest, WritingPastTheEndOfBytesExposesZeroedSlots)
    {
        Bytes vector(ms);
        // Index 10 in an empty vector makes the size 11, which takes a block of 16 slots; the ten
        // slots skipped over must be stored as zeros.
        vector.setItem(10, 7);
        EXPECT_EQ(vector.size(), 11u);
        const std::uint64_t first = census(vector).m_addresses.at(0);
        EXPECT_EQ(census(vector).m_data, (Sizes{{16, 1}}));
        std::vector<std::uint8_t> bytes(16, 0);
        bytes[10] = 7;
        EXPECT_EQ(storedBytes(ms, Address(first), 16), bytes);

        vector.setItem(20, 9);
        EXPECT_EQ(census(vector).m_data, (Sizes{{32, 1}}));
        EXPECT_FALSE(live(first));
        // Size 21 needs 32 slots. The copied half keeps the 7 at index 10, and the added half must
        // be zero apart from the 9 at index 20.
        bytes.resize(32, 0);
        bytes[20] = 9;
        EXPECT_EQ(storedBytes(ms, Address(vector->getRoot()), 32), bytes);
    }

    TEST_F(BVectorTest, PopBackFreesBlocksAndShrinksTheLastOne)
    {
        // 257 items less one: the second block and the root go, the first is the root again
        List list(ms);
        fill(list, 257);
        const auto before = census(list);
        list.pop_back(1);
        // Address 0 was the pointer block and 1 the first data block, which takes over as root
        // without being copied. It stays at 2304 bytes, since 256 items fill it.
        EXPECT_EQ(list->getRoot(), before.m_addresses.at(1));
        EXPECT_EQ(list.height(), 1);
        EXPECT_EQ(census(list).m_data, (Sizes{{2304, 1}}));
        EXPECT_FALSE(live(before.m_addresses.at(0)));
        EXPECT_FALSE(live(before.m_addresses.at(2)));
        EXPECT_EQ(itemsOf(list), expected(256));

        // 100 items less 50: a 576-byte block holding the first 64 slots of the 1152-byte one
        List hundred(ms);
        fill(hundred, 100);
        const std::uint64_t old = hundred->getRoot();
        // Taken before the removal, because the old block is freed by it. The copy is compared
        // over all 64 slots, so slots 50 to 63, past the new size, must still hold the removed
        // items' bytes.
        const auto old_bytes = storedBytes(ms, Address(old), 64 * 9);
        hundred.pop_back(50);
        EXPECT_EQ(census(hundred).m_data, (Sizes{{576, 1}}));
        EXPECT_FALSE(live(old));
        EXPECT_EQ(storedBytes(ms, Address(hundred->getRoot()), 576), old_bytes);
        EXPECT_EQ(itemsOf(hundred), expected(50));

        // Removing the last items leaves no block at all: the root goes back to 0, and the
        // following fill has to start again from nothing.
        hundred.pop_back(50);
        EXPECT_EQ(hundred.size(), 0u);
        EXPECT_EQ(hundred->getRoot(), 0u);
        EXPECT_EQ(hundred.begin(), hundred.end());
        fill(hundred, 2);
        EXPECT_EQ(itemsOf(hundred), expected(2));
    }

    // Freeing the last block leaves its address in the root's slot: walks stop at the size.
    TEST_F(BVectorTest, StaleSlotsAreNeverFollowed)
    {
        List list(ms);
        fill(list, 600);
        // 600 items take three data blocks after the root, so index 3 is the last of them, linked
        // from slot 2 at byte 16 of the root.
        const std::uint64_t third = census(list).m_addresses.at(3);
        list.pop_back(100);
        const auto root = storedBytes(ms, Address(list->getRoot()), 24);
        EXPECT_EQ(valueAt<std::uint64_t>(root, 16), third);
        EXPECT_FALSE(live(third));
        const auto blocks = census(list);
        EXPECT_EQ(blocks.m_data, (Sizes{{2304, 2}}));
        EXPECT_EQ(std::count(blocks.m_addresses.begin(), blocks.m_addresses.end(), third), 0);

        List copy;
        copy.initUnique(ms, list);
        EXPECT_EQ(itemsOf(copy), expected(500));
        tm.allocator().clearCalls();
        copy.destroy();
        // The copy holds 500 items: its head, a root and two data blocks make four frees. A fifth
        // would mean that the stale slot was taken for a block.
        EXPECT_EQ(tm.allocator().freeCalls().size(), 4u);

        // growing again links a new block over the stale slot
        list.setItem(599, listItem(599));
        EXPECT_NE(valueAt<std::uint64_t>(storedBytes(ms, Address(list->getRoot()), 24), 16), third);
        EXPECT_EQ(list.getItem(599), listItem(599));
        EXPECT_EQ(list.getItem(499), listItem(499));
        tm.allocator().clearCalls();
        list.destroy();
        const auto frees = tm.allocator().freeCalls();
        // The head, the root and three data blocks. The set proves that the five addresses differ
        // and the count that none was freed twice.
        EXPECT_EQ(std::set<Address>(frees.begin(), frees.end()).size(), 5u);
        EXPECT_EQ(frees.size(), 5u);
    }

    TEST_F(BVectorTest, PopBackCollapsesATallTree)
    {
        Bytes vector(ms);
        vector.growBy(512 * 4096 + 3);
        vector.setItem(4095, 0x11);
        const auto before = census(vector);
        // Takes the size from 512 * 4096 + 3 down to exactly one full block, so both levels of
        // pointer blocks must go in one call.
        vector.pop_back(vector.size() - 4096);
        EXPECT_EQ(vector.height(), 1);
        const auto after = census(vector);
        EXPECT_EQ(after.m_data, (Sizes{{4096, 1}}));
        EXPECT_TRUE(after.m_pointer.empty());
        EXPECT_EQ(vector.getItem(4095), 0x11);
        std::size_t live_blocks = 0;
        for (const std::uint64_t address : before.m_addresses) {
            live_blocks += live(address) ? 1 : 0;
        }
        // Of the 516 blocks there were, 513 with data and 3 with pointers, just one may stay
        // allocated.
        EXPECT_EQ(live_blocks, 1u);
    }

    // A growth whose new pointer block cannot be mapped fails with the mapping's error and
    // leaves the vector as it was, without the blocks it made; the next growth succeeds.
    TEST_F(BVectorTest, AFailedGrowthLeavesTheVectorAsItWas)
    {
        struct Case
        {
            std::uint64_t count;
            unsigned failing; // which new 4096-byte block fails to map
        };
        const Case cases[] = {
            {256 * 9, 1},         // the new root of a second data block
            {512 * 256 * 9, 1},   // the new level-1 block
            {512 * 256 * 9, 2},   // the new root above it
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.count * 10 + c.failing);
            // 9-byte items as bytes of a list: count / 9 items fill whole 2304-byte blocks
            const std::uint64_t items = c.count / 9;
            List list(ms);
            // The items fill the last data block and, in the larger cases, also the root's 512
            // slots, so the next item needs a new data block and one or two new pointer blocks.
            list.growBy(items);
            list.setItem(items - 1, listItem(items - 1));
            const auto before = census(list);
            const std::int32_t height = list.height();
            tm.allocator().clearCalls();
            unsigned seen = 0;
            tm.prefix().setBeforeMap([&](const testing::CountingPrefix::MapCall &call) {
                // The size test leaves out the new 2304-byte data block, and seen rises only for
                // writable 4096-byte maps. So a failing of 2 lets the level-1 block through and
                // stops at the root above it.
                if (call.size == 4096 && call.options[AccessOptions::write] && ++seen == c.failing) {
                    THROWF(IOException) << "Injected mapping failure";
                }
            });
            testing::expectError<IOException>([&] { list.setItem(items, listItem(items)); },
                                              "Injected mapping failure");
            // The hook refers to seen and c in this loop's scope, so it has to be removed before
            // they go; the retry below must also run without it.
            tm.prefix().setBeforeMap({});
            EXPECT_EQ(list.size(), items);
            EXPECT_EQ(list.height(), height);
            const auto after = census(list);
            EXPECT_EQ(after.m_addresses, before.m_addresses);
            // the data block and any pointer block mapped before the failure were freed
            EXPECT_EQ(tm.allocator().freeCalls().size(), c.failing);
            EXPECT_EQ(list.getItem(items - 1), listItem(items - 1));

            list.setItem(items, listItem(items));
            list.setItem(items + 1, listItem(items + 1));
            EXPECT_EQ(list.height(), height + 1);
            EXPECT_EQ(list.getItem(items - 1), listItem(items - 1));
            EXPECT_EQ(list.getItem(items + 1), listItem(items + 1));
            // Drops what the handle remembers, so the reads that follow go through the links
            // stored by the successful growth.
            list.detach();
            EXPECT_EQ(list.getItem(items), listItem(items));
            EXPECT_EQ(list.getItem(0), (ListItem{0, 0}));
        }
    }

    TEST_F(BVectorTest, EraseShiftsAndSwapAndPopRefillsFromTheEnd)
    {
        struct Case
        {
            std::vector<std::uint64_t> items;
            bool swap;
            std::vector<std::uint64_t> positions;
            std::vector<std::uint64_t> result;
        };
        // The swap results are those of taking positions from the highest down. For {1, 2, 3, 4,
        // 5} without 1, 2 and 3, the last item 5 moves into slot 3, then 2, then 1, which leaves
        // {1, 5}. For 0 and 4, the 5 is simply dropped, then 4 moves into slot 0.
        const Case cases[] = {
            {{1, 2, 3}, false, {0}, {2, 3}},
            {{1, 2, 3}, false, {2}, {1, 2}},
            {{1, 2, 3, 4}, true, {1}, {1, 4, 3}},
            {{1, 2, 3, 4}, true, {3}, {1, 2, 3}},
            {{1}, true, {0}, {}},
            {{1, 2, 3, 4, 5}, true, {1, 2, 3}, {1, 5}},
            {{1, 2, 3, 4, 5}, true, {0, 4}, {4, 2, 3}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.items.size() * 10 + c.positions.front());
            v_bvector<std::uint64_t> vector(ms);
            for (const std::uint64_t item : c.items) {
                vector.setItem(vector.size(), item);
            }
            if (c.swap) {
                vector.swapAndPop(c.positions);
            } else {
                // The erase cases list one position; only the first is used.
                vector.erase(c.positions.front());
            }
            EXPECT_EQ(itemsOf(vector), c.result);
        }
    }

    TEST_F(BVectorTest, FullPagesKeepsFullBlocksAndMeasuresThePage)
    {
        List list(ms, BVectorOptions::full_pages);
        fill(list, 1);
        // A plain list would give a single item a 9-byte block; with this option the block has all
        // 256 slots from the start.
        EXPECT_EQ(census(list).m_data, (Sizes{{2304, 1}}));
        const List verified(tag_verified(), mptr(ms, list.getAddress()));
        EXPECT_EQ(verified.size(), 1u);
        // Only 34 bytes are handed over, so the 4096 has to come from the head's fields and not
        // from the length of the buffer.
        EXPECT_EQ(o_bvector::safeSizeOf(storedBytes(ms, list.getAddress(), 34).data()), 4096u);

        const List plain(ms);
        EXPECT_EQ(o_bvector::safeSizeOf(storedBytes(ms, plain.getAddress(), 34).data()), 34u);
    }

    TEST_F(BVectorTest, AStoredHeadKeepsItsPageSize)
    {
        // Makes a bare head with twice the memspace's page size. The vector opened on it must
        // follow the stored value: 8192 / 8 gives 1024 items or addresses per block, a shift of
        // 10.
        const v_object<o_bvector> head(ms, std::uint64_t(8192), BVectorFlags(), AccessFlags());
        v_bvector<std::uint64_t> vector(mptr(ms, head.getAddress()));
        EXPECT_EQ(vector.getDataShift(), 10u);
        EXPECT_EQ(vector.getPtrShift(), 10u);
        // One item more than a block holds, to force a second data block and a pointer block, both
        // in the head's page size.
        for (std::uint64_t i = 0; i < 1025; ++i) {
            vector.setItem(i, i);
        }
        EXPECT_EQ(census(vector).m_data, (Sizes{{8192, 2}}));
        EXPECT_EQ(census(vector).m_pointer, (Sizes{{8192, 1}}));
        EXPECT_EQ(vector.getItem(1024), 1024u);
    }

    TEST_F(BVectorTest, VerifiedOpenRefusesHeadsThatDoNotFit)
    {
        const Address short_allocation = ms.alloc(20);
        const List full(ms, BVectorOptions::full_pages);
        const v_object<o_bvector> no_geometry(ms, std::uint64_t(8), BVectorFlags(), AccessFlags());
        const List good(ms);
        struct Case
        {
            Address address;
            std::uint64_t size;
        };
        const Case cases[] = {
            {short_allocation, 0},          // shorter than the head
            {Address(123457), 0},           // no allocation
            {full.getAddress(), 100},       // a whole-page head under a shorter bound
            {good.getAddress(), 4096},      // a bound above the allocation
            {no_geometry.getAddress(), 0},  // a page size that holds no two items
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.address);
            testing::expectError<BadAddressException>([&] { List(tag_verified(), mptr(ms, c.address), c.size); },
                                                      "Invalid address access");
        }
        // The same kind of open succeeds on a sound head, so the errors above come from the cases
        // themselves.
        EXPECT_EQ(List(tag_verified(), mptr(ms, good.getAddress())).size(), 0u);
    }

    TEST_F(BVectorTest, ItemsSurviveCommitAndReopen)
    {
        Address address;
        {
            List list(ms);
            fill(list, 600);
            address = list.getAddress();
            // The list commits before its memspace does, and its handle is gone before the reopen,
            // so the second list reads only what was stored.
            list.commit();
            tm.commit();
        }
        const auto reopened = tm.reopen(AccessType::READ_WRITE);
        List list(mptr(reopened->memspace(), address));
        EXPECT_EQ(itemsOf(list), expected(600));
        EXPECT_EQ(list.getItem(599), listItem(599));
    }

    // A read maps the item's bytes, nothing whole. Once detached, it goes down the tree again:
    // the head, one slot of each pointer block on its way, the item, and a check of each block's
    // allocation, once per block.
    TEST_F(BVectorTest, CommitUnmapsAndDetachRereadsTheTree)
    {
        List list(ms);
        fill(list, 300);
        const auto blocks = census(list);
        const Address root(list->getRoot());
        const Address first(blocks.m_addresses.at(1));
        const Address second(blocks.m_addresses.at(2));
        // item 10 of the first block, items 41 and 42 of the second, each mapped in one part per
        // page it lies in
        const std::size_t first_maps = 1 + partsOver(Address(first + 10 * 9), 9, 9);
        // Index 298 is slot 42 of the second block and 297 is slot 41; together they cover 18
        // bytes. The two base counts are one map per item, before any page splits.
        const std::size_t second_maps = 2 + partsOver(Address(second + 41 * 9), 18, 9);
        const auto read = [&] {
            tm.prefix().clearCalls();
            tm.allocator().clearCalls();
            // Reads one item of the first block and two of the second, so the counts also show
            // whether the third read goes down the tree again.
            EXPECT_EQ(list.getItem(10), listItem(10));
            EXPECT_EQ(list.getItem(298), listItem(298));
            EXPECT_EQ(list.getItem(297), listItem(297));
            for (const auto &call : tm.prefix().mapCalls()) {
                if (call.address != list.getAddress()) {
                    EXPECT_LE(call.size, sizeof(ListItem)) << call.address;
                }
            }
            EXPECT_EQ(mapsWithin(first, 2304), first_maps);
            EXPECT_EQ(mapsWithin(second, 2304), second_maps);
        };

        // the vector made its blocks and knows them: it maps the items alone
        list.commit();
        read();
        // No map is left over for the head or the root: the total is the items' own parts.
        EXPECT_EQ(tm.prefix().mapCount(), first_maps + second_maps);
        EXPECT_TRUE(sizeLookups().empty());

        // slots 0 and 1 of the root (the head's size is asked on its first mapping since creation)
        list.detach();
        read();
        const std::size_t root_maps = 2 + partsOver(root, 16, 8);
        EXPECT_EQ(mapsWithin(root, 16), root_maps);
        EXPECT_EQ(tm.prefix().mapCount(list.getAddress()), 1u);
        EXPECT_EQ(tm.prefix().mapCount(), 1 + root_maps + first_maps + second_maps);
        // The root appears twice because each of the two data blocks is reached by its own way
        // down. Item 297 adds nothing, as its block was found for 298.
        EXPECT_EQ(sizeLookups(), (std::multiset<Address>{list.getAddress(), root, root, first, second}));

        // another handle rewrites an item; detach makes this one read the tree again
        List other(mptr(ms, list.getAddress()));
        other.setItem(298, listItem(1000));
        list.detach();
        tm.prefix().clearCalls();
        tm.allocator().clearCalls();
        EXPECT_EQ(list.getItem(298), listItem(1000));
        EXPECT_EQ(tm.prefix().mapCount(list.getAddress()), 1u);
        EXPECT_GE(mapsWithin(root, 4096), 1u);
        EXPECT_GE(mapsWithin(second, 2304), 1u);
        // The head's size isn't asked again, and a single read checks only the root and the one
        // data block on its way.
        EXPECT_EQ(sizeLookups(), (std::multiset<Address>{root, second}));
    }

    TEST_F(BVectorTest, DestroyFreesEveryBlockAndTheHeadOnce)
    {
        Bytes vector(ms);
        vector.growBy(512 * 4096 + 5);
        ASSERT_EQ(vector.height(), 3);
        const auto blocks = census(vector);
        // Compared as multisets, so a block left behind and a block freed twice both fail. Within
        // this test the name hides the fixture's method expected.
        std::multiset<std::uint64_t> expected(blocks.m_addresses.begin(), blocks.m_addresses.end());
        expected.insert(vector.getAddress());
        tm.allocator().clearCalls();
        vector.destroy();
        const auto frees = tm.allocator().freeCalls();
        EXPECT_EQ(std::multiset<std::uint64_t>(frees.begin(), frees.end()), expected);
        EXPECT_EQ(vector.getAddress(), 0u);
    }

    TEST_F(BVectorTest, InitUniqueCopiesAnotherVector)
    {
        List source(ms);
        fill(source, 300);
        tm.allocator().setNextInstanceId(77);
        tm.allocator().clearCalls();
        List copy;
        EXPECT_EQ(copy.initUnique(ms, source), 77);
        // The head is the first allocation of the copy. It is the one asked for as unique, and its
        // instance id is what initUnique returns.
        const auto head_call = tm.allocator().allocCalls().front();
        EXPECT_TRUE(head_call.unique);
        EXPECT_EQ(head_call.size, 34u);
        EXPECT_EQ(itemsOf(copy), expected(300));
        // Different roots show that the blocks were copied, not shared with the source.
        EXPECT_NE(copy->getRoot(), source->getRoot());

        // moved handles: the source is left without a head, the target reads the copy
        List target(std::move(copy));
        EXPECT_EQ(copy.getAddress(), 0u);
        EXPECT_EQ(target.getItem(299), listItem(299));
        List other(ms);
        // This target already has a head of its own; after the assignment it must read the moved
        // list's items.
        other = std::move(target);
        EXPECT_EQ(itemsOf(other), expected(300));
    }

    TEST_F(BVectorTest, StoredAddressesCreateAndOpenVectors)
    {
        hvk_ptr<List> stored(ms);
        // The first call creates a vector and keeps its address in stored; the later call opens
        // that same vector, which is why it shows the items filled in here.
        List list = stored(ms);
        fill(list, 5);
        EXPECT_EQ(itemsOf(stored(ms)), expected(5));
    }

    TEST_F(BVectorTest, IteratorsLoadOneBlockAtATime)
    {
        List empty(ms);
        tm.prefix().clearCalls();
        EXPECT_EQ(empty.begin(), empty.end());
        EXPECT_EQ(tm.prefix().mapCount(), 0u);

        List list(ms);
        fill(list, 257);
        list.commit();
        const Address root(list->getRoot());
        const Address second(census(list).m_addresses.at(2));
        // Index 255 is the last slot of the first block, so the next step has to cross into the
        // second one. The iterator is made before the calls are cleared, to count that step alone.
        List::const_iterator it(list, 255);
        tm.prefix().clearCalls();
        tm.allocator().clearCalls();
        ++it;
        EXPECT_EQ(*it, listItem(256));
        // the page of item 256, unless the walk holds it already; the vector knows the block
        EXPECT_TRUE(sizeLookups().empty());
        EXPECT_LE(mapsWithin(second, 2304), 1u);
        // All maps fall in the second block, so the step didn't read the root.
        EXPECT_EQ(tm.prefix().mapCount(), mapsWithin(second, 2304));
        // once detached, the walk reads slot 1 of the root and checks the block
        list.detach();
        List::const_iterator again(list, 255);
        tm.prefix().clearCalls();
        tm.allocator().clearCalls();
        ++again;
        EXPECT_EQ(*again, listItem(256));
        EXPECT_EQ(sizeLookups(), (std::multiset<Address>{second}));
        // Slot 1 lies at byte 8 of the root. Slot 0 was read when the iterator was made, before
        // the calls were cleared, so one slot is expected, in two parts if it crosses a page.
        EXPECT_EQ(mapsWithin(root, 16), 1 + partsOver(Address(root + 8), 8, 8));
        EXPECT_EQ(tm.prefix().mapCount(), mapsWithin(root, 16) + mapsWithin(second, 2304));
        tm.prefix().clearCalls();
        // Stepping past item 256 reaches the end by the size alone and maps nothing, although the
        // list was detached after this iterator was made.
        ++it;
        EXPECT_EQ(it, list.end());
        EXPECT_EQ(tm.prefix().mapCount(), 0u);

        // a block of capacity 4 holding 3 items ends the walk at 3
        List three(ms);
        fill(three, 3);
        List::const_iterator at(three, 2);
        EXPECT_EQ(*at, listItem(2));
        EXPECT_EQ(++at, three.end());

        // from index k to the end; the walk holds its own block across the vector's detach
        std::vector<ListItem> tail;
        // Covers the seven items 250 to 256 with a detach after each, so the step from 255 to 256
        // must find the next block after the vector has dropped what it knew.
        for (List::const_iterator from(list, 250); from != list.end(); ++from) {
            tail.push_back(*from);
            list.detach();
        }
        const auto all = expected(257);
        EXPECT_EQ(tail, std::vector<ListItem>(all.begin() + 250, all.end()));
    }

    // Random growth, writes and removals against a std::vector, checking the items and that
    // the live blocks are exactly the ones the class rule gives.
    TEST_F(BVectorTest, RandomOperationsMatchAPlainVector)
    {
        for (const unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(seed);
            // A fixed seed makes a failing sequence repeat exactly.
            std::mt19937_64 rng(seed);
            List list(ms);
            std::vector<ListItem> model;
            for (int step = 0; step < 300; ++step) {
                testing::randomChange(rng, list, model, step);
                // Stops at the first step where the sizes part, since later steps would only hide
                // which change caused it.
                if (list.size() != model.size()) {
                    FAIL() << "size " << list.size() << " after step " << step;
                }
            }
            // slots exposed by growth after a shrink may keep old bytes, so compare written ones
            ASSERT_EQ(list.size(), model.size());
            for (std::uint64_t i = 0; i < model.size(); ++i) {
                if (!(model[i] == ListItem{0, 0})) {
                    ASSERT_EQ(list.getItem(i), model[i]) << i;
                }
            }
            const auto blocks = census(list);
            const std::uint64_t n = model.size();
            Sizes data;
            // Above 128 items all blocks are full-sized and the count rounds up: 300 items give
            // (300 + 255) / 256 = 2.
            if (n > 128) {
                data[2304] = static_cast<unsigned>((n + 255) / 256);
            } else if (n > 0) {
                std::uint64_t capacity = 128;
                // Halves the capacity while the items still fit: 50 items go from 128 to 64 and
                // stop, as 32 is too few, giving 64 * 9 = 576 bytes. With no items the map stays
                // empty.
                while (capacity / 2 >= n) {
                    capacity /= 2;
                }
                data[capacity * 9] = 1;
            }
            EXPECT_EQ(blocks.m_data, data);
        }
    }

}
