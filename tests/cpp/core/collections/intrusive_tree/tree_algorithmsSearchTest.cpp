/*
 * Checks the read-only lookups of the tree: the bounds around a probe, exact find, subtree count
 * and in-order stepping. The same fixture is set up for three kinds of node: plain integers, key
 * and value pairs compared by key alone, and string keys with a value. A lookup starts from the
 * header and hands the header back when nothing fits, which the tests show as "end". Further tests
 * cover equal keys, the order of string bytes, the absence of writes during a search, and the
 * errors raised for a damaged key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <testing/ExpectError.hpp>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using testing::TestTree;

        // The kind of node fixes the tree, its algorithms and its comparison together, so one
        // fixture body serves all three aliases below.
        template <typename KindT> struct SearchFixture : public ::testing::Test
        {
            using tree_type = TestTree<KindT>;
            using traits = typename tree_type::traits;
            using algo = typename tree_type::algo;
            using node_ptr = typename tree_type::node_ptr;
            using comp_t = typename traits::comp_t;

            testing::TestMemspace tm;
            // Declared after tm because it is initialised from its memspace; members are built in
            // this order and destroyed in reverse.
            tree_type tree{tm.memspace()};

            // "end" for the header, else the node's label.
            std::string name(const node_ptr &found) const
            {
                // The header is the result for "nothing found" and holds no item, so it is
                // recognised before a label is asked for.
                return same_node(found, tree.header()) ? "end" : tree.label(found);
            }
        };

        using U64Search = SearchFixture<testing::BIndexU64Kind>;
        using KeyValueSearch = SearchFixture<testing::KeyValueKind>;
        using MapSearch = SearchFixture<testing::MapU32Kind>;
    }

    TEST_F(U64Search, BoundsAroundAndOnTheKeys)
    {
        tree.build("40(20(10,30),60(50,70))");
        struct Case
        {
            std::uint64_t probe;
            // Greatest key not above the probe, or "end" if all keys are above it.
            const char *lower_equal;
            // Smallest key not below the probe. The keys here are distinct, so it agrees with
            // lower; the two part ways only on a run of equal keys.
            const char *upper_equal;
            const char *lower;
            // The exact match alone: for 45 the neighbours are 40 and 50, yet this is "end".
            const char *found;
        };
        const Case cases[] = {
            {5, "end", "10", "10", "end"},  {75, "70", "end", "end", "end"}, {25, "20", "30", "30", "end"},
            {30, "30", "30", "30", "30"},   {40, "40", "40", "40", "40"},    {10, "10", "10", "10", "10"},
            {70, "70", "70", "70", "70"},   {45, "40", "50", "50", "end"},
        };
        const node_ptr h = tree.header();
        for (const Case &c : cases) {
            EXPECT_EQ(name(algo::lower_equal_bound(h, c.probe, comp_t())), c.lower_equal) << c.probe;
            EXPECT_EQ(name(algo::upper_equal_bound(h, c.probe, comp_t())), c.upper_equal) << c.probe;
            EXPECT_EQ(name(algo::lower_bound(h, c.probe, comp_t())), c.lower) << c.probe;
            EXPECT_EQ(name(algo::find(h, c.probe, comp_t())), c.found) << c.probe;
        }
        // a signed probe compares by its bit pattern: -1 is above every key
        EXPECT_EQ(name(algo::lower_equal_bound(h, std::int64_t(-1), comp_t())), "70");
    }

    TEST_F(U64Search, EmptyTreeGivesTheHeaderAndANullHeaderANullPointer)
    {
        const node_ptr h = tree.header();
        EXPECT_TRUE(same_node(algo::lower_equal_bound(h, 1u, comp_t()), h));
        EXPECT_TRUE(same_node(algo::upper_equal_bound(h, 1u, comp_t()), h));
        EXPECT_TRUE(same_node(algo::lower_bound(h, 1u, comp_t()), h));
        EXPECT_TRUE(same_node(algo::find(h, 1u, comp_t()), h));
        // With a null header the result is null as well, so comparing the result with the header
        // one passed in means "not found" in both situations.
        const node_ptr none;
        EXPECT_TRUE(same_node(algo::lower_equal_bound(none, 1u, comp_t()), none));
        EXPECT_TRUE(same_node(algo::upper_equal_bound(none, 1u, comp_t()), none));
        EXPECT_TRUE(same_node(algo::lower_bound(none, 1u, comp_t()), none));
        EXPECT_TRUE(same_node(algo::find(none, 1u, comp_t()), none));
    }

    TEST_F(U64Search, SearchesOnlyReadAndReturnMappedNodes)
    {
        tree.build("40(20(10,30),60(50,70))");
        tm.commit();
        // Taken after the commit, so that any node a search opened for writing would show as
        // growth of this list.
        const std::size_t modified = tm.memspace().getModifiedList().size();
        // 55 lies between 50 and 60, which makes the search go down to a leaf and return a node
        // other than the last one above the probe.
        const node_ptr found = algo::lower_equal_bound(tree.header(), 55u, comp_t());
        EXPECT_TRUE(found.isAttached());
        EXPECT_EQ(found->get_key(), 50u);
        EXPECT_TRUE(algo::find(tree.header(), 60u, comp_t()).isAttached());
        EXPECT_EQ(tm.memspace().getModifiedList().size(), modified);
        EXPECT_EQ(tm.prefix().getDirtySize(), 0u);
    }

    TEST_F(U64Search, CountWalksOnlyTheSubtree)
    {
        const auto made = tree.build("40(20(10,30(,35)),60(,70))");
        // Finds a node by its label among the addresses that build returned, and gives a null
        // pointer if there is none.
        const auto at = [&](const char *label) {
            for (Address address : made) {
                if (tree.label(address) == label) {
                    return tree.at(address);
                }
            }
            return node_ptr();
        };
        EXPECT_EQ(algo::count(node_ptr()), 0u);
        EXPECT_EQ(algo::count(at("10")), 1u);
        EXPECT_EQ(algo::count(at("60")), 2u);
        EXPECT_EQ(algo::count(at("30")), 2u);
        // 20 itself, 10, 30 and 35; the parent 40 and its other side are left out.
        EXPECT_EQ(algo::count(at("20")), 4u);
        tm.commit();
        // Counts mappings of the header's address only. Counting from the root visits the whole
        // tree, and a walk that climbed past the root would raise this number.
        const std::size_t head_maps = tm.prefix().mapCount(tree.headAddress());
        EXPECT_EQ(algo::count(at("40")), 7u);
        EXPECT_EQ(tm.prefix().mapCount(tree.headAddress()), head_maps) << "the header is not read";
    }

    // Items that compare by their key alone: several nodes may hold the key searched for, and
    // the b-index looks an item up in the block of the first of them.
    TEST_F(KeyValueSearch, LowerEqualBoundFindsTheFirstOfEqualKeys)
    {
        struct Case
        {
            const char *shape;
            const char *first;
            // Label expected for a probe of 9, just under the run of equal keys.
            const char *below;
        };
        // Meeting an equal node must not end the search. In the first shape a probe of 10 matches
        // the root 10.2, yet the first equal node lies to the left, past the smaller 7, as its
        // right child 10.1.
        const Case cases[] = {
            // what a rebuild of 5, 7, 10.1, 10.2, 20, 30 leaves: an equal node in the right
            // subtree of a smaller left child
            {"10.2(7(5,10.1),30(20,))", "10.1", "7"},
            {"10.3(5(,10.1(,10.2)),20)", "10.1", "5"},
            {"10.3(10.2(10.1,),)", "10.1", "end"},
            {"10.2(10.1(5,),20)", "10.1", "5"},
            {"10.1(5,10.2)", "10.1", "5"},
        };
        for (const Case &c : cases) {
            // Hides the fixture's tree of the same name, so each shape starts from an empty tree
            // with its own header.
            TestTree<testing::KeyValueKind> tree(tm.memspace());
            tree.build(c.shape);
            const node_ptr h = tree.header();
            // No node has the value 9, so this matches only because the comparison ignores values;
            // the bare key below must give the same node.
            EXPECT_EQ(tree.label(algo::lower_equal_bound(h, testing::KeyValue{10, 9}, comp_t())), c.first) << c.shape;
            EXPECT_EQ(tree.label(algo::lower_equal_bound(h, std::uint64_t(10), comp_t())), c.first) << c.shape;
            EXPECT_EQ(tree.label(algo::lower_bound(h, std::uint64_t(10), comp_t())), c.first) << c.shape;
            EXPECT_EQ(tree.label(algo::find(h, std::uint64_t(10), comp_t())), c.first) << c.shape;
            // past the run of equal keys, the greatest node below the probe as before
            const node_ptr below = algo::lower_equal_bound(h, std::uint64_t(9), comp_t());
            // name() is of no use here, since it compares with the header of the fixture's tree
            // and not of this local one.
            EXPECT_EQ(same_node(below, h) ? "end" : tree.label(below), c.below) << c.shape;
        }
    }

    TEST_F(KeyValueSearch, UpperEqualBoundFollowsEqualRightChildren)
    {
        // With the probe 10 the result is the last of the equal nodes, two steps down the right
        // side. With 6 there is no equal node, and the result is the first node above it, 10.1.
        tree.build("10.1(5,10.2(,10.3))");
        EXPECT_EQ(tree.label(algo::upper_equal_bound(tree.header(), std::uint64_t(10), comp_t())), "10.3");
        EXPECT_EQ(tree.label(algo::upper_equal_bound(tree.header(), std::uint64_t(6), comp_t())), "10.1");
    }

    namespace
    {
        // A map holding the given keys, inserted in order.
        template <typename TreeT> void putKeys(TreeT &tree, std::initializer_list<std::string> keys)
        {
            typename TreeT::node_ptr h = tree.header();
            std::uint32_t value = 0;
            for (const std::string &key : keys) {
                typename TreeT::algo::link_data data;
                // Looks up the place for the key and records it in data as a parent node and a
                // side. link uses that record afterwards, so the tree must not change in between.
                TreeT::algo::link_equal_upper_bound(h, key, typename TreeT::traits::comp_t(), data, nullptr);
                // Values count up from 1 and start again with each call.
                typename TreeT::node_ptr z = testing::MapU32Kind::node(tree.memspace(), key, ++value);
                TreeT::algo::link(h, z, data.node, data.link_left);
            }
        }
    }

    // Bytes have to be compared as unsigned: 0xE9 is 233 and sorts after 'b', which is 98, while
    // as a signed char it would be -23 and come before every letter.
    TEST_F(MapSearch, StringKeysInUnsignedByteOrder)
    {
        // The two-byte key needs an explicit length, or the string would end before its zero byte.
        // In the key with 0xE9 the escape stops at 't', which is not a hex digit, so that key has
        // three bytes.
        putKeys(tree, {"b", "abc", "ab", "Zeta", "alpha", "\xE9t\xE9", std::string("a\0", 2)});
        EXPECT_EQ(tree.check(), 7u);
        const node_ptr h = tree.header();
        const auto key_at = [&](const node_ptr &p) {
            if (same_node(p, h)) {
                return std::string("end");
            }
            // Built from pointer and size, as a key may contain a zero byte that a C string would
            // lose.
            return std::string(p->key().data(), p->key().size());
        };
        // a proper prefix sorts first; upper case before lower case; bytes from 0x80 last
        std::vector<std::string> in_order;
        // Steps from the smallest node upwards; the successor of the greatest node is the header,
        // which ends the loop.
        for (node_ptr p = algo::minimum(traits::get_parent(h)); !same_node(p, h); p = algo::next_node(p)) {
            in_order.push_back(key_at(p));
        }
        const std::vector<std::string> expected = {"Zeta", std::string("a\0", 2), "ab", "abc",
                                                   "alpha", "b", "\xE9t\xE9"};
        EXPECT_EQ(in_order, expected);
        EXPECT_EQ(key_at(algo::lower_bound(h, "abc", comp_t())), "abc");
        // "abd" is absent and lies above "abc"; the next key is "alpha", because 'l' is greater
        // than 'b' in the second byte.
        EXPECT_EQ(key_at(algo::lower_bound(h, "abd", comp_t())), "alpha");
        EXPECT_EQ(key_at(algo::lower_bound(h, "a", comp_t())), std::string("a\0", 2));
        EXPECT_EQ(key_at(algo::lower_bound(h, "c", comp_t())), "\xE9t\xE9");
        EXPECT_EQ(key_at(algo::find(h, "a", comp_t())), "end");
        EXPECT_EQ(key_at(algo::find(h, std::string("b"), comp_t())), "b");
        // "a" and a zero byte: above "a", below "ab"; as a C string it is just "a"
        EXPECT_EQ(key_at(algo::find(h, std::string("a\0", 2), comp_t())), std::string("a\0", 2));
        EXPECT_EQ(key_at(algo::find(h, "a\0", comp_t())), "end");
        // the empty key: absent, and a null C string is the same probe
        EXPECT_EQ(key_at(algo::find(h, "", comp_t())), "end");
        EXPECT_EQ(key_at(algo::find(h, static_cast<const char *>(nullptr), comp_t())), "end");
        // Once the empty key is stored, both the null C string and the empty string find it, and
        // key_at returns "" for it, which differs from "end".
        putKeys(tree, {""});
        EXPECT_EQ(key_at(algo::find(h, static_cast<const char *>(nullptr), comp_t())), "");
        EXPECT_EQ(key_at(algo::find(h, std::string(), comp_t())), "");
    }

    TEST_F(MapSearch, DamagedKeyLengthRaisesTheDecodeErrorInsteadOfReadingOn)
    {
        putKeys(tree, {"abc"});
        const node_ptr root = testing::TestTree<testing::MapU32Kind>::traits::get_parent(tree.header());
        // The tree has a single node, so the root is the one to damage. Its address is kept to
        // open a fresh handle on it for each case.
        const Address at = root.getAddress();
        tm.commit();
        struct Case
        {
            std::vector<std::uint8_t> length;
            // Selects the expected error: true for a length that cannot be decoded at all, false
            // for one that decodes but reaches past the node.
            bool bad_data;
        };
        // the node is 32 bytes: 24 of links, the key's length and 3 bytes, a u32 value
        const Case cases[] = {
            {{0x08}, false},                         // past the node's end
            {{0x81, 0x00}, false},                   // 128 bytes
            {{0x82, 0x81, 0x80, 0x80, 0x80}, true},  // longer than a u32 length may be
        };
        for (const Case &c : cases) {
            node_ptr w(tm.memspace(), at);
            // Overwrites the node from its length byte on, at offset 24. The cases grow from 1 to
            // 2 to 5 bytes, so each one fully covers what the previous one wrote; the longest also
            // reaches the first byte of the value.
            std::memcpy(reinterpret_cast<std::uint8_t *>(w.modify()) + 24, c.length.data(), c.length.size());
            const node_ptr h = tree.header();
            if (c.bad_data) {
                testing::expectError<InternalException>([&] { algo::find(h, "abc", comp_t()); }, "bad data");
            } else {
                testing::expectError<IOException>([&] { algo::find(h, "abc", comp_t()); },
                                                  "Data decoding error: corrupt data detected");
            }
        }
    }

}
