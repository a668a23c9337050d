/*
 * Checks that a search tree, or a subtree of one, can be flattened into a right chain and folded
 * back to minimal height with its order and outer links intact. Trees are written as text: a
 * label, then the left and right subtrees in brackets, so 2(1,) is a node 2 with only a left
 * child. A typical test builds a tree from such text, commits, runs one step on a node or the
 * header, then compares the new shape and the node count from check(). The header's parent link
 * gives the root, its left and right links the two outermost nodes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::TestTree;
        using Tree = TestTree<testing::BIndexU64Kind>;
        using traits = Tree::traits;
        using algo = Tree::algo;
        using node_ptr = Tree::node_ptr;

        // Keys first..last as a right chain: a vine.
        std::string vine(std::uint64_t first, std::uint64_t last)
        {
            std::string text;
            for (std::uint64_t key = first; key <= last; ++key) {
                text += std::to_string(key) + (key < last ? "(," : "");
            }
            // Each key but the last opened one bracket, so last - first of them are closed here: 1
            // to 3 gives 1(,2(,3)). An empty range skips the loop and yields an empty string.
            return text + std::string(last > first ? last - first : 0, ')');
        }

        // Keys first..last as a left chain.
        std::string leftChain(std::uint64_t first, std::uint64_t last)
        {
            std::string text;
            // first must be at least 1: the key is unsigned, so with first at 0 the condition
            // would hold for every value and the loop would not end.
            for (std::uint64_t key = last; key >= first; --key) {
                text += std::to_string(key) + (key > first ? "(" : "");
            }
            std::string closing;
            // Every node above the smallest has an empty right side, hence one ",)" for each: 1 to
            // 3 gives 3(2(1,),).
            for (std::uint64_t key = first; key < last; ++key) {
                closing += ",)";
            }
            return text + closing;
        }

        std::vector<std::string> labels(std::uint64_t first, std::uint64_t last)
        {
            std::vector<std::string> result;
            for (std::uint64_t key = first; key <= last; ++key) {
                result.push_back(std::to_string(key));
            }
            return result;
        }

        struct RebuildTest : public ::testing::Test
        {
            // One space serves every tree a test builds, including those made in a loop, so a test
            // that measures writes has to commit first.
            testing::TestMemspace tm;
        };
    }

    TEST_F(RebuildTest, FlatteningLeavesACountedVineWhereTheSubtreeHung)
    {
        struct Case
        {
            const char *shape;
            // Label of the node to flatten, which need not be the root of the whole tree.
            const char *root;
            std::uint64_t count;
            const char *top;
            // Shape of the whole tree afterwards, so that damage outside the flattened part shows
            // up too.
            const char *after;
        };
        const Case cases[] = {
            {"1", "1", 1, "1", "1"},
            {"4(2(1,3),6(5,7))", "4", 7, "1", "1(,2(,3(,4(,5(,6(,7))))))"},
            {"4(3(2(1,),),)", "4", 4, "1", "1(,2(,3(,4)))"},
            {"1(,2(,3))", "1", 3, "1", "1(,2(,3))"},
            // a subtree on the left of a node with a right subtree, and one on the right
            {"10(4(2(1,3),6),20(15,30))", "4", 5, "1", "10(1(,2(,3(,4(,6)))),20(15,30))"},
            {"10(5,20(15(12,),30(25,40)))", "20", 6, "12", "10(5,12(,15(,20(,25(,30(,40))))))"},
        };
        for (const Case &c : cases) {
            Tree tree(tm.memspace());
            const auto made = tree.build(c.shape);
            const node_ptr h = tree.header();
            // Flattening changes links but not the order of the nodes, so the outermost ones must
            // stay the same. They are kept as addresses to compare with the header's links
            // afterwards.
            const Address leftmost = traits::get_left(h).getAddress();
            const Address rightmost = traits::get_right(h).getAddress();
            const node_ptr root = tree.byLabel(made, c.root);
            tm.commit();

            std::uint64_t count = 0;
            // The returned node is the smallest of the subtree, now hanging where root hung. In
            // the case with root 20 that is 12, which becomes the right child of 10.
            const node_ptr top = algo::subtree_to_vine(root, &count);
            EXPECT_EQ(count, c.count) << c.shape;
            EXPECT_EQ(tree.label(top), c.top) << c.shape;
            EXPECT_EQ(tree.shape(), c.after) << c.shape;
            EXPECT_EQ(tree.check(), made.size()) << c.shape;
            EXPECT_EQ(traits::get_left(tree.header()).getAddress(), leftmost) << c.shape;
            EXPECT_EQ(traits::get_right(tree.header()).getAddress(), rightmost) << c.shape;
        }
    }

    TEST_F(RebuildTest, FlatteningEdgeCases)
    {
        // A value other than zero, so that a call which resets the counter can be told from one
        // that does not touch it.
        std::uint64_t count = 77;
        EXPECT_TRUE(algo::subtree_to_vine(node_ptr(), &count).isNull());
        EXPECT_EQ(count, 77u) << "a null root leaves the count alone";

        // a left chain hanging on the header: n - 1 rotations at the top
        Tree tree(tm.memspace());
        tree.build(leftChain(1, 6));
        tm.commit();
        // The count is optional: a null pointer is passed for it here.
        const node_ptr top = algo::subtree_to_vine(traits::get_parent(tree.header()), nullptr);
        EXPECT_EQ(tree.label(top), "1");
        EXPECT_EQ(tree.shape(), vine(1, 6));
        EXPECT_EQ(tree.check(), 6u);
    }

    TEST_F(RebuildTest, FoldingAVineGivesTheCompleteShape)
    {
        struct Case
        {
            std::uint64_t n;
            const char *shape;
        };
        // The full levels are filled first and the rest of the nodes go to the bottom level from
        // the left. With 6 nodes, 4 and then 2 and 6 fill two levels, and the remaining 1, 3 and 5
        // take the first three of four places below.
        const Case cases[] = {
            {1, "1"},
            {2, "2(1,)"},
            {3, "2(1,3)"},
            {4, "3(2(1,),4)"},
            {5, "4(2(1,3),5)"},
            {6, "4(2(1,3),6(5,))"},
            {7, "4(2(1,3),6(5,7))"},
            {8, "5(3(2(1,),4),7(6,8))"},
            {16, "9(5(3(2(1,),4),7(6,8)),13(11(10,12),15(14,16)))"},
        };
        for (const Case &c : cases) {
            Tree tree(tm.memspace());
            tree.build(vine(1, c.n));
            tm.commit();
            // The caller supplies the length of the vine, which must match the nodes really there;
            // flattening reports that number through its count argument.
            const node_ptr top = algo::vine_to_subtree(traits::get_parent(tree.header()), c.n);
            EXPECT_EQ(tree.label(top), tree.label(traits::get_parent(tree.header()))) << c.n;
            EXPECT_EQ(tree.shape(), c.shape) << c.n;
            EXPECT_EQ(tree.check(), c.n);
        }
    }

    TEST_F(RebuildTest, RebalanceGivesEveryTreeTheMinimalHeight)
    {
        for (std::uint64_t n = 0; n <= 40; ++n) {
            for (const bool ascending : {true, false}) {
                Tree tree(tm.memspace());
                tree.build(n == 0 ? "" : ascending ? vine(1, n) : leftChain(1, n));
                tm.commit();
                algo::rebalance(tree.header());
                // bit_width(n) is the least number of levels that can hold n nodes: 7 fit in 3, 8
                // need 4, and an empty tree has 0.
                EXPECT_EQ(tree.height(), static_cast<std::size_t>(std::bit_width(n))) << n;
                EXPECT_EQ(tree.check(), n) << n;
                EXPECT_EQ(tree.inOrder(), labels(1, n)) << n;
            }
        }
        Tree hundred(tm.memspace());
        hundred.build(vine(1, 100));
        // Unlike in the loop above, nothing is committed between the build and the rebalance, so
        // nodes created in the same transaction are covered as well.
        algo::rebalance(hundred.header());
        EXPECT_EQ(hundred.height(), 7u);
        EXPECT_EQ(hundred.check(), 100u);
    }

    TEST_F(RebuildTest, RebalanceOfAnEmptyTreeWritesNothing)
    {
        Tree tree(tm.memspace());
        // Creating the tree may itself write, so this is committed first; the dirty size below
        // then reflects the two rebalance calls alone.
        tm.commit();
        algo::rebalance(tree.header());
        algo::rebalance(node_ptr());
        EXPECT_EQ(tm.prefix().getDirtySize(), 0u);
        EXPECT_EQ(tree.check(), 0u);
    }

    TEST_F(RebuildTest, FoldingInPlaceOnEitherSideOfAnOrdinaryNode)
    {
        struct Case
        {
            const char *shape;
            const char *top;
            std::uint64_t count;
            const char *after;
        };
        // The fold has to hook its new top into the same side of the parent that held the vine:
        // the left of 20 in the first case, the right of 0 in the second.
        const Case cases[] = {
            {"20(1(,2(,3)),30)", "1", 3, "20(2(1,3),30)"},
            {"0(,1(,2(,3(,4))))", "1", 4, "0(,3(2(1,),4))"},
            // a pass of no rotations leaves everything in place
            {"20(1,30)", "1", 1, "20(1,30)"},
        };
        for (const Case &c : cases) {
            Tree tree(tm.memspace());
            const auto made = tree.build(c.shape);
            tm.commit();
            algo::vine_to_subtree(tree.byLabel(made, c.top), c.count);
            EXPECT_EQ(tree.shape(), c.after) << c.shape;
            EXPECT_EQ(tree.check(), made.size()) << c.shape;
        }
        // A null node gives null back whatever number comes with it, zero or not.
        EXPECT_TRUE(algo::vine_to_subtree(node_ptr(), 0).isNull());
        EXPECT_TRUE(algo::compress_subtree(node_ptr(), 3).isNull());
    }

    TEST_F(RebuildTest, RebuiltTreeSurvivesCommitAndReopen)
    {
        Tree tree(tm.memspace());
        tree.build(leftChain(1, 12));
        algo::rebalance(tree.header());
        const std::string shape = tree.shape();
        tm.commit();
        const auto reopened = tm.reopen(AccessType::READ_ONLY);
        // The second tree is attached through the header's address alone, so everything it finds
        // has to come from the committed data.
        const Tree again(reopened->memspace(), tree.headAddress());
        EXPECT_EQ(again.shape(), shape);
        EXPECT_EQ(again.inOrder(), labels(1, 12));
        EXPECT_EQ(again.check(), 12u);
    }

    // Equal keys inserted in order come out of a rebuild with an equal node in the right subtree
    // of a smaller left child; a lookup still finds the first of them.
    TEST_F(RebuildTest, LookupAfterARebuildFindsTheFirstOfEqualKeys)
    {
        TestTree<testing::KeyValueKind> tree(tm.memspace());
        // The second number only tells equal keys apart in labels such as 10.1; it takes no part
        // in the comparison.
        const std::pair<std::uint64_t, std::uint64_t> items[] = {{5, 0}, {7, 0}, {10, 1}, {10, 2}, {20, 0}, {30, 0}};
        for (const auto &[key, value] : items) {
            tree.insert(key, value);
        }
        tm.commit();
        TestTree<testing::KeyValueKind>::algo::rebalance(tree.header());
        // This is the six-node shape from the folding test: the fourth item, 10.2, becomes the
        // root, and 10.1 ends up below 7 on the left.
        EXPECT_EQ(tree.shape(), "10.2(7(5,10.1),30(20,))");
        using kv_algo = TestTree<testing::KeyValueKind>::algo;
        using kv_comp = TestTree<testing::KeyValueKind>::traits::comp_t;
        EXPECT_EQ(tree.label(kv_algo::lower_equal_bound(tree.header(), std::uint64_t(10), kv_comp())), "10.1");
    }

}
