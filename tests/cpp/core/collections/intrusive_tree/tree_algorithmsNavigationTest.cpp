/*
 * Exercises moving around a tree: telling the header from a node, asking which side a node hangs
 * on, finding the extremes below a node and stepping forward and back. The header doubles as the
 * end position, so stepping on from the greatest node gives the header and stepping back from the
 * header gives the greatest node. Each test runs once for each of three node kinds, on trees built
 * from text shapes. The last two show that walking writes nothing and that a committed tree can be
 * read again after reopening.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::TestTree;

        // One behaviour for every node class: b-index, map and SGB nodes.
        template <typename KindT> struct NavigationTest : public ::testing::Test
        {
            using tree_type = TestTree<KindT>;
            using traits = typename tree_type::traits;
            using algo = typename tree_type::algo;
            using node_ptr = typename tree_type::node_ptr;

            testing::TestMemspace tm;
            tree_type tree{tm.memspace()};

            // The node of a label, found by walking the stored tree.
            node_ptr find(const std::string &label) const
            {
                const node_ptr h = tree.header();
                // Starts at the smallest node, named by the header's left link, and ends on
                // returning to the header. In an empty tree that link names the header itself, so
                // the loop does not run.
                for (node_ptr p = traits::get_left(h); !same_node(p, h); p = algo::next_node(p)) {
                    if (tree.label(p) == label) {
                        return reloaded(p);
                    }
                }
                // Records a failure without ending the test, so the caller carries on with a null
                // pointer.
                ADD_FAILURE() << "no node " << label;
                return node_ptr();
            }
        };

        using Kinds =
            ::testing::Types<testing::BIndexU64Kind, testing::MapU32Kind, testing::SgbKind>;
        TYPED_TEST_SUITE(NavigationTest, Kinds);

        // Chosen so that steps must both descend and climb: a single node, chains to either side,
        // a full tree, and inner children. In "5(1(,3(2,4)),9(7(6,8),))" the step from 4 climbs
        // past 3 and 1 to reach 5.
        const char *const c_shapes[] = {
            "1",
            "2(1,)",
            "1(,2)",
            "2(1,3)",
            "4(2(1,3),6(5,7))",
            "5(1(,3(2,4)),9(7(6,8),))",
            "1(,2(,3(,4)))",
            "4(3(2(1,),),)",
            "3(1(,2),5(4,))",
        };

        // Derives the expected order from the shape text alone, so a fault in the tree walk cannot
        // hide in the expectation.
        std::vector<std::string> sortedLabels(const std::string &shape)
        {
            std::vector<int> keys;
            for (std::size_t i = 0; i < shape.size();) {
                if (shape[i] >= '0' && shape[i] <= '9') {
                    std::size_t end = i;
                    // Takes in a whole run of digits, so a key of several digits stays one number:
                    // in "12(" i is 0 and end stops at 2.
                    while (end < shape.size() && shape[end] >= '0' && shape[end] <= '9') {
                        ++end;
                    }
                    keys.push_back(std::stoi(shape.substr(i, end - i)));
                    i = end;
                } else {
                    ++i;
                }
            }
            // Sorted as numbers; as text, "10" would come before "9".
            std::sort(keys.begin(), keys.end());
            std::vector<std::string> labels;
            for (int key : keys) {
                labels.push_back(std::to_string(key));
            }
            return labels;
        }
    }

    TYPED_TEST(NavigationTest, HeaderTestTellsTheHeaderFromEveryNode)
    {
        using algo = typename TestFixture::algo;
        using node_ptr = typename TestFixture::node_ptr;
        // A null pointer counts as a header, so callers get true for it and not only for a real
        // header.
        EXPECT_TRUE(algo::is_header(node_ptr()));
        EXPECT_TRUE(algo::is_header(this->tree.header())) << "empty tree";

        // The root and the header name each other as parent, so parent links alone cannot tell
        // them apart. In "1" all three header links name node 1, while node 1 has no children.
        for (const char *shape : {"1", "1(,2)", "2(1,3)", "4(2(1,3),6(5,7))", "1(,2(,3))"}) {
            TestTree<TypeParam> tree(this->tm.memspace());
            tree.build(shape);
            EXPECT_TRUE(algo::is_header(tree.header())) << shape;
            const node_ptr h = tree.header();
            for (node_ptr p = TestFixture::traits::get_left(h); !same_node(p, h); p = algo::next_node(p)) {
                EXPECT_FALSE(algo::is_header(reloaded(p))) << shape << " at " << tree.label(p);
            }
        }
    }

    // The root's parent is the header, whose left and right links name the extremes. The root
    // therefore counts as a left child when it is the smallest node and as a right child when it
    // is the greatest: both in "1", only left in "1(,2)", neither in "2(1,3)".
    TYPED_TEST(NavigationTest, ChildTestsOfTheRootAskTheHeaderLinks)
    {
        using algo = typename TestFixture::algo;
        struct Case
        {
            const char *shape;
            const char *node;
            bool left_child;
            bool right_child;
        };
        const Case cases[] = {
            {"1", "1", true, true},       {"2(1,3)", "2", false, false}, {"1(,2)", "1", true, false},
            {"2(1,)", "2", false, true},  {"2(1,3)", "1", true, false},  {"2(1,3)", "3", false, true},
            {"3(1(,2),)", "2", false, true},
        };
        for (const Case &c : cases) {
            TestTree<TypeParam> tree(this->tm.memspace());
            const auto made = tree.build(c.shape);
            Address at = 0;
            for (Address address : made) {
                if (tree.label(address) == c.node) {
                    at = address;
                }
            }
            EXPECT_EQ(algo::is_left_child(tree.at(at)), c.left_child) << c.shape << " at " << c.node;
            EXPECT_EQ(algo::is_right_child(tree.at(at)), c.right_child) << c.shape << " at " << c.node;
        }
    }

    TYPED_TEST(NavigationTest, ExtremesWalkDownOneSide)
    {
        using algo = typename TestFixture::algo;
        using node_ptr = typename TestFixture::node_ptr;
        this->tree.build("5(1(,3(2,4)),9(7(6,8),))");
        // A null start gives null back for both extremes.
        EXPECT_TRUE(algo::minimum(node_ptr()).isNull());
        EXPECT_TRUE(algo::maximum(node_ptr()).isNull());

        EXPECT_EQ(this->tree.label(algo::minimum(this->find("5"))), "1");
        EXPECT_EQ(this->tree.label(algo::maximum(this->find("5"))), "9");
        // The walk stays below the node it was given: under 3 the smallest is 2, although the tree
        // also holds 1.
        EXPECT_EQ(this->tree.label(algo::minimum(this->find("3"))), "2");
        EXPECT_EQ(this->tree.label(algo::maximum(this->find("7"))), "8");
        // a node without that child is its own extreme, and comes back mapped
        const node_ptr one = algo::minimum(this->find("1"));
        EXPECT_EQ(this->tree.label(one), "1");
        EXPECT_TRUE(one.isAttached());
        EXPECT_EQ(this->tree.label(algo::maximum(this->find("9"))), "9");
    }

    TYPED_TEST(NavigationTest, StepsVisitEveryNodeInOrderBothWays)
    {
        using traits = typename TestFixture::traits;
        using algo = typename TestFixture::algo;
        using node_ptr = typename TestFixture::node_ptr;
        for (const char *shape : c_shapes) {
            TestTree<TypeParam> tree(this->tm.memspace());
            tree.build(shape);
            const std::vector<std::string> expected = sortedLabels(shape);
            EXPECT_EQ(tree.inOrder(), expected) << shape;

            // back from the end position: the greatest node first, found from the root
            std::vector<std::string> backward;
            const node_ptr h = tree.header();
            const node_ptr first = traits::get_left(h);
            node_ptr p = algo::prev_node(h);
            // Ends on the first node without recording it, so that node is added after the loop
            // and no step back from it is needed. With the shape "1" the loop body never runs.
            for (; !same_node(p, first); p = algo::prev_node(p)) {
                backward.push_back(tree.label(p));
            }
            backward.push_back(tree.label(p));
            std::reverse(backward.begin(), backward.end());
            EXPECT_EQ(backward, expected) << shape;

            // past the greatest node, the end position, whether it is the root or deeper
            const node_ptr last = algo::maximum(traits::get_parent(h));
            EXPECT_TRUE(same_node(algo::next_node(last), h)) << shape;
        }
    }

    TYPED_TEST(NavigationTest, StepsOnAnEmptyTreeAndANullPointer)
    {
        using traits = typename TestFixture::traits;
        using algo = typename TestFixture::algo;
        using node_ptr = typename TestFixture::node_ptr;
        const node_ptr h = this->tree.header();
        EXPECT_TRUE(same_node(traits::get_left(h), h)) << "first position is the end";
        // With no node to go to, stepping back from the header stays on the header.
        EXPECT_TRUE(same_node(algo::prev_node(h), h));
        const node_ptr none;
        const node_ptr back = algo::prev_node(none);
        EXPECT_TRUE(back.isNull());
        // The null result carries no memspace either, just like the pointer passed in.
        EXPECT_EQ(back.getMemspacePtr(), nullptr);
    }

    TYPED_TEST(NavigationTest, NavigationOnlyReads)
    {
        using algo = typename TestFixture::algo;
        this->tree.build("4(2(1,3),6(5,7))");
        this->tm.commit();
        // Counted after the commit, so growth of the list can come only from the walks below.
        const std::size_t modified = this->tm.memspace().getModifiedList().size();
        const auto h = this->tree.header();
        EXPECT_EQ(this->tree.inOrder().size(), 7u);
        // Goes back from the greatest node and stops at the smallest; together with the inOrder()
        // call, both directions are covered before the counts are compared.
        for (auto p = algo::prev_node(h); !same_node(p, TestFixture::traits::get_left(h)); p = algo::prev_node(p)) {
            EXPECT_FALSE(algo::is_header(p));
        }
        EXPECT_EQ(this->tm.memspace().getModifiedList().size(), modified);
        EXPECT_EQ(this->tm.prefix().getDirtySize(), 0u);
    }

    TYPED_TEST(NavigationTest, TreeSurvivesCommitAndReopen)
    {
        const char *shape = "5(1(,3(2,4)),9(7(6,8),))";
        this->tree.build(shape);
        // The header's address is all that is kept, as the tree is found again through it.
        const Address head = this->tree.headAddress();
        this->tm.commit();
        const auto reopened = this->tm.reopen(AccessType::READ_ONLY);
        // This constructor takes an existing header address in the reopened, read-only memspace.
        // The memspace is declared first and so is destroyed after the tree that uses it.
        TestTree<TypeParam> tree(reopened->memspace(), head);
        EXPECT_EQ(tree.shape(), shape);
        EXPECT_EQ(tree.inOrder(), sortedLabels(shape));
        EXPECT_EQ(tree.check(), 9u);
    }

}
