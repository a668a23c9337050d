/*
 * Checks a b-index in fixed scenarios whose node layout can be worked out by hand: stored head
 * bytes, capacities, split points, iterator steps, and what clear, copy and destroy leave behind.
 * Items sit in sorted blocks, each named by a tree node whose key is the block's lowest item, and
 * a head record names the tree. Tests build an index by inserts or with appended(), then read it
 * back through nodesOf(), blockSizes() or walk(). Items reported as dropped gather in the shared
 * list dropped. Where stored records are changed or counted directly, the order of commit, detach
 * and the next call matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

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

        struct BIndexTest : public testing::BIndexFixture
        {
            bool isLive(Address address) const { return ms.isAddressValid(address, 0); }

            // Opens the head record at the index's address and copies its first 26 bytes, so the
            // result does not depend on the handle opened here.
            std::vector<std::uint8_t> headBytes(const Index &index)
            {
                const v_object<bindex_types::bindex_container> head(mptr(ms, Address(index.getAddress())));
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(head.getData());
                return std::vector<std::uint8_t>(bytes, bytes + 26);
            }
        };

        std::uint64_t u64At(const std::vector<std::uint8_t> &bytes, std::size_t offset)
        {
            std::uint64_t value;
            // The offsets in use, 10 and 18, are not multiples of 8, so the value is copied out
            // instead of being read through a cast pointer.
            std::memcpy(&value, bytes.data() + offset, sizeof(value));
            return value;
        }

        // A new index: a 26-byte head naming its tree head, no node, no item.
        TEST_F(BIndexTest, NewIndexHasAnEmptyHeadAndTree)
        {
            const Index index(ms);
            const auto bytes = headBytes(index);
            // The 26 bytes divide into 10 zero bytes, the tree address at 10 to 17 and a 64-bit
            // zero at 18 to 25.
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }));
            EXPECT_EQ(u64At(bytes, 10), index.getTree().getAddress().m_value);
            EXPECT_NE(u64At(bytes, 10), 0u);
            EXPECT_EQ(u64At(bytes, 18), 0u);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(index.empty());
            EXPECT_TRUE(index.begin() == index.end());
            // With no node there is still the tree head, so the third figure is 40 and not 0,
            // while node count and data size are 0.
            EXPECT_EQ(index.calculateStorageSize(), (bindex_storage_size{40, 0, 40, 0}));
        }

        TEST_F(BIndexTest, NodeCapacityFollowsThePageSize)
        {
            struct Case
            {
                std::uint64_t page;
                std::uint32_t u64_capacity;
            };
            // Capacity is the page less 12 bytes, divided by the item size and rounded down: (4096
            // - 12) / 8 = 510, (20 - 12) / 8 = 1, and 13 leaves a single byte and gives 0. The
            // last page size has the same low 32 bits as 4096 and must give the same result.
            const Case cases[] = {{4096, 510}, {8192, 1022}, {12, 0}, {13, 0}, {20, 1}, {(std::uint64_t(1) << 32) + 4096, 510}};
            for (const auto &c : cases) {
                EXPECT_EQ(Index(ms, c.page).getNodeCapacity(), c.u64_capacity) << c.page;
            }
            EXPECT_EQ(Index(ms).getNodeCapacity(), 510u);
            // The same rule for wider items: 4084 / 12 gives 340 and 4084 / 27 gives 151, both
            // rounded down.
            EXPECT_EQ((v_bindex<std::array<std::uint8_t, 12>, Address, std::less<>>(ms).getNodeCapacity()), 340u);
            EXPECT_EQ((v_bindex<std::array<std::uint8_t, 27>, Address, std::less<>>(ms).getNodeCapacity()), 151u);
            // the capacity is the opener's, whatever the creator's was
            const Index created(ms, 4096);
            EXPECT_EQ(Index(mptr(ms, Address(created.getAddress())), 8192).getNodeCapacity(), 1022u);
        }

        TEST_F(BIndexTest, StorageSizeCountsTheTreeHeadOnceMore)
        {
            Index index(ms);
            index.insert(7);
            // One item makes one node with a block of capacity 8: the data is 12 + 8 * 8 = 76
            // bytes, and the tree takes 40 for its head plus 40 for the node.
            EXPECT_EQ(index.calculateStorageSize(), (bindex_storage_size{40, 1, 80, 76}));
            for (std::uint64_t i = 0; i < 600; ++i) {
                // 601 items exceed the 510 of one node, so the sum below runs over several nodes.
                index.insert(1000 + i);
            }
            const auto nodes = nodesOf(index);
            std::uint64_t data = 0;
            for (const auto &node : nodes) {
                // Each block counts with its full capacity and not with the items it holds, plus
                // 12 bytes.
                data += 12 + std::uint64_t(node.capacity) * 8;
            }
            EXPECT_EQ(index.calculateStorageSize(), (bindex_storage_size{40, nodes.size(), 40 * (nodes.size() + 1), data}));
        }

        // Items survive a commit and a restart; the reopened index sees the same nodes.
        TEST_F(BIndexTest, ReopenedIndexHoldsTheSameItems)
        {
            Address address;
            std::vector<testing::NodeView<std::uint64_t>> before;
            {
                Index index(ms, pageFor<std::uint64_t>(16));
                for (std::uint64_t i = 0; i < 300; ++i) {
                    // 37 and 301 have no common factor, so the 300 values are distinct and arrive
                    // out of order, which fills and splits nodes in the middle as well as at the
                    // end.
                    index.insert((i * 37) % 301);
                }
                address = Address(index.getAddress());
                // Address and node layout are taken before the scope ends, since the handle is
                // gone by the time of the commit.
                before = nodesOf(index);
            }
            ASSERT_TRUE(tm.commit());
            const auto reopened = tm.reopen(AccessType::READ_ONLY);
            // The same page size is passed again because the capacity belongs to the opener.
            // Reading needs no write access, hence the read-only reopening.
            const Index index(mptr(reopened->memspace(), address), pageFor<std::uint64_t>(16));
            EXPECT_EQ(index.size(), 300u);
            const auto after = nodesOf(index);
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(after[i].key, before[i].key);
                EXPECT_EQ(after[i].capacity, before[i].capacity);
                EXPECT_EQ(after[i].items, before[i].items);
            }
            EXPECT_EQ(brokenInvariant(index), "");
        }

        TEST_F(BIndexTest, ClearTellsTheCallbackAndKeepsTheAddresses)
        {
            Index index = appended(range(1, 40), 8);
            const auto address = index.getAddress();
            const auto tree_address = index.getTree().getAddress();
            // The tree's count falls to 0 on clear while its maximum count stays, so the value is
            // noted beforehand.
            const std::uint32_t max_count = index.getTree()->getMaxCount();
            index.clear();
            // Every item is reported once, and here also in ascending order.
            EXPECT_EQ(dropped, range(1, 40));
            EXPECT_EQ(index.getAddress(), address);
            EXPECT_EQ(index.getTree().getAddress(), tree_address);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(index.getTree()->getCount(), 0u);
            EXPECT_EQ(index.getTree()->getMaxCount(), max_count);
            // usable at once
            index.insert(5);
            EXPECT_EQ(walk(index), (Items{5}));

            // an empty index only writes its count
            Index none(ms);
            ASSERT_TRUE(tm.commit());
            none.commit();
            // The recorded calls are wiped after both commits, so the maps counted below are those
            // of clear() alone.
            tm.prefix().clearCalls();
            none.clear();
            const auto calls = tm.prefix().mapCalls();
            const auto writes = std::count_if(calls.begin(), calls.end(),
                                              [](const auto &call) { return call.options[AccessOptions::write]; });
            EXPECT_EQ(writes, 1);
        }

        TEST_F(BIndexTest, DestroyFreesEverything)
        {
            Index index = appended(range(1, 40), 8);
            // The addresses are gathered beforehand, as a destroyed index can no longer be walked.
            // There are two heads, then a node and a block for each of the 40 / 8 = 5 nodes.
            std::vector<Address> records = {Address(index.getAddress()), index.getTree().getAddress()};
            for (auto it = index.getTree().begin(); it != index.getTree().end(); ++it) {
                records.push_back((*it).getAddress());
                records.push_back((*it)->m_data.getBlock());
            }
            ASSERT_EQ(records.size(), 2u + 2 * 5);
            for (Address address : records) {
                ASSERT_TRUE(isLive(address));
            }
            index.destroy();
            // destroy() frees the storage without reporting the items, unlike clear().
            EXPECT_TRUE(dropped.empty());
            for (Address address : records) {
                EXPECT_FALSE(isLive(address)) << address;
            }

            Index empty(ms);
            const Address head = Address(empty.getAddress());
            const Address tree = empty.getTree().getAddress();
            // Without nodes there are still two records to free, the head and the tree head.
            empty.destroy();
            EXPECT_FALSE(isLive(head));
            EXPECT_FALSE(isLive(tree));
        }

        // A deep copy in another memspace: its own head, the same blocks byte for byte, the
        // source's capacity and callback; the two live apart.
        TEST_F(BIndexTest, CopyIntoAnotherMemspace)
        {
            testing::TestMemspace other_tm;
            Index source = appended(range(1, 20), 8);
            // The repeated 3 makes 21 items, so the copy is also tested with a run of equal items.
            source.insert(3);
            const Index copy(other_tm.memspace(), source);
            EXPECT_EQ(copy.size(), 21u);
            EXPECT_EQ(copy.getNodeCapacity(), 8u);
            const auto a = nodesOf(source);
            const auto b = nodesOf(copy);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].key, b[i].key);
                EXPECT_EQ(a[i].capacity, b[i].capacity);
                EXPECT_EQ(a[i].items, b[i].items);
            }
            const v_object<bindex_types::bindex_container> head(mptr(other_tm.memspace(), Address(copy.getAddress())));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(head.getData());
            EXPECT_TRUE(std::all_of(bytes, bytes + 10, [](std::uint8_t b) { return b == 0; }));

            // A second handle on the same stored copy, needed because the first is const. Clearing
            // through it empties the copy and not the source.
            Index mutable_copy(copy);
            mutable_copy.clear();
            // All 21 reports arrive in the fixture's list, which shows that the copy took over the
            // source's callback.
            EXPECT_EQ(dropped.size(), 21u);
            mutable_copy.destroy();
            EXPECT_EQ(walk(source).size(), 21u);
            EXPECT_EQ(brokenInvariant(source), "");
        }

        // Handles on a b-index may be moved, copied and dropped in any order; the stored index
        // is untouched until destroy.
        TEST_F(BIndexTest, HandlesMoveAndOutliveEachOther)
        {
            // Held by pointer so that the first handle can be destroyed while the others are still
            // in use.
            auto index = std::make_unique<Index>(ms);
            index->insert(4);
            Index copy(*index);
            Index moved(std::move(*index));
            index.reset();
            // Written through the copied handle and read through the moved one: both name the same
            // stored index, and neither needs the first handle any more.
            copy.insert(2);
            EXPECT_EQ(walk(moved), (Items{2, 4}));
            Index assigned(ms);
            assigned = moved;
            EXPECT_EQ(assigned.size(), 2u);
            auto it = assigned.begin();
            // The temporary takes over the handle and is gone at the end of the statement. The
            // iterator must still read its item, so it may not depend on the handle it came from.
            Index(std::move(assigned));
            EXPECT_EQ(*it, 2u);
        }

        TEST_F(BIndexTest, DamagedRecordsRaise)
        {
            // Each damaged record must raise this exception with this message, whichever call
            // meets it first.
            const auto bad = [](auto &&call) { testing::expectError<BadAddressException>(call, "Invalid address access"); };
            // an address that is no allocation, and one too small for a head
            bad([&] { Index(mptr(ms, Address(1 << 20))); });
            const Address small = ms.alloc(8);
            bad([&] { Index(mptr(ms, small)); });

            Index index = appended(range(1, 20), 8);
            const Address address(index.getAddress());
            // a head naming no tree
            {
                v_object<bindex_types::bindex_container> head(mptr(ms, address));
                const Address tree = head->getTreeAddress();
                // The tree address is set to 0 for one attempt and restored at once, so that the
                // cases below start from an intact head.
                head.modify()->setTreeAddress(Address(0));
                bad([&] { Index(mptr(ms, address)); });
                head.modify()->setTreeAddress(tree);
            }
            // a node without a block, a node with an empty block
            auto node = reloaded(*index.getTree().begin());
            const Address block = node->m_data.getBlock();
            node.modify()->m_data.setBlock(Address(0));
            // The record was changed behind the index's back, so detach() stands between each
            // change and the lookup that has to meet it.
            index.detach();
            bad([&] { index.find(3); });
            // The first node is the damaged one, so both a lookup of a low item and the start of a
            // walk must run into it.
            bad([&] { static_cast<void>(index.begin()); });
            // The block address is put back first, otherwise the damage done to the block itself
            // would not be reached.
            node.modify()->m_data.setBlock(block);
            v_sorted_vector<std::uint64_t> data(mptr(ms, block));
            // A stored node must hold at least one item. An empty index has no nodes at all, so
            // size 0 in a block counts as damage.
            data.modify()->m_size = 0;
            index.detach();
            bad([&] { index.find(3); });
            // a block whose size passes its capacity
            data.modify()->m_size = 100;
            index.detach();
            bad([&] { index.find(3); });
        }

        // ---- single insert ----

        TEST_F(BIndexTest, FirstInsertMakesTheFirstNodeAndLowerItemsLowerItsKey)
        {
            Index index(ms);
            index.insert(50);
            auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].key, 50u);
            EXPECT_EQ(nodes[0].capacity, 8u);
            EXPECT_EQ(index.size(), 1u);
            index.insert(60);
            // 10 lies below the only key, 50, so no node starts at or before it. It joins the
            // first node, whose key must drop to 10 to remain the lowest item.
            index.insert(10);
            nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].key, 10u);
            EXPECT_EQ(nodes[0].items, (Items{10, 50, 60}));
            // an equal item is stored again
            index.insert(50);
            EXPECT_EQ(walk(index), (Items{10, 50, 50, 60}));
            EXPECT_EQ(index.size(), 4u);
        }

        TEST_F(BIndexTest, BlocksDoubleUpToTheNodeCapacity)
        {
            Index index(ms);
            std::vector<std::uint32_t> capacities;
            Address last_block;
            // Stopping at 500 stays below the capacity of 510, so a single node holds everything
            // and the first one can be looked at throughout.
            for (std::uint64_t i = 0; i < 500; ++i) {
                index.insert(i);
                const auto node = reloaded(*index.getTree().begin());
                const auto capacity = nodesOf(index)[0].capacity;
                if (capacities.empty() || capacities.back() != capacity) {
                    capacities.push_back(capacity);
                    // a grown block is a new allocation, named by its node
                    EXPECT_NE(node->m_data.getBlock(), last_block);
                    // The old block must be freed once the items have moved. On the first pass
                    // last_block is still unset, and the validity test skips the check.
                    EXPECT_FALSE(last_block.isValid() && isLive(last_block));
                    last_block = node->m_data.getBlock();
                }
            }
            // The sizes double until 512 would pass the node capacity, so the last step goes from
            // 256 to 510.
            EXPECT_EQ(capacities, (std::vector<std::uint32_t>{8, 16, 32, 64, 128, 256, 510}));
        }

        TEST_F(BIndexTest, FullBlocksSplitWithoutCuttingRuns)
        {
            // ascending: the last node keeps 507 and hands 3 on
            Index ascending(ms);
            // The 510th item fills the block and the split follows within the same insert, so no
            // full block is left waiting for the next one.
            for (std::uint64_t i = 0; i < 510; ++i) {
                ascending.insert(i * 2);
            }
            auto nodes = nodesOf(ascending);
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[0].items.size(), 507u);
            EXPECT_EQ(nodes[1].items, (Items{1014, 1016, 1018}));
            EXPECT_EQ(nodes[1].key, 1014u);
            EXPECT_EQ(nodes[0].capacity, 510u);
            EXPECT_EQ(nodes[1].capacity, 510u);
            // a full block that is not the last splits at S / 2 + 1
            for (std::uint64_t odd : {1, 3, 5}) {
                // The first node holds 507 items, so three more fill it to 510. It splits at 510 /
                // 2 + 1 = 256, leaving 254 for the new node, and the last node keeps its 3.
                ascending.insert(odd);
            }
            EXPECT_EQ(blockSizes(ascending), (std::vector<std::size_t>{256, 254, 3}));
            EXPECT_EQ(brokenInvariant(ascending), "");

            // a run of equal items at the split point stays whole, in the old block
            Index runs(ms, pageFor<std::uint64_t>(10));
            for (std::uint64_t item : {1, 2, 3, 3, 3, 3, 3, 3, 4, 20}) {
                runs.insert(item);
            }
            // S = 10 in the last node: the scan starts at 6 and passes the 3s
            EXPECT_EQ(blockSizes(runs), (std::vector<std::size_t>{8, 2}));
            // The second node starts at 4, so 5 goes there and not behind the 3s in the first.
            runs.insert(5);
            EXPECT_EQ(nodesOf(runs)[1].items, (Items{4, 5, 20}));

            // equal items from the start point to the end: no split, the count still grows
            Index equal(ms, pageFor<std::uint64_t>(8));
            // The 9s take positions 3 to 7, so behind the start point no two neighbours differ and
            // there is no place to cut.
            for (std::uint64_t item : {1, 2, 3, 9, 9, 9, 9, 9}) {
                equal.insert(item);
            }
            EXPECT_EQ(blockSizes(equal), (std::vector<std::size_t>{8}));
            EXPECT_EQ(equal.size(), 8u);
        }

        // A full block with no split point takes further items past the node capacity instead
        // of refusing them.
        TEST_F(BIndexTest, FullBlockWithoutSplitPointStillTakesItems)
        {
            Index index(ms);
            for (std::uint64_t i = 0; i < 506; ++i) {
                index.insert(i);
            }
            // The 1000s take positions 506 to 509. A full last node would be cut at 507, which
            // lies inside that run, so the block stays whole with 510 items.
            for (int i = 0; i < 4; ++i) {
                index.insert(1000);
            }
            ASSERT_EQ(blockSizes(index), (std::vector<std::size_t>{510}));
            // The block grows to 2 * 510 = 1020 to take the item. Now there is a place behind the
            // run, so 2000 moves to a node of its own, and the first block keeps its larger
            // capacity.
            index.insert(2000);
            EXPECT_EQ(index.size(), 511u);
            const auto nodes = nodesOf(index);
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[0].items.size(), 510u);
            EXPECT_EQ(nodes[0].capacity, 1020u);
            EXPECT_EQ(nodes[1].items, (Items{2000}));
            EXPECT_EQ(brokenInvariant(index), "");
            // 1000 lies below the second node's key, so it joins the run in the first node, which
            // then holds 511 items in a block larger than the normal limit.
            index.insert(1000);
            EXPECT_EQ(index.size(), 512u);
            EXPECT_EQ(brokenInvariant(index), "");
        }

        TEST_F(BIndexTest, ItemEqualToANodeKeyGoesIntoThatNode)
        {
            // The blocks start as 10, 20, 30 and 40, 50. An equal item goes to the node whose key
            // it matches and not to the end of the block before, even though it would also be in
            // order there.
            Index index = appended({10, 20, 30, 40, 50}, 3);
            index.insert(40);
            const auto nodes = nodesOf(index);
            EXPECT_EQ(nodes[0].items, (Items{10, 20, 30}));
            // the block it joins fills up and splits behind the run
            EXPECT_EQ(nodes[1].items, (Items{40, 40}));
            EXPECT_EQ(nodes[2].items, (Items{50}));
        }

        // ---- iterator ----

        TEST_F(BIndexTest, IteratorWalksBothWays)
        {
            const Index index = appended({10, 20, 30, 40, 50}, 3);
            auto it = index.begin();
            EXPECT_EQ(*it, 10u);
            ++it;
            ++it;
            // The third step leaves the first block, which ends with 30, and enters the next one
            // at 40.
            ++it;
            EXPECT_EQ(*it, 40u);
            ++it;
            ++it;
            EXPECT_TRUE(it == index.end());

            auto back = index.end();
            // Stepping back from end() reaches the last item, so a backward walk can begin there.
            --back;
            EXPECT_EQ(*back, 50u);
            --back;
            --back;
            EXPECT_EQ(*back, 30u);
            --back;
            --back;
            EXPECT_EQ(*back, 10u);
            // Stepping back from the first item leads to end(), the same position a forward walk
            // finishes at.
            --back;
            EXPECT_TRUE(back == index.end());

            // copies step on their own
            auto first = index.begin();
            auto second = first;
            // Each copy keeps its own position: moving one must leave the iterator it was copied
            // from where it was.
            ++second;
            EXPECT_EQ(*second, 20u);
            EXPECT_FALSE(second == first);
            EXPECT_TRUE(index.begin() == first);
            auto third = second;
            ++third;
            EXPECT_EQ(*third, 30u);
            EXPECT_EQ(*second, 20u);

            // a plain iterator from a const one
            Index::iterator plain(index.begin());
            EXPECT_EQ(*plain, 10u);

            // one node with one item
            Index one(ms);
            one.insert(7);
            // With one item both neighbours are end(), so a step in either direction has to arrive
            // there.
            auto up = one.begin();
            ++up;
            EXPECT_TRUE(up == one.end());
            auto down = one.begin();
            --down;
            EXPECT_TRUE(down == one.end());
            const Index none(ms);
            EXPECT_TRUE(none.begin() == none.end());
        }

        TEST_F(BIndexTest, ModifyItemRewritesInPlace)
        {
            using KV = key_value<std::uint64_t, std::uint64_t>;
            v_bindex<KV> index(ms);
            index.insert({5, 1});
            index.insert({9, 2});
            auto it = index.begin();
            ++it;
            std::uint8_t *at = it.modifyItem();
            // Asking again without moving gives the same pointer, so writes through an earlier one
            // still reach the item.
            EXPECT_EQ(it.modifyItem(), at);
            const std::uint64_t value = 77;
            // The value follows the 8-byte key, so the copy goes to offset 8. The key must not be
            // changed this way, because the item stays where it is and the order would break.
            std::memcpy(at + 8, &value, 8);
            EXPECT_EQ((*it).m_value, 77u);
            ASSERT_TRUE(tm.commit());
            index.commit();
            // Only the key of the probe matters for finding the item. Its value of 0 is
            // overwritten with the stored item, here 77.
            KV probe{9, 0};
            EXPECT_TRUE(index.findOne(probe));
            EXPECT_EQ(probe.m_value, 77u);
        }

    }

}
