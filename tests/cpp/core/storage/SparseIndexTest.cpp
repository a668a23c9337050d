/*
 * Tests the index of full page images, keyed by page and then state, from node layout up to a
 * comparison with a std::map. Lookups return the newest image of a page not above the asked state,
 * and the index also tracks the highest state and the next storage page. Items are stored
 * compressed in nodes that share a page base, so several tests use page numbers 0x1000000 apart to
 * force separate nodes. SparsePair joins this index with the diff index, and copying only the DRAM
 * pages into a fresh pair stands for a reload.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include <core/exception/Exceptions.hpp>
#include <core/storage/REL_Index.hpp>
#include <core/storage/SparsePair.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::sparse_index_test
{

    namespace
    {
        constexpr std::uint64_t DRAM_PAGE = 16352;

        // A DRAM pair holding a copy of another's pages, as a reload from the file gives.
        DRAM_Pair reloaded(const DRAM_Pair &source)
        {
            // The allocator is new, so nothing but the page contents carries over to the reloaded
            // pair.
            DRAM_Pair pair(std::make_shared<DRAM_Prefix>(DRAM_PAGE), std::make_shared<DRAM_Allocator>(DRAM_PAGE));
            *pair.first = *source.first;
            return pair;
        }

        // The bases of the tree's nodes, in order.
        std::vector<std::uint32_t> nodeBases(const SparseIndex &index)
        {
            std::vector<std::uint32_t> bases;
            const auto &tree = index.getTree()->getTree();
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                // Reads the base from the node an element belongs to. A base shared by two nodes
                // appears twice, so the result shows how items were split as well as which bases
                // exist.
                bases.push_back(SparseIndex::tree_t::nodeOf(*it).header().getBase());
            }
            return bases;
        }
    }

    TEST(SparseIndexTest, NodesHoldTheCompressedItemsOfTheThreeIndexes)
    {
        // a node of one DRAM page, and the first node, which shares the page with the tree's head
        const struct
        {
            std::uint64_t capacity;
            std::uint64_t first;
            // A pointer to each index's static capacity function, so one loop can check three node
            // types.
            std::uint64_t (*capacity_of)(std::uint64_t);
            std::uint64_t head;
        } cases[] = {
            {1359, 1351, &SparseIndex::types_t::o_sgb_node_t::capacityOf, SparseIndex::head_t::c_node_offset},
            {509, 506, &DiffIndex::types_t::o_sgb_node_t::capacityOf, DiffIndex::head_t::c_node_offset},
            {1255, 1246, &REL_Index::types_t::o_sgb_node_t::capacityOf,
             o_sgb_tree_head<o_rel_index_header>::c_node_offset},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.capacity);
            EXPECT_EQ(c.capacity_of(DRAM_PAGE), c.capacity);
            // The head's bytes come off the page before items are counted, which costs the first
            // node 8, 3 and 9 items respectively.
            EXPECT_EQ(c.capacity_of(DRAM_PAGE - c.head), c.first);
        }
    }

    TEST(SparseIndexTest, TheImageOfAStateIsTheNewestNotAboveIt)
    {
        SparsePair pair(DRAM_PAGE);
        SparseIndex &index = pair.getSparseIndex();
        index.insert(SI_Item(5, 3, 30));
        index.insert(SI_Item(5, 7, 70));
        index.insert(SI_Item(4, 9, 90));
        index.insert(SI_Item(6, 1, 10));
        const struct
        {
            std::uint32_t state;
            std::uint64_t storage;
        } cases[] = {{2, 0}, {3, 30}, {6, 30}, {7, 70}, {100, 70}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.state);
            const auto found = index.find(5, c.state);
            // Zero stands for no image here, which is unambiguous because no item above uses
            // storage page 0. State 2 precedes the page's first image at 3, and state 6 falls back
            // to it.
            EXPECT_EQ(found ? found->m_storage_page_num : 0, c.storage);
        }
        // the item below is of another page
        EXPECT_EQ(std::uint64_t(index.lower_equal_bound({5, 2})->m_page_num), 4u);
        // Both numbers are maxima, not values of the last insert: storage 90 + 1 = 91 and state 9,
        // although page 6 came last with 10 and 1.
        EXPECT_EQ(index.getNextStoragePageNum(), 91u);
        EXPECT_EQ(index.getMaxStateNum(), 9u);
        std::ostringstream text;
        // The compressed form prints page 0x1000005 as 5, since the part above 24 bits is left to
        // the node's base, while the storage number, which needs 37 bits, is kept whole.
        text << *index.find(5, 7) << " " << SI_CompressedItem(SI_Item(0x1000005, 7, 0x1200000000));
        EXPECT_EQ(text.str(), "SI_Item(5, 7, 70) CompressedItem(5, 7, 77309411328)");
    }

    TEST(SparseIndexTest, PagesOfAnotherBaseGetANodeOfTheirOwn)
    {
        SparsePair pair(DRAM_PAGE);
        SparseIndex &index = pair.getSparseIndex();
        // Pages 5 and 7 have base 0, and the other two have base 1. 0x1000001 is inserted last,
        // when its lower neighbour is page 7 of another base.
        for (const std::uint64_t page : {5u, 0x1000005u, 7u, 0x1000001u}) {
            index.insert(SI_Item(page, 1, page + 1));
        }
        // the item below 0x1000005 starts a node of its own rather than join page 5's
        EXPECT_EQ(nodeBases(index), (std::vector<std::uint32_t>{0, 1, 1}));
        EXPECT_EQ(std::uint64_t(index.find(0x1000001, 1)->m_storage_page_num), 0x1000002u);
        EXPECT_EQ(std::uint64_t(index.find(7, 1)->m_storage_page_num), 8u);
    }

    TEST(SparseIndexTest, StoragePageNumbersHaveFortyBits)
    {
        SparsePair pair(DRAM_PAGE);
        SparseIndex &index = pair.getSparseIndex();
        // The largest number that fits, 2^40 - 1. The next one, 2^40 = 1099511627776, must be
        // refused.
        index.insert(SI_Item(1, 1, 0xFFFFFFFFFF));
        EXPECT_EQ(std::uint64_t(index.find(1, 1)->m_storage_page_num), 0xFFFFFFFFFFu);
        expectError<InputException>([&] { index.insert(SI_Item(2, 1, 0x10000000000)); },
                                    "storage page number 1099511627776 is too large");
        // The refused insert must leave no trace: the size is unchanged and page 2 is not found.
        EXPECT_EQ(index.size(), 1u);
        EXPECT_FALSE(index.find(2, 1));
    }

    TEST(SparseIndexTest, UpdateRaisesTheNumbersOnlyAndRecordsThePage)
    {
        SparsePair pair(DRAM_PAGE);
        SparseIndex &index = pair.getSparseIndex();
        index.update(3, 10, 50);
        // State 2 and storage 20 are both below what the first update set, so 10 and 50 + 1 = 51
        // must stand. The change log still grows, one entry for each of the two pages.
        index.update(4, 2, 20);
        EXPECT_EQ(index.getNextStoragePageNum(), 51u);
        EXPECT_EQ(index.getMaxStateNum(), 10u);
        EXPECT_EQ(pair.getChangeLogSize(), 2u);
    }

    TEST(SparseIndexTest, ManyItemsMatchAMapAcrossNodesBasesAndAReload)
    {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(seed);
            // A fixed seed repeats the same sequence, so a failure can be reproduced from the
            // traced seed.
            std::mt19937_64 random(seed);
            auto space = std::make_shared<DRAM_Prefix>(DRAM_PAGE);
            DRAM_Pair dram(space, std::make_shared<DRAM_Allocator>(DRAM_PAGE));
            SparsePair pair(SparsePair::tag_create(), dram);
            std::map<SI_Key, std::uint64_t> model;
            std::uint64_t storage = 1;
            for (int i = 0; i < 6000; ++i) {
                // pages around three bases, states rising per page
                const std::uint64_t page = (random() % 3) * 0x1000000 + random() % 500;
                const auto state = static_cast<std::uint32_t>(1 + random() % 1000);
                // Only a key new to the model goes into the index, and the storage number advances
                // only then. It therefore ends one above the last one used, as the reload check
                // below relies on.
                if (model.emplace(SI_Key{page, state}, storage).second) {
                    pair.getSparseIndex().insert(SI_Item(page, state, storage++));
                }
            }
            auto check = [&](SparseIndex &index) {
                for (int i = 0; i < 3000; ++i) {
                    // Pages up to 519, state 0 and states above 1000 go beyond what was inserted,
                    // so misses and lookups past the newest state are covered too.
                    const SI_Key key{(random() % 3) * 0x1000000 + random() % 520,
                                     static_cast<std::uint32_t>(random() % 1100)};
                    auto it = model.upper_bound(key);
                    const auto found = index.find(key.first, key.second);
                    // upper_bound gives the first key above, so the answer is the one before it,
                    // and only if it is of the same page. The test for begin() must come first, as
                    // stepping back from there is undefined.
                    if (it == model.begin() || (--it)->first.first != key.first) {
                        ASSERT_FALSE(found) << key.first << " " << key.second;
                    } else {
                        ASSERT_TRUE(found) << key.first << " " << key.second;
                        ASSERT_EQ(std::uint32_t(found->m_state_num), it->first.second);
                        ASSERT_EQ(std::uint64_t(found->m_storage_page_num), it->second);
                    }
                }
            };
            check(pair.getSparseIndex());
            EXPECT_EQ(pair.getSparseIndex().size(), model.size());
            // read-only over the reloaded pages: the diff index is found through the header
            SparsePair back(reloaded(dram), AccessType::READ_ONLY, {});
            // Asserted, not just expected, because the lookups that follow mean nothing on an
            // index that is not open.
            ASSERT_TRUE(back.getSparseIndex().isOpen());
            EXPECT_TRUE(back.getDiffIndex().isOpen());
            EXPECT_EQ(back.getMaxStateNum(), pair.getMaxStateNum());
            EXPECT_EQ(back.getNextStoragePageNum(), storage);
            check(back.getSparseIndex());
        }
    }

    TEST(SparseIndexTest, NoLoadOpensNothing)
    {
        auto dram = DRAM_Pair(std::make_shared<DRAM_Prefix>(DRAM_PAGE), std::make_shared<DRAM_Allocator>(DRAM_PAGE));
        SparsePair created(SparsePair::tag_create(), dram);
        // Puts an item into the copied pages, so the zeros and the failed lookup below come from
        // NO_LOAD and not from an empty index.
        created.getSparseIndex().insert(SI_Item(1, 1, 1));
        SparsePair pair(reloaded(dram), AccessType::READ_ONLY, StorageOptions::NO_LOAD);
        EXPECT_FALSE(pair.getSparseIndex().isOpen());
        EXPECT_EQ(pair.getSparseIndex().getNextStoragePageNum(), 0u);
        EXPECT_EQ(pair.getMaxStateNum(), 0u);
        EXPECT_FALSE(pair.getSparseIndex().find(1, 1));
        EXPECT_FALSE(pair.getNextStoragePageNum());
    }

}
