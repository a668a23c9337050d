/*
 * Checks how nodes get into the tree. A search descends from the header and fills a place, meaning
 * a node and a side; link then hangs a new node there and updates the header, so the tree must not
 * change between the two calls. The equal search, the unique check and find's descent are each
 * tested for the place and depth they report, and replace_own for the single link it changes.
 * Results are read back as text shapes, node counts and the header's links, over integer,
 * key-value and string-keyed nodes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::TestTree;

        // Fixture shared by the node kinds; the aliases at its end pick one kind each, and their
        // tests use the algorithm and comparator types of that kind.
        template <typename KindT> struct LinkFixture : public ::testing::Test
        {
            using tree_type = TestTree<KindT>;
            using traits = typename tree_type::traits;
            using algo = typename tree_type::algo;
            using node_ptr = typename tree_type::node_ptr;
            using comp_t = typename traits::comp_t;

            // Declared before tree, whose initializer calls tm.memspace(): members are constructed
            // in this order and destroyed in reverse.
            testing::TestMemspace tm;
            tree_type tree{tm.memspace()};

            // The header's left link names the smallest node and its right link the greatest. Both
            // helpers read the header anew on each call, so they see the state after the latest
            // link.
            std::string leftmost() const { return tree.label(traits::get_left(tree.header())); }
            std::string rightmost() const { return tree.label(traits::get_right(tree.header())); }
            node_ptr root() const { return traits::get_parent(tree.header()); }
        };

        using U64Link = LinkFixture<testing::BIndexU64Kind>;
        using KeyValueLink = LinkFixture<testing::KeyValueKind>;
        using MapLink = LinkFixture<testing::MapU32Kind>;
    }

    TEST_F(U64Link, FirstNodeBecomesRootLeftmostAndRightmost)
    {
        algo::link_data data;
        // Starts at a value the search cannot give here, so the 0 expected below proves that depth
        // was written.
        std::uint64_t depth = 99;
        const node_ptr h = tree.header();
        // In an empty tree the descent meets no node: the place is the header itself, on the left,
        // at depth 0.
        algo::link_equal_upper_bound(h, 5u, comp_t(), data, &depth);
        EXPECT_TRUE(same_node(data.node, h));
        EXPECT_TRUE(data.link_left);
        EXPECT_EQ(depth, 0u);

        node_ptr header = tree.header();
        node_ptr z = tree.make(5);
        // With the header as parent, link has to set three header links at once: root, leftmost
        // and rightmost.
        algo::link(header, z, data.node, data.link_left);
        EXPECT_EQ(tree.shape(), "5");
        EXPECT_EQ(traits::get_parent(reloaded(z)).getAddress(), tree.headAddress());
        EXPECT_TRUE(traits::get_left(reloaded(z)).isNull());
        EXPECT_TRUE(traits::get_right(reloaded(z)).isNull());
        EXPECT_EQ(leftmost(), "5");
        EXPECT_EQ(rightmost(), "5");
    }

    TEST_F(U64Link, NewNodesGoAfterTheirEqualsAndMoveTheExtremes)
    {
        struct Case
        {
            std::vector<std::uint64_t> keys;
            // The depth each insert reports: the number of nodes passed on the way down to the new
            // place.
            std::vector<std::uint64_t> depths;
            const char *shape;
            const char *leftmost;
            const char *rightmost;
        };
        // In the last case the second 3 goes left at 5 and right at the equal 3, giving depth 2.
        // The 1 goes left at 5 and at 3, also depth 2, and becomes leftmost. The 9 goes right at
        // 5, 8 and 8, giving depth 3, and becomes rightmost.
        const Case cases[] = {
            {{5, 5}, {0, 1}, "5(,5)", "5", "5"},
            {{5, 3}, {0, 1}, "5(3,)", "3", "5"},
            {{5, 7, 6}, {0, 1, 2}, "5(,7(6,))", "5", "7"},
            // on the right of the leftmost node, which is not the rightmost: no header link moves
            {{5, 3, 4}, {0, 1, 2}, "5(3(,4),)", "3", "5"},
            {{5, 3, 8, 3, 8, 1, 9}, {0, 1, 1, 2, 2, 2, 3}, "5(3(1,3),8(,8(,9)))", "1", "9"},
        };
        for (const Case &c : cases) {
            TestTree<testing::BIndexU64Kind> tree(tm.memspace());
            std::vector<std::uint64_t> depths;
            for (std::uint64_t key : c.keys) {
                depths.push_back(tree.insert(key));
                // each link starts from committed pages, whose first write copies them
                tm.commit();
            }
            EXPECT_EQ(depths, c.depths) << c.shape;
            EXPECT_EQ(tree.shape(), c.shape);
            EXPECT_EQ(tree.check(), c.keys.size()) << c.shape;
            EXPECT_EQ(tree.label(traits::get_left(tree.header())), c.leftmost) << c.shape;
            EXPECT_EQ(tree.label(traits::get_right(tree.header())), c.rightmost) << c.shape;
        }
    }

    TEST_F(U64Link, LinkWritesOnlyTheParentTheHeaderAndTheNewNode)
    {
        tree.build("5(3,8(7,))");
        tm.commit();
        // Taken right after the commit, as the baseline that the search must leave unchanged.
        const std::uint64_t committed = tm.prefix().getDirtySize();
        algo::link_data data;
        // For 6 the descent goes right at 5, left at 8 and left at 7, so the place is the left
        // side of 7.
        algo::link_equal_upper_bound(tree.header(), 6u, comp_t(), data, nullptr);
        EXPECT_EQ(tm.prefix().getDirtySize(), committed) << "the search writes nothing";
        EXPECT_EQ(tree.label(data.node), "7");
        EXPECT_TRUE(data.link_left);

        // the new node's old links are overwritten
        node_ptr z = tree.make(6);
        // Both child links are made to name the header. Node 6 must still come out as a leaf,
        // which it would not if link left these values in place.
        traits::set_left(z, tree.header());
        traits::set_right(z, tree.header());
        node_ptr header = tree.header();
        algo::link(header, z, data.node, data.link_left);
        EXPECT_EQ(tree.shape(), "5(3,8(7(6,),))");
        EXPECT_EQ(tree.check(), 5u);
    }

    TEST_F(KeyValueLink, EqualKeysKeepTheirInsertionOrder)
    {
        const std::uint64_t values[] = {1, 2, 3, 4, 5, 6};
        tree.insert(5, 1);
        // The 6s and 7s are inserted in turn, so both runs of equals grow under the first 7 and
        // each new node must still land behind its own equals.
        for (std::uint64_t value : values) {
            tree.insert(7, value);
            tree.insert(6, value);
        }
        std::vector<std::string> sevens;
        for (const std::string &label : tree.inOrder()) {
            // rfind with position 0 can match only at the start, so this keeps the labels whose
            // key is 7; the part after the dot is the value.
            if (label.rfind("7.", 0) == 0) {
                sevens.push_back(label);
            }
        }
        EXPECT_EQ(sevens, (std::vector<std::string>{"7.1", "7.2", "7.3", "7.4", "7.5", "7.6"}));
        // One node with key 5, plus six each with keys 6 and 7.
        EXPECT_EQ(tree.check(), 13u);
    }

    // insert_equal_upper_bound searches and links in one call and returns the linked node. The
    // second 5 goes right at its equal, the root, and then left at 8: depth 2, as the left child
    // of 8.
    TEST_F(U64Link, InsertEqualUpperBoundLinksAfterTheEquals)
    {
        tree.build("5(3,8)");
        node_ptr header = tree.header();
        node_ptr z = tree.make(5);
        std::uint64_t depth = 0;
        const node_ptr linked = algo::insert_equal_upper_bound(header, z, comp_t(), &depth);
        EXPECT_TRUE(same_node(linked, z));
        EXPECT_EQ(depth, 2u);
        EXPECT_EQ(tree.shape(), "5(3,8(5,))");
        node_ptr high = tree.make(9);
        // A null depth pointer is accepted when the caller has no use for the depth. Key 9 is the
        // new greatest, so the header's right link must move from 8 to 9.
        algo::insert_equal_upper_bound(header, high, comp_t(), nullptr);
        EXPECT_EQ(tree.label(traits::get_right(tree.header())), "9");
        EXPECT_EQ(tree.check(), 5u);
    }

    TEST_F(U64Link, UniqueCheckReportsThePlaceOrTheEqualNode)
    {
        algo::insert_commit_data data;
        std::uint64_t depth = 99;
        // The pair holds the equal node, or null, and then a flag that is true when the key is
        // absent. Only an absent key gets a place in data.
        auto [none, absent] = algo::insert_unique_check(tree.header(), 5u, comp_t(), data, &depth);
        EXPECT_TRUE(none.isNull());
        EXPECT_TRUE(absent);
        EXPECT_TRUE(data.link_left);
        EXPECT_TRUE(same_node(data.node, tree.header()));
        EXPECT_EQ(depth, 0u);

        // The check above linked nothing, so the tree is still empty when this shape is built.
        tree.build("50(30(20,40),70(60(55,),80))");
        struct Case
        {
            std::uint64_t key;
            bool absent;
            const char *node;
            bool link_left;
            std::uint64_t depth;
        };
        // For 57 the descent passes 50, 70, 60 and 55, so the place is the right of 55 at depth 4.
        // For the present key 30 it passes 50, 30 and 40 before it ends, so depth 3 is reported
        // although 30 itself is the second node.
        const Case cases[] = {
            {10, true, "20", true, 3},
            {45, true, "40", false, 3},
            {57, true, "55", false, 4},
            {90, true, "80", false, 3},
            // present: the descent goes on below the equal node, to the smallest of its right
            {50, false, "50", false, 4},
            {30, false, "30", false, 3},
            {80, false, "80", false, 3},
        };
        for (const Case &c : cases) {
            algo::insert_commit_data place;
            // Preset to the opposite of the expected side: an absent key must flip it, and a
            // present key must leave it as it is.
            place.link_left = !c.link_left;
            std::uint64_t reported = 0;
            auto [found, key_absent] = algo::insert_unique_check(tree.header(), c.key, comp_t(), place, &reported);
            EXPECT_EQ(key_absent, c.absent) << c.key;
            EXPECT_EQ(reported, c.depth) << c.key;
            if (c.absent) {
                EXPECT_TRUE(found.isNull());
                EXPECT_EQ(tree.label(place.node), c.node) << c.key;
                EXPECT_EQ(place.link_left, c.link_left) << c.key;
            } else {
                EXPECT_EQ(tree.label(found), c.node) << c.key;
                EXPECT_TRUE(place.node.isNull()) << "left untouched";
                EXPECT_EQ(place.link_left, !c.link_left) << "left untouched";
            }
        }
    }

    // find's descent with a place: an absent key goes where link_equal_upper_bound puts it, at
    // the same depth; a present one is found (the first of its equals). Over u64 keys (two
    // comparisons a node) and string keys (one three-way comparison).
    template <typename FixtureT, typename KeyT>
    void expectFindPlaces(FixtureT &f, const std::vector<std::pair<KeyT, const char *>> &probes)
    {
        using algo = typename FixtureT::algo;
        // A null label marks a key that is expected to be absent.
        for (const auto &[key, found_label] : probes) {
            SCOPED_TRACE(::testing::Message() << key);
            typename algo::link_data place;
            std::uint64_t depth = 99;
            // The result is a found_node carrying an address, so a node_ptr has to be built from
            // it on the memspace before its label can be read.
            const typename algo::found_node found = algo::template find_descent<typename algo::found_node>(
                f.tree.header(), key, typename FixtureT::comp_t(), &place, &depth);
            typename algo::link_data expected;
            std::uint64_t expected_depth = 0;
            algo::link_equal_upper_bound(f.tree.header(), key, typename FixtureT::comp_t(), expected, &expected_depth);
            // For a present key only the node found is compared; place and depth are checked for
            // absent keys alone.
            if (found_label) {
                EXPECT_EQ(f.tree.label(typename FixtureT::node_ptr(f.tm.memspace(), found.m_address)), found_label);
                continue;
            }
            // An invalid address is how the descent says that the key is absent. Neither search
            // writes to the tree, so both places refer to the same state and can be compared
            // directly.
            EXPECT_FALSE(found.m_address.isValid());
            EXPECT_TRUE(same_node(place.node, expected.node));
            EXPECT_EQ(place.link_left, expected.link_left);
            EXPECT_EQ(depth, expected_depth);
        }
    }

    TEST_F(U64Link, FindDescentPlacesAnAbsentKeyAsTheEqualLinkDoes)
    {
        // The first probe runs on the empty tree, where both searches must agree on the header as
        // the place.
        expectFindPlaces<U64Link, std::uint64_t>(*this, {{5, nullptr}});
        tree.build("50(30(20,40),70(60(55,),80))");
        expectFindPlaces<U64Link, std::uint64_t>(
            *this, {{10, nullptr}, {45, nullptr}, {57, nullptr}, {90, nullptr}, {50, "50"}, {55, "55"}, {20, "20"}});
    }

    TEST_F(MapLink, FindDescentPlacesAnAbsentKeyAsTheEqualLinkDoes)
    {
        node_ptr header = tree.header();
        // labelled by their values; "c" twice
        std::uint32_t value = 0;
        // Each round searches for the place, makes the node and links it. Equal keys are allowed
        // by this search, so the second "c" becomes a node of its own behind the first.
        for (const char *key : {"m", "c", "x", "a", "c"}) {
            algo::link_data data;
            algo::link_equal_upper_bound(header, key, comp_t(), data, nullptr);
            // The value is raised before use, so labels start at 1: "m" is 1, the first "c" is 2
            // and the second "c" is 5.
            node_ptr z = testing::MapU32Kind::node(tm.memspace(), key, ++value);
            algo::link(header, z, data.node, data.link_left);
        }
        // "c" must give label 2, the earlier of its two nodes, while the absent "cc" belongs
        // behind both of them and before "m".
        const std::vector<std::pair<std::string, const char *>> probes = {
            {"", nullptr}, {"b", nullptr}, {"cc", nullptr}, {"zz", nullptr}, {"m", "1"}, {"a", "4"}, {"c", "2"}};
        expectFindPlaces<MapLink, std::string>(*this, probes);
    }

    TEST_F(MapLink, UniqueCheckWithStringKeys)
    {
        node_ptr header = tree.header();
        for (const char *key : {"m", "c", "x", "a"}) {
            algo::insert_commit_data data;
            // The unique check only reports the place; nothing enters the tree until link is
            // called with it, and only after absent has been confirmed.
            auto [found, absent] = algo::insert_unique_check(header, key, comp_t(), data, nullptr);
            ASSERT_TRUE(absent) << key;
            node_ptr z = testing::MapU32Kind::node(tm.memspace(), key, std::uint32_t(1));
            algo::link(header, z, data.node, data.link_left);
        }
        // One data object serves all four probes, since none of them is followed by a link. That
        // is also why the count is still 4 at the end.
        algo::insert_commit_data data;
        EXPECT_FALSE(algo::insert_unique_check(header, std::string("c"), comp_t(), data, nullptr).second);
        EXPECT_FALSE(algo::insert_unique_check(header, "x", comp_t(), data, nullptr).second);
        EXPECT_TRUE(algo::insert_unique_check(header, "cc", comp_t(), data, nullptr).second);
        // A null C string is accepted as a key and counts as absent, as it equals none of the
        // stored strings.
        const char *const null_key = nullptr;
        EXPECT_TRUE(algo::insert_unique_check(header, null_key, comp_t(), data, nullptr).second);
        EXPECT_EQ(tree.check(), 4u);
    }

    TEST_F(U64Link, ReplaceOwnRepointsTheOneLinkNamingTheNode)
    {
        struct Case
        {
            const char *shape;
            const char *own;
            const char *by; // "-": a null replacement
            const char *after;
        };
        // only the link naming own changes: not the header's leftmost or rightmost, not the
        // replacement's own links
        const Case cases[] = {
            {"5(3,8)", "5", "8", "8"},
            {"5(3,8)", "3", "-", "5(,8)"},
            {"5(3,8(7,9))", "8", "9", "5(3,9)"},
            {"5(3(2,4),8)", "3", "4", "5(4,8)"},
            {"5", "5", "-", ""},
        };
        for (const Case &c : cases) {
            TestTree<testing::BIndexU64Kind> tree(tm.memspace());
            const auto made = tree.build(c.shape);
            const node_ptr h = tree.header();
            // Saved to show that the extremes stay put even when they name the replaced node, as
            // in the case with the single node 5.
            const Address leftmost = traits::get_left(h).getAddress();
            const Address rightmost = traits::get_right(h).getAddress();
            node_ptr own;
            node_ptr by;
            // No node is labelled "-", so by keeps its default null in the cases that ask for a
            // null replacement.
            for (Address address : made) {
                if (tree.label(address) == c.own) {
                    own = tree.at(address);
                }
                if (tree.label(address) == c.by) {
                    by = tree.at(address);
                }
            }
            const Address own_parent = traits::get_parent(own).getAddress();
            tm.commit();
            node_ptr header = tree.header();
            algo::replace_own(own, by, header);
            // Only the shape is compared, without check(): replace_own is one step of a larger
            // change and can leave nodes unreachable and header links that name them.
            EXPECT_EQ(tree.shape(), c.after) << c.shape << " " << c.own;
            EXPECT_EQ(traits::get_left(tree.header()).getAddress(), leftmost) << c.shape;
            EXPECT_EQ(traits::get_right(tree.header()).getAddress(), rightmost) << c.shape;
            // The replaced node keeps its own parent link; the call changes the link that leads to
            // it, not the links it holds.
            EXPECT_EQ(traits::get_parent(reloaded(own)).getAddress(), own_parent) << c.shape;
        }
    }

}
