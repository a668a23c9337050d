/*
 * Pins down which item a v_bindex lookup returns, what it maps on the way, and how an erase
 * reshapes nodes and blocks. The fixture supplies the memspace, the appended() builder that takes
 * a block capacity, and a drop callback that collects reported items in dropped. Lookup and update
 * tests come first; the erase tests then go from single items to shrinking and merging blocks.
 * They read the structure back through walk, nodesOf and blockSizes and check it with
 * brokenInvariant. Since dropped keeps growing within a test, a loop has to clear it between
 * rounds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/collections/range_tree/RT_ItemT.hpp>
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
        using KV = key_value<std::uint64_t, char>;
        using KVIndex = v_bindex<KV>;
        using BIndexLookupTest = testing::BIndexFixture;

        // Stands for a miss in the case table, so no case may store this value as an item.
        constexpr std::uint64_t END = ~std::uint64_t(0);

        std::uint64_t found(const Index &index, std::uint64_t key)
        {
            const auto it = index.find(key);
            return it == index.end() ? END : *it;
        }

        TEST_F(BIndexLookupTest, FindSearchesTheOneNodeOfTheKey)
        {
            struct Case
            {
                Items items;
                std::uint32_t capacity;
                std::uint64_t key;
                std::uint64_t expected;
            };
            // With capacity 2 the four items split into {10, 20} and {40, 50}. Key 30 falls
            // between the nodes: the search picks the first, whose key 10 is not above 30, and
            // misses there without trying the second. Key 40 is the second node's own first item.
            const Case cases[] = {
                {{}, 8, 5, END},
                {{10, 20, 30}, 8, 20, 20},
                {{10, 20, 30}, 8, 25, END},
                {{10, 20, 30}, 8, 5, END},
                {{10, 20, 30}, 8, 35, END},
                {{10, 20, 40, 50}, 2, 30, END},
                {{10, 20, 40, 50}, 2, 40, 40},
                {{10, 20, 40, 50}, 2, 50, 50},
                {{1, 3}, 8, 3, 3},
                {{1, 3}, 8, 2, END},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.items.size() << " items, key " << c.key);
                const Index index = appended(c.items, c.capacity);
                EXPECT_EQ(found(index, c.key), c.expected);
                // findOne may write the stored item into its argument, so it gets a copy of the
                // case's key.
                std::uint64_t probe = c.key;
                EXPECT_EQ(index.findOne(probe), c.expected != END);
            }
            // the iterator stands on the first item of the second node
            const Index two = appended({10, 20, 40, 50}, 2);
            auto it = two.find(40);
            ++it;
            EXPECT_EQ(*it, 50u);
        }

        TEST_F(BIndexLookupTest, KeyOnlyItemsAreReadAndReplacedWhole)
        {
            KVIndex index(ms);
            EXPECT_TRUE(index.find(std::uint64_t(5)) == index.end());
            // A miss must leave the argument as it was, so the value 'x' has to survive the call.
            KV untouched{5, 'x'};
            EXPECT_FALSE(index.findOne(untouched));
            EXPECT_EQ(untouched.m_value, 'x');
            EXPECT_FALSE(index.updateExisting({5, 'b'}));

            index.insert({5, 'a'});
            index.insert({9, 'c'});
            EXPECT_EQ((*index.find(std::uint64_t(5))).m_value, 'a');
            KV probe{5, 'x'};
            EXPECT_TRUE(index.findOne(probe));
            EXPECT_EQ(probe.m_value, 'a');
            // Receives the item as it was before the update; the calls further down pass null
            // instead and get no old item back.
            KV old{};
            EXPECT_TRUE(index.updateExisting({5, 'b'}, &old));
            EXPECT_EQ(old.m_value, 'a');
            EXPECT_EQ((*index.find(std::uint64_t(5))).m_value, 'b');
            EXPECT_FALSE(index.updateExisting({6, 'b'}, nullptr));
            EXPECT_TRUE(index.updateExisting({9, 'd'}, nullptr));
            EXPECT_EQ((*index.find(std::uint64_t(9))).m_value, 'd');
            // the node key keeps the replaced first item's bytes
            EXPECT_EQ(nodesOf(index)[0].key.m_value, 'a');
            // The failed updates of keys 5 and 6 inserted nothing, so only the two explicit
            // inserts count.
            EXPECT_EQ(index.size(), 2u);
        }

        // Among equal items the one the block search meets first: its halving takes an equal
        // middle item at once.
        TEST_F(BIndexLookupTest, EqualItemsFoundWhereTheSearchMeetsThem)
        {
            KVIndex index(ms);
            const KV items[] = {{5, 'a'}, {7, 'b'}, {7, 'c'}, {9, 'd'}, {9, 'e'}, {9, 'f'}};
            index.bulkPushBack(std::begin(items), std::end(items));
            // Positions 0 and 5 halve to 2, where 'c' is stored, so the first probe already hits a
            // 7 and 'b' at position 1 is not returned. Callers cannot count on getting the first
            // of several equal items.
            EXPECT_EQ((*index.find(std::uint64_t(7))).m_value, 'c');

            KVIndex sevens(ms);
            const KV run[] = {{7, 'a'}, {7, 'b'}, {7, 'c'}, {7, 'd'}, {7, 'e'}};
            sevens.bulkPushBack(std::begin(run), std::end(run));
            EXPECT_EQ((*sevens.find(std::uint64_t(7))).m_value, 'c');
        }

        TEST_F(BIndexLookupTest, LowerEqualBoundStaysInTheChosenNode)
        {
            using RT = RT_ItemT<std::uint64_t>;
            v_bindex<RT> index(ms);
            // The address defaults to 0, the smallest, so a probe with a higher address sorts just
            // behind the stored item of the same key.
            const auto item = [](std::uint64_t key, std::uint64_t address = 0) {
                return RT{{key, UniqueAddress::fromValue(address)}, 0};
            };
            EXPECT_TRUE(index.findLowerEqualBound(item(5)) == index.end());
            for (std::uint64_t key : {10, 20, 30, 40}) {
                index.insert(item(key));
            }
            EXPECT_EQ((*index.findLowerEqualBound(item(35))).m_first.m_key, 30u);
            // (40, 7) is greater than the stored (40, 0), so this is no exact match but the
            // nearest item below.
            EXPECT_EQ((*index.findLowerEqualBound(item(40, 7))).m_first.m_key, 40u);
            EXPECT_EQ((*index.findLowerEqualBound(item(99))).m_first.m_key, 40u);
            // No item is at or below 5, and the lookup reports end() instead of falling back to
            // the smallest item.
            EXPECT_TRUE(index.findLowerEqualBound(item(5)) == index.end());
        }

        // A lookup maps the nodes of one root-to-leaf path, each once, and one block.
        TEST_F(BIndexLookupTest, LookupMapsOnePathAndOneBlock)
        {
            // 4000 items in blocks of 16 make 250 nodes, enough for a tree of several levels.
            Index index = appended(range(0, 4000), 16);
            ASSERT_TRUE(tm.commit());
            index.commit();
            std::set<std::uint64_t> blocks;
            std::uint32_t height = 0;
            for (auto it = index.getTree().begin(); it != index.getTree().end(); ++it) {
                // Collects the block addresses so that mapped blocks can be told from mapped nodes
                // in the recorded calls.
                blocks.insert((*it)->m_data.getBlock().m_value);
            }
            {
                // the tree's height bounds the path
                std::vector<std::pair<Index::node_ptr, std::uint32_t>> todo{
                    {Index::tree::tree_type::node_traits::get_parent(index.getTree().header()), 1}};
                // The header's parent link is the root, which counts as depth 1. Null children are
                // pushed too and skipped when popped, so height ends as the number of nodes on the
                // longest path.
                while (!todo.empty()) {
                    auto [node, depth] = todo.back();
                    todo.pop_back();
                    if (node.isNull()) {
                        continue;
                    }
                    height = std::max(height, depth);
                    todo.push_back({Index::tree::tree_type::node_traits::get_left(node), depth + 1});
                    todo.push_back({Index::tree::tree_type::node_traits::get_right(node), depth + 1});
                }
            }
            // Covers the first, a middle and the last item, plus 5000, which is above them all and
            // still has to look into the last block to be ruled out.
            for (std::uint64_t key : {0, 1777, 3999, 5000}) {
                index.commit();
                // Comes after index.commit(), so that only the calls of the lookup itself are
                // recorded.
                tm.prefix().clearCalls();
                static_cast<void>(index.find(key));
                const auto calls = tm.prefix().mapCalls();
                std::set<std::uint64_t> addresses;
                std::size_t block_maps = 0;
                for (const auto &call : calls) {
                    // insert() reports false for an address that is already in the set, which
                    // reveals a node or block mapped a second time.
                    EXPECT_TRUE(addresses.insert(call.address.m_value).second) << "mapped twice: " << call.address;
                    block_maps += blocks.count(call.address.m_value);
                }
                EXPECT_EQ(block_maps, 1u) << key;
                // the head, the tree head and the path
                EXPECT_LE(calls.size(), 2 + height + 1) << key;
            }
        }

        // ---- erase ----

        TEST_F(BIndexLookupTest, EraseRemovesExactlyTheItemUnderTheIterator)
        {
            Index index(ms, {}, drop);
            for (std::uint64_t item : {1, 2, 2, 2, 3}) {
                index.insert(item);
            }
            auto it = index.begin();
            ++it;
            ++it;
            // The iterator stands on the second of the three 2s. The walk must lose exactly one of
            // them, not the whole run of equal items.
            index.erase(it);
            EXPECT_EQ(walk(index), (Items{1, 2, 2, 3}));
            // an iterator from begin carries no callback; one from find carries the index's
            EXPECT_TRUE(dropped.empty());
            auto found_it = index.find(3);
            index.erase(found_it);
            EXPECT_EQ(dropped, (Items{3}));
            EXPECT_EQ(index.size(), 3u);

            // erasing the first item raises the node's key
            auto first = index.find(1);
            index.erase(first);
            EXPECT_EQ(nodesOf(index)[0].key, 2u);
            EXPECT_EQ(brokenInvariant(index), "");

            // erasing the only item frees the node and its block
            Index one(ms);
            one.insert(7);
            // Both addresses are read before the erase, because afterwards the node that holds
            // them no longer exists.
            const Address block = reloaded(*one.getTree().begin())->m_data.getBlock();
            const Address node = (*one.getTree().begin()).getAddress();
            auto only = one.find(7);
            one.erase(only);
            EXPECT_TRUE(one.empty());
            EXPECT_EQ(one.size(), 0u);
            EXPECT_FALSE(ms.isAddressValid(block, 0));
            EXPECT_FALSE(ms.isAddressValid(node, 0));
        }

        // A lone node's block shrinks to the smallest power of two (8 or more) that holds it.
        TEST_F(BIndexLookupTest, EraseShrinksTheBlockOfALoneNode)
        {
            struct Case
            {
                std::uint64_t items;
                std::uint32_t capacity_before;
                std::uint32_t capacity_after;
            };
            // One item is erased in each case: 33 leaves 32, which fits a block of 32, and 9
            // leaves 8. 32 leaves 31, which still needs 32, and 5 leaves 4, where the minimum of 8
            // applies. 257 leaves 256 and drops from 510 to 256.
            const Case cases[] = {{33, 64, 32}, {32, 32, 32}, {9, 16, 8}, {5, 8, 8}, {257, 510, 256}};
            for (const auto &c : cases) {
                SCOPED_TRACE(c.items);
                Index index(ms);
                for (std::uint64_t i = 0; i < c.items; ++i) {
                    index.insert(i);
                }
                ASSERT_EQ(nodesOf(index)[0].capacity, c.capacity_before);
                auto it = index.find(c.items / 2);
                index.erase(it);
                EXPECT_EQ(nodesOf(index)[0].capacity, c.capacity_after);
                EXPECT_EQ(brokenInvariant(index), "");
            }
        }

        // The next node's block is pulled in when it fits in the free slots; never the
        // previous one, never from the last node.
        TEST_F(BIndexLookupTest, EraseMergesTheNextBlockWhenItFits)
        {
            // The first block ends with 199 of 256 slots used, so 57 are free: a next block of 57
            // just fits and one of 58 does not.
            for (const std::uint64_t second : {57, 58}) {
                SCOPED_TRACE(second);
                // The list is shared by both rounds, and the count checked at the end covers one
                // round only.
                dropped.clear();
                Index index = appended(range(0, 256 + second), 256);
                ASSERT_EQ(blockSizes(index), (std::vector<std::size_t>{256, second}));
                for (std::uint64_t i = 0; i < 56; ++i) {
                    // Erases the even items 0 to 110. That leaves 200 items and 56 free slots, one
                    // too few for even the smaller next block, so no merge may happen yet.
                    auto it = index.find(i * 2);
                    index.erase(it);
                }
                ASSERT_EQ(blockSizes(index), (std::vector<std::size_t>{200, second}));
                // 201 is odd and below 256, so it is still present in the first block; erasing it
                // frees the 57th slot.
                auto it = index.find(201);
                index.erase(it);
                if (second == 57) {
                    EXPECT_EQ(blockSizes(index), (std::vector<std::size_t>{256}));
                    EXPECT_EQ(nodesOf(index)[0].capacity, 256u);
                } else {
                    EXPECT_EQ(blockSizes(index), (std::vector<std::size_t>{199, 58}));
                }
                // moved items are not reported
                EXPECT_EQ(dropped.size(), 57u);
                EXPECT_EQ(brokenInvariant(index), "");
            }

            // The blocks start as {8, 4}. Erasing 0 frees one slot in the first, too few for the
            // four items behind it.
            Index index = appended(range(0, 12), 8);
            auto first = index.find(0);
            index.erase(first);
            for (std::uint64_t i = 9; i < 12; ++i) {
                auto it = index.find(i);
                index.erase(it);
            }
            // erasing from the last node never pulls it into the room before it
            EXPECT_EQ(blockSizes(index), (std::vector<std::size_t>{7, 1}));
            // Item 8 is the last one in its node, so erasing it removes that node and leaves the
            // first block alone.
            auto last = index.find(8);
            index.erase(last);
            EXPECT_EQ(blockSizes(index), (std::vector<std::size_t>{7}));
            EXPECT_EQ(brokenInvariant(index), "");
        }

    }

}
