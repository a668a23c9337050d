// Every one of the 34 tree kinds, each with the operations its users call: a tree of three
// items inserted out of order, then each operation of the kind checked on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/tree_join_algorithms.hpp>
#include <support/TestMemspace.hpp>

#include "TreeKinds.hpp"

namespace hvk::v_sgtree_kinds_test
{

    namespace
    {
        using namespace testing::kinds;

        // Gives each kind a fresh tree in a memspace of its own. The items are identified by rank,
        // the number they were inserted with, so one test body can check kinds whose key types
        // differ.
        template <typename KindT> struct TreeKindsTest : public ::testing::Test
        {
            using tree_type = typename KindT::tree_type;
            using node_ptr = typename tree_type::node_ptr;
            using algo = typename tree_type::algorithms;

            testing::TestMemspace tm;
            // Must stay declared after tm: the tree is created in tm's memspace and has to be
            // destroyed before it.
            tree_type tree = KindT::create(tm.memspace());

            // Turns a node back into its item number. The header carries no item, so reaching it
            // is reported as a failure and answered with 0; EXPECT_FALSE does not stop the test,
            // hence the second check before the node is read.
            std::uint64_t rank(const node_ptr &node) const
            {
                EXPECT_FALSE(same_node(node, tree.header())) << "the end position";
                return same_node(node, tree.header()) ? 0 : KindT::rank(reloaded(node));
            }

            std::vector<std::uint64_t> forward() const
            {
                std::vector<std::uint64_t> ranks;
                for (auto it = tree.begin(); it != tree.end(); ++it) {
                    ranks.push_back(rank(*it));
                }
                return ranks;
            }
        };

        using Kinds = ::testing::Types<Kind01, Kind02, Kind03, Kind04, Kind05, Kind06, Kind07, Kind08, Kind09, Kind10,
                                       Kind11, Kind12, Kind13, Kind14, Kind15, Kind16, Kind17, Kind18, Kind19, Kind20,
                                       Kind21, Kind22, Kind23, Kind24, Kind25, Kind26, Kind27, Kind28, Kind29, Kind30,
                                       Kind31, Kind32, Kind33, Kind34>;
        TYPED_TEST_SUITE(TreeKindsTest, Kinds);

        // Tests one bit of a kind's operation mask at compile time. Used in if constexpr, it keeps
        // the branches of operations a kind lacks from being instantiated, so its tree need not
        // compile them.
        template <unsigned OPS> constexpr bool has(unsigned op) { return (OPS & op) != 0; }
    }

    // The order of the blocks matters. Those down to the copy leave the tree as it was built, with
    // items 1, 2 and 3; the unlinking block then removes item 2, and the destroying block frees
    // whatever nodes remain, so it has to come last.
    TYPED_TEST(TreeKindsTest, RunsTheOperationsOfItsKind)
    {
        using K = TypeParam;
        using tree_type = typename TestFixture::tree_type;
        using algo = typename TestFixture::algo;
        constexpr unsigned ops = K::ops;
        tree_type &tree = this->tree;
        [[maybe_unused]] Memspace &ms = this->tm.memspace();

        // The fixture has just created the tree, so the latest allocation is its head. This has to
        // be checked before the first insert allocates a node.
        EXPECT_EQ(this->tm.allocator().allocCalls().back().size, K::head_size);
        EXPECT_TRUE(tree.empty());
        // Item 2 becomes the root, 3 its right child and 1 its left, so the tree has nodes on both
        // sides for the searches and walks below.
        for (const std::uint64_t i : {2, 3, 1}) {
            K::insert(tree, i);
        }
        EXPECT_EQ(tree->getCount(), 3u);
        EXPECT_EQ(tree->getMaxCount(), 3u);
        EXPECT_FALSE(tree.empty());
        const typename TestFixture::node_ptr header = tree.header();
        const auto comp = tree.getComparator();

        if constexpr (has<ops>(S)) {
            EXPECT_EQ(this->forward(), (std::vector<std::uint64_t>{1, 2, 3}));
        }
        if constexpr (has<ops>(P)) {
            std::vector<std::uint64_t> ranks;
            // Starts at the end position and steps back before reading, so the header itself is
            // never read and the loop stops once the first item has been taken.
            for (auto it = tree.end(); it != tree.begin();) {
                ranks.push_back(this->rank(*--it));
            }
            EXPECT_EQ(ranks, (std::vector<std::uint64_t>{3, 2, 1}));
        }
        if constexpr (has<ops>(M)) {
            // The header's parent link is the root, and maximum takes the root of the subtree to
            // search, not the header.
            EXPECT_EQ(this->rank(algo::maximum(tree_type::node_traits::get_parent(header))), 3u);
        }
        if constexpr (has<ops>(L)) {
            EXPECT_EQ(this->rank(algo::lower_equal_bound(header, K::probe(2), comp)), 2u);
            // No item is at or below 0, and a search without a result returns the header, which is
            // the end position.
            EXPECT_TRUE(same_node(algo::lower_equal_bound(header, K::probe(0), comp), header));
        }
        if constexpr (has<ops>(Q)) {
            EXPECT_EQ(this->rank(algo::upper_equal_bound(header, K::probe(2), comp)), 2u);
        }
        if constexpr (has<ops>(F)) {
            // Kept in a named string so that the pointer from c_str() stays valid during the
            // search. Both forms of the key must find the same item.
            const std::string key = K::probe(2);
            EXPECT_EQ(this->rank(algo::find(header, key, comp)), 2u);
            EXPECT_EQ(this->rank(algo::find(header, key.c_str(), comp)), 2u);
            EXPECT_EQ(this->rank(algo::lower_bound(header, K::probe(0), comp)), 1u);
            EXPECT_TRUE(same_node(algo::find(header, K::probe(4), comp), header));
        }
        if constexpr (has<ops>(J)) {
            using join = intrusive::detail::tree_join_algorithms<typename tree_type::node_traits>;
            // Compares an item with a join key, which can be of another type than the key the tree
            // is ordered by.
            const typename K::join_comp cast;
            typename join::join_stack s;
            // The stack keeps the position between calls, so the second joinForward goes on from
            // item 1 to item 3 without a new start. Keys of a forward join are therefore passed in
            // rising order.
            join::beginJoinForward(header, s, K::joinKey(1), cast);
            ASSERT_TRUE(join::joinForward(s, K::joinKey(1), cast));
            EXPECT_EQ(this->rank(s.top()), 1u);
            ASSERT_TRUE(join::joinForward(s, K::joinKey(3), cast));
            EXPECT_EQ(this->rank(s.top()), 3u);
            // The stack still holds the path of the forward join and is emptied before a backward
            // join starts on it.
            s.clear();
            join::beginJoinBackward(header, s, K::joinKey(2), cast);
            ASSERT_TRUE(join::joinBackward(s, K::joinKey(2), cast));
            EXPECT_EQ(this->rank(s.top()), 2u);
            // Going backward, the join looks for an item at or below the key; nothing lies below
            // item 1, so key 0 ends it.
            EXPECT_FALSE(join::joinBackward(s, K::joinKey(0), cast));
            if constexpr (has<ops>(B)) {
                // Started without a key, the join begins at the upper end, and joinBound then
                // brings it down to item 2.
                join::beginJoinBackward(header, s);
                join::joinBound(s, K::joinKey(2), cast);
                EXPECT_EQ(this->rank(s.top()), 2u);
                // the look-up without moving, under the tree's own order
                typename join::join_stack peek;
                join::beginJoinBackward(header, peek, K::joinKey(3), comp);
                ASSERT_TRUE(join::joinBackward(peek, K::joinKey(3), comp));
                EXPECT_EQ(this->rank(peek.top()), 3u);
            }
        }
        if constexpr (has<ops>(C)) {
            // A second memspace, so that a node of the copy still pointing into the source would
            // show up in the check of its memspace.
            testing::TestMemspace target;
            const tree_type copy(target.memspace(), tree);
            std::vector<std::uint64_t> ranks;
            for (auto it = copy.begin(); it != copy.end(); ++it) {
                EXPECT_EQ((*it).getMemspacePtr(), &target.memspace());
                ranks.push_back(K::rank(*it));
            }
            EXPECT_EQ(ranks, (std::vector<std::uint64_t>{1, 2, 3}));
            EXPECT_EQ(copy->getCount(), 3u);
            EXPECT_EQ(copy->getMaxCount(), 3u);
        }
        if constexpr (has<ops>(D)) {
            typename TestFixture::node_ptr middle = algo::lower_bound(header, K::probe(2), comp);
            tree.unlink(middle);
            EXPECT_EQ(tree->getCount(), 2u);
            // 2 < H(3) = 3: the whole tree is rebuilt and the maximum follows the count
            EXPECT_EQ(tree->getMaxCount(), 2u);
            // unlink only takes the node out of the links; its record stays allocated until it is
            // freed here.
            ms.free(middle.getAddress());
            std::vector<std::uint64_t> ranks;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                ranks.push_back(this->rank(*it));
            }
            EXPECT_EQ(ranks, (std::vector<std::uint64_t>{1, 3}));
        }
        if constexpr (has<ops>(X)) {
            // The addresses are collected first because the tree can't be walked once its nodes
            // are freed. Depending on the kind there are three of them, or two after the unlink
            // above.
            std::vector<Address> nodes;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                nodes.push_back((*it).getAddress());
            }
            EXPECT_TRUE(tree.destroyHeadNode(tree.header()));
            for (const Address node : nodes) {
                EXPECT_FALSE(ms.isAddressValid(node, 0)) << "node " << node << " is freed";
            }
            EXPECT_TRUE(ms.isAddressValid(tree.getAddress(), 0)) << "the head stays";
        }
    }

    // Joined by address, a block item equals an address probe whatever its key; under the
    // tree's own order the probe stands for the item with key 0, so an item with a key above
    // 0 orders after it.
    TEST(TreeKindsJoinTest, BlockItemsJoinByAddressButPeekUnderTheirOwnOrder)
    {
        using K = testing::kinds::Kind17;
        using join = intrusive::detail::tree_join_algorithms<K::tree_type::node_traits>;
        testing::TestMemspace tm;
        K::tree_type tree(tm.memspace());
        const UniqueAddress address = UniqueAddress::fromValue(5 << 14);
        tree.insert_equal(testing::kinds::BlockItemT<std::uint64_t>{3, address});

        join::join_stack s;
        const K::join_comp cast;
        join::beginJoinForward(tree.header(), s, address, cast);
        EXPECT_TRUE(join::joinForward(s, address, cast));

        join::join_stack peek;
        join::beginJoinBackward(tree.header(), peek, address, tree.getComparator());
        // The only item has key 3 and the probe counts as key 0, so no item is at or below the
        // probe.
        EXPECT_FALSE(join::joinBackward(peek, address, tree.getComparator()));
    }

    // The SGB head keeps its u64 counts unaligned at 26 and 34; the in-place form of
    // insert_equal builds the node in bytes its caller allocated and mapped.
    TEST(TreeKindsSgbTest, InsertInPlaceBuildsTheNodeWhereItsCallerMappedIt)
    {
        using K = testing::kinds::Kind01;
        testing::TestMemspace tm;
        Memspace &ms = tm.memspace();
        K::tree_type tree = K::create(ms);
        // With item 2 as the root, the in-place node for item 1 has to be linked below an existing
        // node and become the new leftmost.
        K::insert(tree, 2);

        // The caller's own allocation comes before the count is taken, so the comparison after the
        // insert shows that insert_equal allocated nothing itself.
        const Address at = ms.alloc(K::node_size);
        MappedAddress mapped(at,
                             ms.getPrefix().mapRange(at, K::node_size, {AccessOptions::read, AccessOptions::write}));
        const std::size_t allocations = tm.allocator().allocCalls().size();
        // The mapping is moved in, so the new node takes it over and mapped must not be used
        // afterwards.
        const auto it = tree.insert_equal(testing::kinds::Items<K::item_type>::make(1), K::node_size,
                                          K::heap_comp_t(), std::move(mapped));
        EXPECT_EQ(tm.allocator().allocCalls().size(), allocations);
        EXPECT_EQ((*it).getAddress(), at);
        EXPECT_TRUE(same_node(*tree.begin(), *it));
        // An ordinary insert after the in-place one: both have to raise the same counts, which
        // gives the 3 read below.
        K::insert(tree, 3);

        const v_ptr<std::uint8_t> bytes(mptr(ms, tree.getAddress()));
        bytes.assureInitialized(static_cast<std::uint32_t>(K::node_size));
        std::uint16_t node_size;
        std::uint64_t count;
        std::uint64_t max_count;
        // Copied out with memcpy since a u64 can't be read directly at an offset that is no
        // multiple of 8. The u16 node size fills 24 and 25, the count 26 to 33 and the maximum 34
        // to 41.
        std::memcpy(&node_size, bytes.getData() + 24, sizeof(node_size));
        std::memcpy(&count, bytes.getData() + 26, sizeof(count));
        std::memcpy(&max_count, bytes.getData() + 34, sizeof(max_count));
        EXPECT_EQ(node_size, K::node_size);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(max_count, 3u);
    }

}
