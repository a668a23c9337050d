/*
 * Runs erase on small trees written as text shapes, on a node reached through an older handle, and
 * in random runs mirrored by a std::multiset. Each tree lives in a TestMemspace, and commits made
 * before or between the erases let them start from committed pages. The outcome is judged by the
 * tree's text shape or in-order labels together with the node count that check() returns. The
 * table test also looks at the data_for_rebalance that erase fills in and at the calls it makes to
 * a fixup functor.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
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

        struct EraseTest : public ::testing::Test
        {
            testing::TestMemspace tm;

            // "head" for the header, "-" for a null pointer, else the label.
            static std::string name(const Tree &tree, const node_ptr &p)
            {
                return same_node(p, tree.header()) ? "head" : tree.label(p);
            }
        };

        // Fixup functor handed to erase. It holds a pointer to the caller's vector, so a copy of
        // it still records into the same list, and the call operator can stay const.
        struct RecordingFixup
        {
            std::vector<std::pair<Address, Address>> *calls;
            void operator()(node_ptr erased, node_ptr replacement) const
            {
                calls->emplace_back(erased.getAddress(), replacement.getAddress());
            }
        };
    }

    TEST_F(EraseTest, RepairsEveryLinkAndReportsWhatMoved)
    {
        struct Case
        {
            // A shape is a label followed by (left,right), with a missing child left blank:
            // "5(,8(7,9))" is a root 5 with no left child and a right child 8.
            const char *shape;
            const char *erased;
            const char *after;
            const char *moved_child;
            const char *moved_child_parent;
            // The node that took the erased node's place, or the erased node itself when it had at
            // most one child.
            const char *replacement;
        };
        // Take 5 out of "10(5(3,8(6(,7),9)),15)": its successor 6 moves up into its place, and 6's
        // right child 7 goes to the left of 8. So moved_child is 7, its parent is 8 and the
        // replacement is 6.
        const Case cases[] = {
            {"5", "5", "", "-", "head", "5"},
            // the root with one child: the child becomes the root, the extreme on its side moves
            {"5(,8(7,9))", "5", "8(7,9)", "8", "head", "5"},
            {"5(3(2,4),)", "5", "3(2,4)", "3", "head", "5"},
            // the root with two children: its successor takes its place
            {"5(3,8)", "5", "8(3,)", "-", "8", "8"},
            // extremes that are leaves, or have a child on the inner side
            {"5(3,8)", "3", "5(,8)", "-", "5", "3"},
            {"5(3(,4),8)", "3", "5(4,8)", "4", "5", "3"},
            {"5(3,8)", "8", "5(3,)", "-", "5", "8"},
            {"5(3,8(7,))", "8", "5(3,7)", "7", "5", "8"},
            // the successor is the right child: it keeps its right subtree
            {"10(5(3,7(,8)),15)", "5", "10(7(3,8),15)", "8", "7", "7"},
            // the successor lies deeper: its parent takes its right child on the left
            {"10(5(3,8(6(,7),9)),15)", "5", "10(6(3,8(7,9)),15)", "7", "8", "6"},
            {"10(5(3,8(6,9)),15)", "5", "10(6(3,8(,9)),15)", "-", "8", "6"},
        };
        for (const Case &c : cases) {
            Tree tree(tm.memspace());
            const auto made = tree.build(c.shape);
            node_ptr z = tree.byLabel(made, c.erased);
            // The three links are read before erase so that they can be compared with what the
            // node holds afterwards.
            const node_ptr before_parent = traits::get_parent(z);
            const node_ptr before_left = traits::get_left(z);
            const node_ptr before_right = traits::get_right(z);
            const std::size_t nodes = tree.check();
            tm.commit();

            std::vector<std::pair<Address, Address>> calls;
            typename algo::data_for_rebalance info;
            node_ptr header = tree.header();
            algo::erase(header, z, RecordingFixup{&calls}, info);

            EXPECT_EQ(tree.shape(), c.after) << c.shape << " without " << c.erased;
            EXPECT_EQ(tree.check(), nodes - 1) << c.shape << " without " << c.erased;
            // Null is tested first, so name() and its header comparison see only a real node here.
            EXPECT_EQ(info.moved_child.isNull() ? "-" : name(tree, info.moved_child), c.moved_child) << c.shape;
            EXPECT_EQ(name(tree, info.moved_child_parent), c.moved_child_parent) << c.shape;
            EXPECT_EQ(name(tree, info.replacement), c.replacement) << c.shape;
            // Labels are unique within each shape, so equal labels mean that no other node moved
            // into the place; the fixup must then stay silent. Otherwise it runs exactly once,
            // with the erased node first and its successor second.
            if (std::string(c.replacement) == c.erased) {
                EXPECT_TRUE(calls.empty()) << c.shape;
            } else {
                ASSERT_EQ(calls.size(), 1u) << c.shape;
                EXPECT_EQ(calls[0].first, z.getAddress());
                EXPECT_EQ(calls[0].second, info.replacement.getAddress());
            }
            // the erased node's own links are left as they were
            const node_ptr after = reloaded(z);
            // After 5 is erased from "5(3,8)", node 5 still names the header, 3 and 8.
            EXPECT_EQ(traits::get_parent(after).getAddress(), before_parent.getAddress()) << c.shape;
            EXPECT_EQ(traits::get_left(after).getAddress(), before_left.getAddress()) << c.shape;
            EXPECT_EQ(traits::get_right(after).getAddress(), before_right.getAddress()) << c.shape;
        }
    }

    // When the handle is taken, 8 is a leaf; insert(9) then gives it a right child. Erase has to
    // see that child, since treating 8 as a leaf would drop 9 and leave "5(3,)" with two nodes.
    TEST_F(EraseTest, ReadsTheNodesCurrentLinksThroughAnOlderHandle)
    {
        Tree tree(tm.memspace());
        const auto made = tree.build("5(3,8)");
        tm.commit();
        // mapped before the insertion below writes a right child into it
        const node_ptr early = tree.byLabel(made, "8");
        EXPECT_EQ(early->get_key(), 8u);
        tree.insert(9);
        node_ptr header = tree.header();
        algo::erase(header, early);
        EXPECT_EQ(tree.shape(), "5(3,9)");
        EXPECT_EQ(tree.check(), 3u);
    }

    TEST_F(EraseTest, RandomInsertsAndErasesMatchAMultiset)
    {
        // Fixed seeds with plain remainders of mt19937 give the same sequence on each run, so a
        // failing step can be repeated.
        for (const std::uint32_t seed : {1u, 7u, 2024u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 random(seed);
            Tree tree(tm.memspace());
            std::multiset<std::uint64_t> model;
            for (int step = 0; step < 300; ++step) {
                // The empty test comes first: it forces an insert and so keeps the modulo by
                // model.size() below from dividing by zero. Otherwise about two steps in three
                // insert, and with only 50 possible keys duplicates are common.
                if (model.empty() || random() % 3 != 0) {
                    const std::uint64_t key = random() % 50;
                    tree.insert(key);
                    model.insert(key);
                } else {
                    // The key is picked by position in the model, so it must be in the tree and
                    // find may not return the header.
                    const std::uint64_t key = *std::next(model.begin(), random() % model.size());
                    node_ptr header = tree.header();
                    const node_ptr found = algo::find(header, key, traits::comp_t());
                    ASSERT_FALSE(same_node(found, header));
                    algo::erase(header, found);
                    // Erasing through an iterator removes one element; erasing by key would remove
                    // all equals, while the tree loses a single node.
                    model.erase(model.find(key));
                }
                // Committing only now and then lets later steps work on a mix of committed pages
                // and pages already written since.
                if (step % 25 == 0) {
                    tm.commit();
                }
                std::vector<std::string> expected;
                for (std::uint64_t key : model) {
                    expected.push_back(std::to_string(key));
                }
                // Equal keys print the same label, so the comparison holds whichever of the equal
                // nodes was erased.
                ASSERT_EQ(tree.inOrder(), expected) << "step " << step;
                ASSERT_EQ(tree.check(), model.size()) << "step " << step;
            }
        }
    }

}
