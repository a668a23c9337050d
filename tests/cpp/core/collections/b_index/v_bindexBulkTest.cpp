/*
 * Exercises the bulk calls of a b-index: inserting and erasing many items at once, erasing by
 * predicate, appending sorted items and building an index from them. A test usually makes an
 * index, runs a bulk call, then compares the returned counts, the items met on a walk and the size
 * and capacity of each node, and often asks brokenInvariant for an empty answer. Input for insert
 * and erase may come in any order, whereas appended items are given sorted. The fixture adds a
 * recording callback and a way to count write mappings of one address, which shows when a call
 * leaves the index or a block unwritten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <support/TestMemspace.hpp>

#include "BIndexTestSupport.hpp"
#include "SortedVectorItems.hpp"

namespace hvk
{

    namespace
    {
        using testing::blockSizes;
        using testing::brokenInvariant;
        using testing::nodesOf;
        using testing::pageFor;
        using testing::range;
        using testing::walk;

        using Index = testing::BIndexFixture::Index;
        using Items = testing::BIndexFixture::Items;
        using Counts = std::pair<std::uint32_t, std::uint32_t>;
        using Sizes = std::vector<std::size_t>;
        using Block = BlockItemT<std::int64_t>;
        using BlockIndex = v_bindex<Block, Address, Block::CompT>;

        // Shared state of the tests: record appends to seen, which a test clears between calls
        // when it wants to look at one call alone.
        struct BIndexBulkTest : public testing::BIndexFixture
        {
            Items seen;
            Index::ItemCallback record = [this](std::uint64_t item) { seen.push_back(item); };

            // Write mappings of the address during the call, after a commit.
            template <typename IndexT, typename F> std::size_t writesOf(IndexT &index, Address address, F &&call)
            {
                // The order matters: both commits finish the work done so far, and the list of
                // calls is cleared after them, so that only mappings made inside the call are left
                // to count.
                tm.commit();
                index.commit();
                tm.prefix().clearCalls();
                call();
                const auto calls = tm.prefix().mapCalls();
                // A mapping counts only if it is at exactly this address and asks for write
                // access. Reads of the same address, and writes to other blocks, do not show up.
                return std::count_if(calls.begin(), calls.end(), [&](const auto &c) {
                    return c.address == address && c.options[AccessOptions::write];
                });
            }
        };

        // ---- bulk insert ----

        TEST_F(BIndexBulkTest, BulkInsertFillsNodeByNode)
        {
            Index index(ms);
            const Items none;
            // The first number is how many items were given, the second how many were added.
            EXPECT_EQ(index.bulkInsert(none.begin(), none.end(), false), Counts(0, 0));
            EXPECT_TRUE(index.empty());

            const Items three = {30, 10, 20};
            EXPECT_EQ(index.bulkInsert(three.begin(), three.end(), false), Counts(3, 3));
            auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].key, 10u);
            EXPECT_EQ(nodes[0].capacity, 8u);
            EXPECT_EQ(nodes[0].items, (Items{10, 20, 30}));

            // 510 merged at once, then the full last block splits 506 / 4 for the rest
            Index big(ms);
            const Items items = range(1, 600);
            // The input comes in descending order, so the call has to sort it. After the split
            // leaves 4 items in the second block, the remaining 90 join them and make 94.
            EXPECT_EQ(big.bulkInsert(items.rbegin(), items.rend(), false), Counts(600, 600));
            nodes = nodesOf(big);
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[0].items.size(), 506u);
            EXPECT_EQ(nodes[1].items.size(), 94u);
            EXPECT_EQ(nodes[0].capacity, 510u);
            EXPECT_EQ(nodes[1].capacity, 510u);
            EXPECT_EQ(walk(big), items);
            EXPECT_EQ(brokenInvariant(big), "");
        }

        // Follows one index through four inserts, each relying on the block sizes left by the one
        // before, so the steps cannot be reordered.
        TEST_F(BIndexBulkTest, FullBlocksSplitOnTheNextVisit)
        {
            Index index(ms);
            // The third argument is the step and the second the count: 510 even numbers from 0 to
            // 1018, exactly one full block.
            const Items evens = range(0, 510, 2);
            index.bulkInsert(evens.begin(), evens.end(), false);
            // a block filled by a merge stays full
            EXPECT_EQ(blockSizes(index), (Sizes{510}));
            const Items far = {5000};
            index.bulkInsert(far.begin(), far.end(), false);
            // The full block is the last one, so it is cut at 506 / 4, and 5000 joins the 4 behind
            // the cut.
            EXPECT_EQ(blockSizes(index), (Sizes{506, 5}));
            // These four lie among the lowest evens and fill the first block again, from 506 to
            // 510.
            const Items odds = {1, 3, 5, 7};
            index.bulkInsert(odds.begin(), odds.end(), false);
            ASSERT_EQ(blockSizes(index), (Sizes{510, 5}));
            // a full block that is not the last splits 255 / 255, in front of the cut
            const Items nine = {9};
            index.bulkInsert(nine.begin(), nine.end(), false);
            EXPECT_EQ(blockSizes(index), (Sizes{256, 255, 5}));
            EXPECT_EQ(brokenInvariant(index), "");

            // an item equal to a node's key goes into that node; one equal to the next key stops there
            Index keyed = appended(range(10, 16, 10), 8);
            const Items gaps = {80, 160};
            keyed.bulkErase(gaps.begin(), gaps.end(), static_cast<const std::uint64_t *>(nullptr));
            ASSERT_EQ(blockSizes(keyed), (Sizes{7, 7}));
            // 70 takes the free slot of the first node, and 90 equals the second node's key and
            // belongs there. The second node has room for one 90 only, so it splits before the
            // other goes in; 120 to 150 end up in a node after it, which is why five items are
            // left here.
            const Items nineties = {90, 90, 70};
            keyed.bulkInsert(nineties.begin(), nineties.end(), false);
            const auto nodes = nodesOf(keyed);
            EXPECT_EQ(nodes[0].items, (Items{10, 20, 30, 40, 50, 60, 70, 70}));
            EXPECT_EQ(nodes[1].items, (Items{90, 90, 90, 100, 110}));
            EXPECT_EQ(brokenInvariant(keyed), "");
        }

        TEST_F(BIndexBulkTest, UniqueAndCallbacks)
        {
            Index index(ms);
            const Items thrice = {7, 7, 7};
            // With the unique flag set, the first 7 is added and the other two count as given
            // only. Without it, the same input adds all three, next to the 7 already stored, which
            // makes 4.
            EXPECT_EQ(index.bulkInsert(thrice.begin(), thrice.end(), true, false, &record), Counts(3, 1));
            EXPECT_EQ(seen, (Items{7}));
            seen.clear();
            EXPECT_EQ(index.bulkInsert(thrice.begin(), thrice.end(), false, false, &record), Counts(3, 3));
            EXPECT_EQ(seen, (Items{7, 7, 7}));
            EXPECT_EQ(index.size(), 4u);

            // the callback learns each item, in ascending order, before it is stored
            seen.clear();
            // The callback looks into the index while the insert is still running, so the index
            // has to be readable at that point and must not contain the item yet.
            Index::ItemCallback check = [&](std::uint64_t item) {
                EXPECT_TRUE(index.find(item) == index.end()) << item;
                seen.push_back(item);
            };
            const Items some = {9, 3, 5, 1};
            index.bulkInsert(some.begin(), some.end(), true, false, &check);
            EXPECT_EQ(seen, (Items{1, 3, 5, 9}));
            // an item below every key lowers the first key and lands at the front
            EXPECT_EQ(nodesOf(index)[0].key, 1u);

            // all present: nothing added, no callback, the head not written
            seen.clear();
            const Items present = {1, 5, 7, 9};
            const Address head(index.getAddress());
            EXPECT_EQ(writesOf(index, head,
                               [&] {
                                   EXPECT_EQ(index.bulkInsert(present.begin(), present.end(), true, false, &record),
                                             Counts(4, 0));
                               }),
                      0u);
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(index.size(), 8u);
            // the head is written once for a call that adds
            const Items more = range(100, 50);
            EXPECT_EQ(writesOf(index, head, [&] { index.bulkInsert(more.begin(), more.end(), false); }), 1u);
            EXPECT_EQ(index.size(), 58u);
        }

        TEST_F(BIndexBulkTest, UniqueUpdateOverwritesOnlyDifferentItems)
        {
            using KV = key_value<std::uint64_t, std::uint64_t>;
            // Items here are matched by key alone, so {2, 21} meets the stored {2, 20} as an equal
            // item with a different value. The fourth argument says whether such a value may be
            // overwritten.
            v_bindex<KV> index(ms);
            std::vector<KV> added;
            v_bindex<KV>::ItemCallback callback = [&](KV item) { added.push_back(item); };
            const std::vector<KV> first = {{1, 10}, {2, 20}};
            index.bulkInsert(first.begin(), first.end(), true, true, &callback);
            added.clear();
            const std::vector<KV> second = {{2, 21}, {3, 30}};
            // Key 2 is overwritten and key 3 is new. An overwrite neither counts as added nor
            // reaches the callback, so only key 3 is reported.
            EXPECT_EQ(index.bulkInsert(second.begin(), second.end(), true, true, &callback), Counts(2, 1));
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added[0].m_key, 3u);
            const auto items = walk(index);
            EXPECT_EQ(items[1].m_value, 21u);
            // without update the stored value stays
            const std::vector<KV> third = {{2, 99}};
            index.bulkInsert(third.begin(), third.end(), true, false);
            EXPECT_EQ(walk(index)[1].m_value, 21u);
            // the same bytes: the block is not written
            const Address block = reloaded(*index.getTree().begin())->m_data.getBlock();
            const std::vector<KV> same = {{2, 21}};
            EXPECT_EQ(writesOf(index, block, [&] { index.bulkInsert(same.begin(), same.end(), true, true); }), 0u);
        }

        // A full block of equivalent items has no split point: the next item goes in past the
        // node capacity, and a visit that finds every pending item present ends.
        TEST_F(BIndexBulkTest, FullBlockWithoutSplitPointGrowsAndVisitsEnd)
        {
            Index index(ms);
            // A split must fall between two different items, and 510 equal ones offer no such
            // place.
            const Items sevens(510, 7);
            index.bulkInsert(sevens.begin(), sevens.end(), false);
            ASSERT_EQ(nodesOf(index)[0].capacity, 510u);
            const Items one = {7};
            index.bulkInsert(one.begin(), one.end(), false);
            const auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].items.size(), 511u);
            // The capacity doubles from 510 to 1020 to take the one item more.
            EXPECT_EQ(nodes[0].capacity, 1020u);

            // a full node of 5s before a node keyed 9: unique 5 and 9 are both present
            Index fives(ms);
            // The 9 goes in first. When the last 5 arrives, the block holds 509 fives and the 9,
            // and the only possible cut is in front of the 9, which gives nodes of 510 and 1.
            fives.insert(9);
            for (int i = 0; i < 510; ++i) {
                fives.insert(5);
            }
            ASSERT_EQ(blockSizes(fives), (Sizes{510, 1}));
            // The 5 is aimed at a full node that cannot split. As it is already there, nothing has
            // to be stored, and the call must go on to the 9 instead of trying the same node
            // again.
            const Items present = {5, 9};
            EXPECT_EQ(fives.bulkInsert(present.begin(), present.end(), true), Counts(2, 0));
            EXPECT_EQ(blockSizes(fives), (Sizes{510, 1}));
            // Now 6 and 10 are new. The 6 sorts between the full node of 5s and the node keyed 9,
            // so it has to find a place although the node in front has neither room nor a cut
            // among its 5s.
            const Items fresh = {5, 6, 9, 10};
            EXPECT_EQ(fives.bulkInsert(fresh.begin(), fresh.end(), true), Counts(4, 2));
            EXPECT_EQ(brokenInvariant(fives), "");
        }

        // Appended runs of equal items may give neighbouring nodes one key: inserters and
        // erasers go past such nodes instead of stopping at their limit for ever.
        TEST_F(BIndexBulkTest, AppendedEqualRunsDoNotStopBulkCalls)
        {
            Index index = appended(Items(6, 5), 4);
            ASSERT_EQ(blockSizes(index), (Sizes{4, 2}));
            ASSERT_EQ(nodesOf(index)[1].key, 5u);
            const Items more = {5, 5, 5};
            EXPECT_EQ(index.bulkInsert(more.begin(), more.end(), false), Counts(3, 3));
            EXPECT_EQ(walk(index), Items(9, 5));
            EXPECT_EQ(brokenInvariant(index), "");
            // Ten keys meet nine items: each key takes one, and the tenth finds nothing.
            const Items keys(10, 5);
            EXPECT_EQ(index.bulkErase(keys.begin(), keys.end(), static_cast<const std::uint64_t *>(nullptr)), 9u);
            EXPECT_TRUE(index.empty());

            // a run that does not empty its last node: every key removes at most one item
            Index runs = appended({5, 5, 5, 5, 5, 5, 7}, 4);
            const auto erased = runs.bulkErase(keys.begin(), keys.begin() + 6, static_cast<const std::uint64_t *>(nullptr));
            EXPECT_LE(erased, 6u);
            EXPECT_EQ(erased + runs.size(), 7u);
            EXPECT_EQ(brokenInvariant(runs), "");
            EXPECT_EQ(walk(runs).back(), 7u);
        }

        // When the callback throws, the items gathered before it are stored and counted.
        TEST_F(BIndexBulkTest, ThrowingCallbackKeepsTheCount)
        {
            // Forty items, 0 to 390, in five nodes of 8, so the failing call has already passed
            // through more than one node when it stops.
            Index index = appended(range(0, 40, 10), 8);
            int calls = 0;
            Index::ItemCallback failing = [&](std::uint64_t) {
                if (++calls == 25) {
                    throw std::runtime_error("refused");
                }
            };
            // Five of these 60 items, 50, 120, 190, 260 and 330, are held already and bring no
            // callback. The other 55 are enough to reach the 25th call, which throws, so 24 are
            // stored and the size is 64.
            const Items items = range(1, 60, 7);
            EXPECT_THROW(index.bulkInsert(items.begin(), items.end(), true, false, &failing), std::runtime_error);
            EXPECT_EQ(brokenInvariant(index), "");
            EXPECT_EQ(index.size(), 40u + 24);

            calls = 0;
            const Items keys = range(0, 400);
            EXPECT_THROW(index.bulkErase(keys.begin(), keys.end(), static_cast<const std::uint64_t *>(nullptr), &failing),
                         std::runtime_error);
            // the item whose callback threw has left its block already
            EXPECT_EQ(brokenInvariant(index), "");
            // An insert tells the callback before it stores the item, an erase after it has
            // removed it. The same 25th call therefore counts as 24 inserted but 25 erased,
            // leaving 39.
            EXPECT_EQ(index.size(), 64u - 25);

            calls = 0;
            // The predicate accepts every item, so again the 25th removal throws, and 14 items
            // remain.
            EXPECT_THROW(index.bulkErase([](std::uint64_t) { return true; }, &failing), std::runtime_error);
            EXPECT_EQ(brokenInvariant(index), "");
            EXPECT_EQ(index.size(), 39u - 25);
        }

        // ---- bulk erase ----

        TEST_F(BIndexBulkTest, BulkEraseVisitsNodeByNode)
        {
            // Two nodes, 10 to 30 and 40 to 50. The keys are unsorted and three of them, 25, 60
            // and 5, match nothing. The three items left fit into one block of 3, so the nodes
            // merge.
            Index index = appended({10, 20, 30, 40, 50}, 3);
            const Items keys = {20, 25, 40, 60, 5};
            // The copy still writes into seen of this fixture, because the lambda inside holds the
            // fixture's address.
            Index::ItemCallback callback = record;
            // the head is written once for the call
            EXPECT_EQ(writesOf(index, Address(index.getAddress()),
                               [&] {
                                   EXPECT_EQ(index.bulkErase(keys.begin(), keys.end(),
                                                             static_cast<const std::uint64_t *>(nullptr), &callback),
                                             2u);
                               }),
                      1u);
            EXPECT_EQ(walk(index), (Items{10, 30, 50}));
            EXPECT_EQ(blockSizes(index), (Sizes{3}));
            EXPECT_EQ(seen, (Items{20, 40}));
            EXPECT_EQ(index.size(), 3u);

            // nothing to erase: no write of the head
            const Items absent = {1, 2, 31};
            EXPECT_EQ(writesOf(index, Address(index.getAddress()),
                               [&] {
                                   EXPECT_EQ(index.bulkErase(absent.begin(), absent.end(),
                                                             static_cast<const std::uint64_t *>(nullptr)),
                                             0u);
                               }),
                      0u);
            const Items none;
            EXPECT_EQ(index.bulkErase(none.begin(), none.end(), static_cast<const std::uint64_t *>(nullptr)), 0u);
            Index empty(ms);
            EXPECT_EQ(empty.bulkErase(keys.begin(), keys.end(), static_cast<const std::uint64_t *>(nullptr)), 0u);
        }

        TEST_F(BIndexBulkTest, RepeatedKeysRemoveEqualItems)
        {
            Index index(ms);
            for (std::uint64_t item : {1, 2, 2, 3, 4, 4, 4}) {
                index.insert(item);
            }
            // A key removes one equal item, not all of them: both 2s go, the second 3 finds
            // nothing, and one of the three 4s goes, which makes 4 erased.
            const Items keys = {2, 2, 3, 3, 4};
            EXPECT_EQ(index.bulkErase(keys.begin(), keys.end(), static_cast<const std::uint64_t *>(nullptr)), 4u);
            EXPECT_EQ(walk(index), (Items{1, 4, 4}));

            // more pending keys than the block holds: the next visit takes the rest
            Index small = appended(range(0, 20), 4);
            const Items many = range(0, 20);
            EXPECT_EQ(small.bulkErase(many.begin(), many.end(), static_cast<const std::uint64_t *>(nullptr)), 20u);
            EXPECT_TRUE(small.empty());
            EXPECT_EQ(small.size(), 0u);
        }

        TEST_F(BIndexBulkTest, EmptiedNodesGoAndNeighboursMerge)
        {
            // the emptied middle node is freed at once; the lone survivor shrinks
            Index index = appended(range(0, 300), 100);
            // Exactly the items of the second node, 100 to 199. The two nodes around it are full
            // and stay as they are.
            const Items middle = range(100, 100);
            EXPECT_EQ(index.bulkErase(middle.begin(), middle.end(), static_cast<const std::uint64_t *>(nullptr)), 100u);
            EXPECT_EQ(blockSizes(index), (Sizes{100, 100}));
            // Empties the first node and takes the lower half of the other, in one call. The 50
            // items left, 250 to 299, move to a block of 64.
            Items front = range(0, 100);
            const Items back = range(200, 50);
            front.insert(front.end(), back.begin(), back.end());
            EXPECT_EQ(index.bulkErase(front.begin(), front.end(), static_cast<const std::uint64_t *>(nullptr)), 150u);
            const auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].capacity, 64u);
            EXPECT_EQ(nodes[0].items, range(250, 50));

            // block items: keys in the first block, taken in one visit, leave room for the second
            BlockIndex blocks(ms, pageFor<Block>(128));
            std::vector<Block> items;
            for (std::int64_t i = 0; i < 148; ++i) {
                // The first field falls while the address rises, and the items are appended as
                // sorted, so the order comes from the address.
                items.push_back({-i, UniqueAddress::fromValue(std::uint64_t(i + 1))});
            }
            blocks.bulkPushBack(items.data(), items.data() + items.size());
            // After this erase 123 + 20 = 143 items are too many for one block of 128. The next
            // one leaves 108 + 20 = 128, which fits exactly, so only then do the nodes merge.
            EXPECT_EQ(blocks.bulkErase(items.begin(), items.begin() + 5, static_cast<const Block *>(nullptr)), 5u);
            ASSERT_EQ(blockSizes(blocks), (Sizes{123, 20}));
            EXPECT_EQ(blocks.bulkErase(items.begin() + 5, items.begin() + 20, static_cast<const Block *>(nullptr)), 15u);
            const auto merged = nodesOf(blocks);
            ASSERT_EQ(merged.size(), 1u);
            EXPECT_EQ(merged[0].items.size(), 128u);
            EXPECT_EQ(merged[0].capacity, 128u);
            EXPECT_EQ(brokenInvariant(blocks), "");
        }

        TEST_F(BIndexBulkTest, PredicateEraseThenCompaction)
        {
            BlockIndex index(ms, pageFor<Block>(128));
            std::vector<Block> items;
            for (std::uint64_t i = 0; i < 512; ++i) {
                // The first field cycles through -1, 0 and 1, so the erased items can be in order
                // only by address. The address is i + 1, and the predicate takes the 1 off again
                // to get back to i.
                items.push_back({std::int64_t(i % 3) - 1, UniqueAddress::fromValue(i + 1)});
            }
            index.bulkPushBack(items.data(), items.data() + items.size());
            ASSERT_EQ(blockSizes(index), (Sizes{128, 128, 128, 128}));
            // keep 60, 40, 0 and 30 items of the four blocks
            const std::uint64_t kept[] = {60, 40, 0, 30};
            std::vector<Block> erased;
            BlockIndex::ItemCallback callback = [&](Block item) { erased.push_back(item); };
            const auto removed = index.bulkErase(
                [&](Block item) {
                    const std::uint64_t n = item.m_address.getValue() - 1;
                    // n / 128 is the block and n % 128 the position in it: item 168 is at position
                    // 40 of the second block, which keeps 40, so it is erased.
                    return n % 128 >= kept[n / 128];
                },
                &callback);
            EXPECT_EQ(removed, 512u - 130);
            EXPECT_EQ(erased.size(), removed);
            EXPECT_TRUE(std::is_sorted(erased.begin(), erased.end(), Block::CompT()));
            // The first two blocks hold 60 + 40 = 100 items and merge, the third is empty and
            // goes, and the last stays alone because 100 + 30 would exceed 128.
            EXPECT_EQ(blockSizes(index), (Sizes{100, 30}));
            EXPECT_EQ(brokenInvariant(index), "");

            EXPECT_EQ(index.bulkErase([](Block) { return true; }), 130u);
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(index.size(), 0u);
            EXPECT_EQ(index.bulkErase([](Block) { return true; }), 0u);
        }

        // ---- append and building from sorted items ----

        TEST_F(BIndexBulkTest, AppendFillsBlocksToTheCapacity)
        {
            struct Case
            {
                std::uint64_t count;
                std::vector<std::size_t> sizes;
                std::vector<std::uint32_t> capacities;
            };
            // Blocks are cut at 510 items, and the last gets a capacity by what it holds: 1 item
            // gets 8 slots, 20 get 32, and 490 get the full 510. With no items there is no node at
            // all.
            const Case cases[] = {
                {0, {}, {}},
                {20, {20}, {32}},
                {510, {510}, {510}},
                {511, {510, 1}, {510, 8}},
                {1000, {510, 490}, {510, 510}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.count);
                const Items items = range(1, c.count);
                const Index index(ms, items.data(), items.data() + items.size());
                EXPECT_EQ(index.size(), c.count);
                EXPECT_EQ(blockSizes(index), c.sizes);
                std::vector<std::uint32_t> capacities;
                for (const auto &node : nodesOf(index)) {
                    capacities.push_back(node.capacity);
                    EXPECT_EQ(node.key, node.items.front());
                }
                EXPECT_EQ(capacities, c.capacities);
                EXPECT_EQ(walk(index), items);
            }

            // onto a last block of 500: 10 fill it, 20 open a node keyed by the eleventh
            Index index(ms);
            const Items first = range(1, 500);
            index.bulkPushBack(first.data(), first.data() + first.size());
            // The items are 501 to 530. The ten up to 510 go into the free slots, so the new node
            // starts with 511.
            const Items next = range(501, 30);
            const Address head(index.getAddress());
            EXPECT_EQ(writesOf(index, head, [&] { index.bulkPushBack(next.data(), next.data() + next.size()); }), 1u);
            auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[0].items.size(), 510u);
            EXPECT_EQ(nodes[1].items.size(), 20u);
            EXPECT_EQ(nodes[1].capacity, 32u);
            EXPECT_EQ(nodes[1].key, 511u);
            // a full last block is left alone: the first appended item keys a new node
            Index full = appended(range(1, 8), 8);
            const Items nine = {9};
            // Begin and end are the same pointer here, so nothing is appended and no node is
            // opened, even though the last block is full.
            full.bulkPushBack(nine.data(), nine.data());
            EXPECT_EQ(blockSizes(full), (Sizes{8}));
            full.bulkPushBack(nine.data(), nine.data() + 1);
            EXPECT_EQ(blockSizes(full), (Sizes{8, 1}));
            EXPECT_EQ(nodesOf(full)[1].key, 9u);

            // a run of equal items is cut at the capacity: the next key repeats the last item
            const Index runs = appended({1, 4, 4, 4, 4, 9}, 3);
            nodes = nodesOf(runs);
            EXPECT_EQ(nodes[0].items, (Items{1, 4, 4}));
            EXPECT_EQ(nodes[1].key, 4u);
        }

        TEST_F(BIndexBulkTest, BuildFromASortedVector)
        {
            const Items items = range(3, 700, 3);
            const v_sorted_vector<std::uint64_t> vector(ms, items.begin(), items.end());
            const Index index(vector);
            EXPECT_EQ(walk(index), items);
            EXPECT_EQ(blockSizes(index), (Sizes{510, 190}));
            // The source vector is copied from, not taken over: its size and first item are the
            // same after the index is built.
            EXPECT_EQ(vector.size(), 700u);
            EXPECT_EQ(v_sorted_vector<std::uint64_t>::itemAt(vector.begin()), 3u);

            const Items none;
            const v_sorted_vector<std::uint64_t> empty(ms, none.begin(), none.end());
            const Index from_empty(empty);
            EXPECT_TRUE(from_empty.empty());
            // An empty vector must not leave a node without items in the tree, since a node's key
            // is its first item.
            EXPECT_EQ(from_empty.getTree()->getCount(), 0u);
        }

    }

}
