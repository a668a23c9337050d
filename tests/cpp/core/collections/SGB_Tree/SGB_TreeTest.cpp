#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <support/PageSpace.hpp>

#include "SgbTestItems.hpp"

namespace hvk::sgb_tree_test
{

    namespace
    {
        using testing::SgbItem;
        using Tree = testing::SgbTestTree;
        constexpr std::uint64_t PAGE = 4096;

        // Every item of the tree in ascending order, and the item count of each node.
        std::vector<std::uint32_t> walk(const Tree &tree)
        {
            std::vector<std::uint32_t> result;
            for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                result.push_back(it->key());
            }
            return result;
        }

        std::vector<std::uint64_t> nodeSizes(const Tree &tree)
        {
            std::vector<std::uint64_t> result;
            for (auto it = tree.getTree().begin(); it != tree.getTree().end(); ++it) {
                result.push_back(Tree::nodeOf(*it).size());
            }
            return result;
        }

        Tree::tree_iterator secondNode(const Tree &tree)
        {
            auto it = tree.getTree().begin();
            ++it;
            return it;
        }

        std::uint32_t keyOf(const Tree::ConstItemIterator &it) { return it.isNull() ? ~0u : it->key(); }
    }

    TEST(SgbTreeTest, TheFirstItemLivesInTheHeadPageAndAFullNodeSplitsOnce)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        const Address head = tree.getAddress();
        const std::uint32_t pages = pm.allocator().getNextIndex();
        const auto first = tree.emplace(SgbItem(1000));
        EXPECT_EQ(first.m_node.getAddress(), head + 50);
        EXPECT_EQ(first.m_item, Tree::nodeOf(first.m_node).begin());
        EXPECT_EQ(first.m_node.getAddress() + testing::SgbTestNode::c_items_offset, head + 78);
        EXPECT_EQ(pm.allocator().getNextIndex(), pages) << "nothing allocated";

        for (std::uint32_t i = 1; i < 502; ++i) {
            tree.emplace(SgbItem(1000 + i));
        }
        EXPECT_EQ(nodeSizes(tree), (std::vector<std::uint64_t>{502}));
        tree.emplace(SgbItem(2000));
        const std::vector<std::uint64_t> sizes = nodeSizes(tree);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0] + sizes[1], 503u);
        EXPECT_EQ(pm.allocator().getNextIndex(), pages + 1);
        EXPECT_EQ(tree.size(), 503u);
        // every item of the old node below every item of the new one, all in order
        const std::vector<std::uint32_t> items = walk(tree);
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
        EXPECT_EQ(items.size(), 503u);

        // an item below every item becomes the first node's key; one equal to the new node's
        // key goes to the new node
        tree.emplace(SgbItem(5));
        auto second = secondNode(tree);
        const std::uint32_t second_key = Tree::nodeOf(*second).get_key().key();
        const auto equal = tree.emplace(SgbItem(second_key, 7));
        EXPECT_EQ(equal.m_node.getAddress(), (*second).getAddress());
        EXPECT_EQ(Tree::nodeOf(*tree.getTree().begin()).get_key().key(), 5u);
    }

    TEST(SgbTreeTest, BoundsAndWindows)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        EXPECT_TRUE(tree.upper_equal_bound(1u).isNull());
        EXPECT_TRUE(tree.lower_equal_bound(1u).isNull());
        Tree::Window window;
        EXPECT_FALSE(tree.lower_equal_window(1u, window));
        EXPECT_TRUE(window[1].isNull());
        EXPECT_TRUE(tree.find_max().isNull());

        // even keys 10 .. 1020: two nodes after a split
        for (std::uint32_t key = 10; key <= 1020; key += 2) {
            tree.emplace(SgbItem(key));
        }
        ASSERT_EQ(nodeSizes(tree).size(), 2u);
        auto second = secondNode(tree);
        const std::uint32_t split_key = Tree::nodeOf(*second).get_key().key();
        std::uint32_t first_max = 0;
        for (const SgbItem &item : Tree::nodeOf(*tree.getTree().begin())) {
            first_max = std::max(first_max, item.key());
        }
        ASSERT_EQ(first_max + 2, split_key);

        struct Case
        {
            std::uint32_t key;
            std::uint32_t lower;
            std::uint32_t upper;
        };
        const Case cases[] = {
            {9, ~0u, 10},                      // below every item
            {10, 10, 10},                      // the first item
            {11, 10, 12},                      // between two items of the first node
            {first_max + 1, first_max, split_key}, // between the nodes: the next node's key
            {split_key, split_key, split_key}, // a node key
            {1019, 1018, 1020},                // inside the last node
            {1021, 1020, ~0u},                 // above every item
        };
        for (const Case &c : cases) {
            EXPECT_EQ(keyOf(tree.lower_equal_bound(c.key)), c.lower) << c.key;
            EXPECT_EQ(keyOf(tree.upper_equal_bound(c.key)), c.upper) << c.key;
        }
        EXPECT_EQ(keyOf(tree.find_max()), 1020u);

        // the smallest item of a node that is not the first: the predecessor is the previous
        // node's largest; the largest of the last node has no successor; the smallest item of
        // the tree has no predecessor
        ASSERT_TRUE(tree.lower_equal_window(split_key, window));
        EXPECT_EQ(keyOf(window[0]), first_max);
        EXPECT_EQ(keyOf(window[1]), split_key);
        EXPECT_EQ(keyOf(window[2]), split_key + 2);
        ASSERT_TRUE(tree.lower_equal_window(1020u, window));
        EXPECT_EQ(keyOf(window[0]), 1018u);
        EXPECT_TRUE(window[2].isNull());
        ASSERT_TRUE(tree.lower_equal_window(10u, window));
        EXPECT_TRUE(window[0].isNull());
        EXPECT_EQ(keyOf(window[2]), 12u);
        // the last item of the first node: its successor is the next node's key
        ASSERT_TRUE(tree.lower_equal_window(first_max, window));
        EXPECT_EQ(keyOf(window[2]), split_key);

        // modify moves the match and its neighbours in the same node to the writable mapping
        ASSERT_TRUE(tree.lower_equal_window(101u, window));
        SgbItem *match = tree.modify(window);
        EXPECT_EQ(match, window[1].m_item);
        EXPECT_EQ(window[0].m_node.getAddress(), window[1].m_node.getAddress());
        match->m_tag = 77;
        EXPECT_EQ(tree.find_equal(SgbItem(100, 77)).m_item->tag(), 77u);
        EXPECT_EQ(keyOf(window[0]), 98u);
        EXPECT_EQ(keyOf(window[2]), 102u);
    }

    // find_equal searches only the node the order selects: an item equal under the equality but
    // ordered elsewhere is not found.
    TEST(SgbTreeTest, FindEqualSearchesOneNode)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        for (std::uint32_t key = 0; key < 600; ++key) {
            tree.emplace(SgbItem(key, key));
        }
        auto second = secondNode(tree);
        const std::uint32_t split_key = Tree::nodeOf(*second).get_key().key();
        const auto found = tree.find_equal(SgbItem(split_key - 1, split_key - 1));
        ASSERT_FALSE(found.isNull());
        EXPECT_EQ(found->key(), split_key - 1);
        // a bare key matches by key in the selected node only
        const auto missing = tree.find_equal(SgbItem(split_key - 1, 0));
        EXPECT_TRUE(missing.isNull());
        EXPECT_FALSE(missing.m_node.isNull()) << "the searched node is reported";
    }

    TEST(SgbTreeTest, ErasingTheLastItemUnlinksTheHeadNodeAndFreesNothing)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        tree.emplace(SgbItem(3));
        const std::uint32_t pages = pm.allocator().getNextIndex();
        EXPECT_EQ(tree.erase_equal(SgbItem(4)).first, false);
        EXPECT_EQ(tree.size(), 1u);
        auto [removed, node] = tree.erase_equal(3u);
        EXPECT_TRUE(removed);
        EXPECT_TRUE(node.isNull());
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(tree.size(), 0u);
        EXPECT_EQ(pm.allocator().getNextIndex(), pages);
        const auto again = tree.emplace(SgbItem(8));
        EXPECT_EQ(again.m_node.getAddress(), tree.getAddress() + 50);
        EXPECT_EQ(walk(tree), (std::vector<std::uint32_t>{8}));
    }

    // A random mix of inserts and erases against a multiset, with commits and restarts: the
    // tree holds the same items, in order, and reopens by its head address.
    TEST(SgbTreeTest, MatchesAMultisetAcrossCommitsAndReopens)
    {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 random(seed);
            testing::PageMemspace pm;
            Address head;
            {
                Tree tree(pm.memspace(), PAGE);
                head = tree.getAddress();
            }
            pm.commit();
            std::multiset<std::uint32_t> model;
            for (int round = 0; round < 6; ++round) {
                {
                    Tree tree(mptr(pm.memspace(), head), PAGE);
                    for (int step = 0; step < 1500; ++step) {
                        const std::uint32_t key = random() % 4000;
                        if (random() % 3 != 0 || model.empty()) {
                            tree.emplace(SgbItem(key));
                            model.insert(key);
                            continue;
                        }
                        const auto at = model.lower_bound(key);
                        const std::uint32_t target = at == model.end() ? *model.begin() : *at;
                        auto found = tree.upper_equal_bound(target);
                        ASSERT_FALSE(found.isNull());
                        ASSERT_EQ(found->key(), target);
                        tree.erase(found);
                        model.erase(model.find(target));
                    }
                    ASSERT_EQ(tree.size(), model.size());
                    ASSERT_EQ(walk(tree), std::vector<std::uint32_t>(model.begin(), model.end()));
                    tree.commit();
                }
                pm.commit();
                pm.reopen();
            }
            Tree tree(mptr(pm.memspace(), head), PAGE);
            EXPECT_EQ(walk(tree), std::vector<std::uint32_t>(model.begin(), model.end()));
        }
    }

}
