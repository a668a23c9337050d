/*
 * Checks the scapegoat balancing of the tree algorithms on trees kept in a memspace. Trees are
 * built from a text of the form key(left,right), a rebalancing step is run with a chosen depth and
 * size, and the resulting shape is read back as the same kind of text. Further tests insert key by
 * key as a container would, and run linking, erasing and full rebuilding over several node kinds.
 * Depth counts from 0 at the root, and a node is linked before the tree is rebalanced for it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/h_alpha_sqrt2_t.hpp>
#include <core/collections/intrusive_tree/sgtree_algorithms.hpp>

#include "TreeTestSupport.hpp"

// Every non-template member, for one kind of each node class.
template class intrusive::sgtree_algorithms<hvk::base_traits_t<hvk::testing::MapU32Kind::node>>;
// Explicit instantiation compiles members that no test calls, so an error in one of them stops the
// build.
template class intrusive::sgtree_algorithms<hvk::base_traits_t<hvk::testing::SgbKind::node>>;
template class intrusive::sgtree_algorithms<hvk::base_traits_t<hvk::testing::KeyValueKind::node>>;

namespace hvk
{

    namespace
    {
        using testing::TestTree;
        using Tree = TestTree<testing::BIndexU64Kind>;
        using traits = Tree::traits;
        using node_ptr = Tree::node_ptr;
        using sg_algo = intrusive::sgtree_algorithms<traits>;
        using intrusive::detail::h_alpha_sqrt2_t;

        // 1..n as a right chain.
        std::string chain(std::uint64_t n)
        {
            // n = 3 gives 1(,2(,3)), where the empty place before each comma is the missing left
            // child. n must be at least 1, since n - 1 would wrap for 0.
            std::string text;
            for (std::uint64_t key = 1; key <= n; ++key) {
                text += std::to_string(key) + (key < n ? "(," : "");
            }
            return text + std::string(n - 1, ')');
        }

        struct ScapegoatTest : public ::testing::Test
        {
            testing::TestMemspace tm;

            // The chain 1..n with its last node as the new node.
            std::pair<Tree, node_ptr> chainTree(std::uint64_t n)
            {
                Tree tree(tm.memspace());
                const auto made = tree.build(chain(n));
                tm.commit();
                // Calls made while building are dropped, so a test can count from 0 the mappings
                // made by rebalancing alone.
                tm.prefix().clearCalls();
                return {tree, tree.at(made.back())};
            }
        };
    }

    TEST_F(ScapegoatTest, NearestTooHighAncestorIsRebuilt)
    {
        struct Case
        {
            std::uint64_t chain;
            std::uint64_t tree_size;
            const char *after;
        };
        const Case cases[] = {
            // depth 5 > H(5) = 4: ancestors 5, 4, 3 fit their limits, 2 is the scapegoat
            {6, 5, "1(,5(3(2,4),6))"},
            // depth 5 = H(6): left alone
            {6, 6, "1(,2(,3(,4(,5(,6)))))"},
            // depth 6 > H(7) = 5: the node with key 3 is the scapegoat
            {7, 7, "1(,2(,6(4(3,5),7)))"},
        };
        for (const Case &c : cases) {
            auto [tree, added] = chainTree(c.chain);
            // The last node of a chain lies at depth chain - 1. The search climbs from it and
            // compares each ancestor's path, counted in nodes with both ends, with the limit for
            // its subtree size: in the first case 3 has path 4 and H(4) = 4, while 2 has path 5
            // and H(5) = 4.
            sg_algo::rebalance_after_insertion(added, c.chain - 1, c.tree_size, h_alpha_sqrt2_t());
            EXPECT_EQ(tree.shape(), c.after) << c.chain << " nodes, size " << c.tree_size;
            EXPECT_EQ(tree.check(), c.chain);
        }
    }

    TEST_F(ScapegoatTest, ShallowNodesAndSingleNodeTreesReadNothing)
    {
        auto [tree, added] = chainTree(6);
        (void)tree;
        // Size 1 changes nothing even though depth 5 is above H(1) = 0. The next two calls stop
        // because the depth is not above the limit: 4 = H(5) and 0 = H(0).
        sg_algo::rebalance_after_insertion(added, 5, 1, h_alpha_sqrt2_t());
        sg_algo::rebalance_after_insertion(added, 4, 5, h_alpha_sqrt2_t());
        sg_algo::rebalance_after_insertion(added, 0, 0, h_alpha_sqrt2_t());
        EXPECT_EQ(tm.prefix().mapCount(), 0u);
        // depth 1 reaches the root in its one step, and the root is never rebuilt
        auto [pair, second] = chainTree(2);
        sg_algo::rebalance_after_insertion(second, 1, 1000, h_alpha_sqrt2_t());
        EXPECT_EQ(pair.shape(), chain(2));
    }

    TEST_F(ScapegoatTest, InsertionsKeepTheHeightBoundAndTheRoot)
    {
        // as the container calls it: the count before (equal insertion) or after (unique) the node
        for (const bool count_before : {true, false}) {
            Tree tree(tm.memspace());
            const h_alpha_sqrt2_t h_alpha;
            // Rising keys are the hard case, as each new node goes to the right end of the tree.
            for (std::uint64_t key = 1; key <= 300; ++key) {
                typename sg_algo::insert_commit_data data;
                node_ptr header = tree.header();
                // The check fills data with the place and depth that link and the rebalancing then
                // use, so the tree must not change in between.
                const auto [existing, absent] =
                    sg_algo::insert_unique_check(header, key, traits::comp_t(), data, &data.depth);
                ASSERT_TRUE(absent);
                node_ptr z = tree.make(key);
                sg_algo::link(header, z, data.node, data.link_left);
                sg_algo::rebalance_after_insertion(z, data.depth, count_before ? key - 1 : key, h_alpha);
                if (key % 50 == 0) {
                    tm.commit();
                }
                ASSERT_LE(tree.height() - 1, h_alpha(key) + 1) << key;
            }
            EXPECT_EQ(tree.check(), 300u);
            EXPECT_EQ(tree.label(traits::get_parent(tree.header())), "1") << "insertions never move the root";
        }
    }

    TEST_F(ScapegoatTest, SiblingSubtreesCountTowardsTheAncestorsSizes)
    {
        // 70 is new at depth 6 > H(7) = 5. With 45 counted, the ancestors 50, 40, 30 have sizes
        // 4, 5, 6 and fit their limits; 20 (size 7, path 6 > 5) is the scapegoat
        Tree tree(tm.memspace());
        const auto made = tree.build("10(,20(,30(,40(,50(45,60(,70))))))");
        tm.commit();
        // Were 45 left out, 30 would have size 5 and path 5 > H(5) = 4, and the rebuild would
        // start there instead of at 20.
        sg_algo::rebalance_after_insertion(tree.at(made.back()), 6, 7, h_alpha_sqrt2_t());
        EXPECT_EQ(tree.shape(), "10(,45(30(20,40),60(50,70)))");
        EXPECT_EQ(tree.check(), 8u);
    }

    namespace
    {
        template <typename KindT> struct EveryClassTest : public ::testing::Test
        {
            testing::TestMemspace tm;
        };
        using Classes = ::testing::Types<testing::BIndexU64Kind, testing::MapU32Kind, testing::SgbKind>;
        TYPED_TEST_SUITE(EveryClassTest, Classes);
    }

    TYPED_TEST(EveryClassTest, LinksErasesAndRebuildsAlike)
    {
        using tree_type = TestTree<TypeParam>;
        using algo = intrusive::sgtree_algorithms<typename tree_type::traits>;
        tree_type tree(this->tm.memspace());
        for (std::uint64_t key = 1; key <= 20; ++key) {
            tree.insert(key);
        }
        this->tm.commit();
        algo::rebalance(tree.header());
        // 20 nodes need 5 levels, as 4 hold at most 15.
        EXPECT_EQ(tree.height(), 5u);
        std::vector<std::string> expected;
        for (std::uint64_t key = 1; key <= 20; ++key) {
            if (key % 3 == 0) {
                typename tree_type::node_ptr header = tree.header();
                algo::erase(header, algo::find(header, TypeParam::probe({key}), typename tree_type::traits::comp_t()));
            } else {
                expected.push_back(std::to_string(key));
            }
        }
        EXPECT_EQ(tree.inOrder(), expected);
        EXPECT_EQ(tree.check(), expected.size());
    }

}
