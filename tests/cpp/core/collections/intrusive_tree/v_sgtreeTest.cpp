/*
 * Tests a scapegoat tree whose nodes and head live in a memspace: inserts, unlinks, searches,
 * copies, destruction, and reopening after a commit. The head is both the end position and the
 * holder of the root, leftmost and rightmost links and of two counts, the nodes present and the
 * maximum that sets the height limit H. Trees are changed through one handle and often checked
 * through another made from the head's address, so that the stored state is tested and not just
 * what a handle remembers. A final random run compares the tree with a std::multiset after each
 * step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/v_sgtree.hpp>
#include <support/TestMemspace.hpp>

#include "TreeKinds.hpp"
#include "TreeTestSupport.hpp"

namespace hvk::v_sgtree_test
{

    namespace
    {
        using testing::kinds::data_block;

        // b-index nodes of u64 keys whose payloads may own a data block
        struct U64Kind
        {
            using node = testing::kinds::Kind12::node;
            using tree_type = v_sgtree<node>;
            using head_type = tree_type::head_type;

            // Makes a node for a given key, and label writes that key in decimal, which is how the
            // expected shapes below spell their nodes.
            static node create(Memspace &ms, const testing::ShapeKey &key) { return node(ms, key.m_key); }
            static std::string label(const tree_type::node_ptr &p) { return std::to_string(p->get_key()); }
        };
        using tree_type = U64Kind::tree_type;
        using node_ptr = tree_type::node_ptr;
        using algo = tree_type::algorithms;
        using test_tree = testing::TestTree<U64Kind>;

        // key-value items ordered by the key alone
        using kv_tree = testing::kinds::Kind22::tree_type;
        using kv_item = testing::kinds::Kind22::item_type;
        // map nodes of u32 values with C-string keys
        using map_tree = testing::kinds::Kind33::tree_type;

        // The 40 bytes are 24 of links, two u32 counts at 24 and 28, and eight more from 32. The
        // sizes are part of the stored format, so a change here would make existing trees
        // unreadable.
        static_assert(sizeof(tree_type::head_type) == 40);
        static_assert(sizeof(map_tree::head_type) == 33);
        // the comparator and the height limit take no room in the handle
        static_assert(sizeof(tree_type) == sizeof(v_object<tree_type::head_type>));

        // Lists the keys in tree order. joinKeyOf reduces each key to a number, so the same helper
        // serves plain u64 keys and key-value items.
        template <typename TreeT> std::vector<std::uint64_t> keysOf(const TreeT &tree)
        {
            std::vector<std::uint64_t> keys;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                keys.push_back(testing::kinds::joinKeyOf(it->get_key()));
            }
            return keys;
        }

        // The head's bytes as stored, read through a new handle.
        std::vector<std::uint8_t> headBytes(Memspace &ms, Address head, std::size_t size)
        {
            // The bytes have to be mapped before getData() can be read. The result is a copy, so a
            // caller can hold it and compare it with the head after later changes.
            const v_ptr<std::uint8_t> bytes(mptr(ms, head));
            bytes.assureInitialized(static_cast<std::uint32_t>(size));
            return std::vector<std::uint8_t>(bytes.getData(), bytes.getData() + size);
        }

        // Reads a number in the machine's byte order; memcpy keeps it independent of the alignment
        // of the offset.
        std::uint64_t u64At(const std::vector<std::uint8_t> &bytes, std::size_t offset)
        {
            std::uint64_t value;
            std::memcpy(&value, bytes.data() + offset, sizeof(value));
            return value;
        }

        std::uint32_t u32At(const std::vector<std::uint8_t> &bytes, std::size_t offset)
        {
            std::uint32_t value;
            std::memcpy(&value, bytes.data() + offset, sizeof(value));
            return value;
        }

        struct VSgTreeTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            // Refers into tm and so must be declared after it.
            Memspace &ms = tm.memspace();
        };
    }

    // In an empty tree the leftmost and rightmost links lead back to the head. That makes begin()
    // equal to end() without a special case for a missing root.
    TEST_F(VSgTreeTest, ANewU64IndexTreeHasAFortyByteHeadPointingAtItself)
    {
        const tree_type tree(ms);
        EXPECT_EQ(tm.allocator().allocCalls().back().size, 40u);
        const Address head = tree.getAddress();
        const std::vector<std::uint8_t> bytes = headBytes(ms, head, 40);
        EXPECT_EQ(u64At(bytes, 0), 0u) << "no root";
        EXPECT_EQ(u64At(bytes, 8), head) << "leftmost";
        EXPECT_EQ(u64At(bytes, 16), head) << "rightmost";
        EXPECT_EQ(u32At(bytes, 24), 0u) << "count";
        EXPECT_EQ(u32At(bytes, 28), 0u) << "maximum";
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()), std::vector<std::uint8_t>(8, 0));
        EXPECT_TRUE(tree.begin() == tree.end());
        EXPECT_TRUE(tree.empty());
    }

    // Each key goes to the far right, the worst case for an unbalanced tree. A shape reads as
    // key(left,right) with an empty place for a missing child, so 1(,2) is a root 1 with only a
    // right child 2.
    TEST_F(VSgTreeTest, AscendingInsertsRebuildTheScapegoatsSubtree)
    {
        tree_type tree(ms);
        const test_tree view(ms, tree.getAddress());
        const char *const shapes[] = {
            "1",
            "1(,2)",
            "1(,2(,3))",
            "1(,2(,3(,4)))",
            // the count before the insertion is 4: H(4) = 4 allows depth 4
            "1(,2(,3(,4(,5))))",
            // depth 5 > H(5) = 4: the node with key 2 is the scapegoat; the root stays
            "1(,5(3(2,4),6))",
            "1(,5(3(2,4),6(,7)))",
        };
        // Runs once for each shape; shapes[key - 1] is the tree after the keys 1 to key are in.
        for (std::uint64_t key = 1; key <= std::size(shapes); ++key) {
            const auto it = tree.insert_equal(key);
            EXPECT_EQ((*it)->get_key(), key);
            EXPECT_EQ(view.shape(), shapes[key - 1]);
            EXPECT_EQ(view.check(), key);
            EXPECT_EQ(tree->getCount(), key);
            EXPECT_EQ(tree->getMaxCount(), key);
        }
    }

    // The value of an item takes no part in the order. It numbers the items with key 5 as they are
    // inserted, with other keys in between, so reading 1, 2, 3, 4 in tree order shows that a new
    // item goes behind its equals.
    TEST_F(VSgTreeTest, EqualKeysFollowTheirEqualsInInsertionOrder)
    {
        kv_tree tree(ms);
        const std::pair<std::uint64_t, std::uint64_t> items[] = {{5, 1}, {3, 0}, {5, 2}, {9, 0},
                                                                 {5, 3}, {1, 0}, {5, 4}};
        for (const auto &[key, value] : items) {
            tree.insert_equal(kv_item{key, Address(value)});
        }
        std::vector<std::uint64_t> values;
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it->get_key().key() == 5) {
                values.push_back(it->get_key().m_value);
            }
        }
        EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(keysOf(tree), (std::vector<std::uint64_t>{1, 3, 5, 5, 5, 5, 9}));
    }

    // Counts allocations and records mappings to show that a rejected insert leaves the storage
    // alone. A write mapping would be enough to make a page part of the next commit.
    TEST_F(VSgTreeTest, InsertUniqueOfAPresentKeyReturnsItsNodeAndWritesNothing)
    {
        map_tree tree(ms);
        const char *const keys[] = {"b", "a", "c"};
        for (std::uint32_t i = 0; i < 3; ++i) {
            // The values follow the order of insertion, so "b" holds 0, "a" holds 1 and "c" holds
            // 2.
            const auto [it, inserted] = tree.insert_unique(keys[i], i);
            EXPECT_TRUE(inserted);
            EXPECT_EQ((*it)->value().value(), i);
        }
        // Taken before the commit, since the tree is opened again from this address alone.
        const Address head = tree.getAddress();
        tree.commit();
        tm.commit();

        // A new handle after the commit, so no write mapping left from building the tree can hide
        // one that the next insert would make.
        map_tree reopened(mptr(ms, head));
        const std::size_t allocations = tm.allocator().allocCalls().size();
        // Cleared last, so the recorded calls are those of the insert below and of the reads that
        // follow it.
        tm.prefix().clearCalls();
        const auto [it, inserted] = reopened.insert_unique("a", 7u);
        EXPECT_FALSE(inserted);
        // The node keeps the 1 it was inserted with; the 7 passed in is dropped.
        EXPECT_EQ((*it)->value().value(), 1u);
        EXPECT_EQ(tm.allocator().allocCalls().size(), allocations);
        for (const auto &call : tm.prefix().mapCalls()) {
            EXPECT_FALSE(call.options[AccessOptions::write]) << "write mapping of " << call.address;
        }
        EXPECT_EQ(reopened->getCount(), 3u);
        EXPECT_EQ(reopened->getMaxCount(), 3u);
    }

    // Removes 95 of 100 nodes one at a time and checks after each that the maximum changes just
    // when a rebuild is due. Between rebuilds the maximum stays above the count, and the tree may
    // be higher than its count alone would allow.
    TEST_F(VSgTreeTest, UnlinkRebuildsOnceFewerNodesRemainThanTheHeightLimitOfTheMaximum)
    {
        tree_type tree(ms);
        const test_tree view(ms, tree.getAddress());
        // The fixed seed gives the same order in each run. The shuffled list serves twice, as the
        // order of insertion and, read from its end, as the order of removal.
        std::mt19937_64 rng(5);
        std::vector<std::uint64_t> keys;
        for (std::uint64_t key = 0; key < 100; ++key) {
            keys.push_back(key);
        }
        std::shuffle(keys.begin(), keys.end(), rng);
        for (const std::uint64_t key : keys) {
            tree.insert_equal(key);
        }
        ASSERT_EQ(tree->getMaxCount(), 100u);

        // max 100: H = 13; max 12: H = 7; max 6: H = 5
        const auto max_after = [](std::uint32_t count) -> std::uint32_t {
            return count >= 13 ? 100 : count >= 7 ? 12 : count >= 5 ? 6 : 0;
        };
        for (std::uint32_t left = 99; left >= 5; --left) {
            // The keys are distinct and keys[left] is still in the tree, so the lower bound is
            // that very node.
            node_ptr victim = algo::lower_bound(tree.header(), keys[left], tree.getComparator());
            tree.unlink(victim);
            // The record outlives unlink and is freed separately, after nothing in the tree points
            // to it.
            ms.free(victim.getAddress());
            ASSERT_EQ(tree->getCount(), left);
            ASSERT_EQ(tree->getMaxCount(), max_after(left)) << left << " nodes left";
            ASSERT_EQ(view.check(), left);
            if (left == 12) {
                // Height counts levels: three full levels hold 7 nodes and four hold up to 15, so
                // 12 nodes need 4.
                EXPECT_EQ(view.height(), 4u) << "the whole tree rebuilt complete";
            }
            if (left == 20) {
                // an insertion below the maximum leaves it
                tree.insert_equal(std::uint64_t(1000));
                EXPECT_EQ(tree->getMaxCount(), 100u);
                // 1000 is above the keys 0 to 99, so the search can only end at the new node.
                // Unlinking it brings the count back to 20, which the next round relies on; 20 is
                // not below H = 13, so nothing is rebuilt.
                node_ptr added = algo::lower_bound(tree.header(), std::uint64_t(1000), tree.getComparator());
                tree.unlink(added);
            }
        }
    }

    // The head returns to the links of a new tree, with no root and both ends pointing at itself.
    // Only the maximum at offset 28 still tells it from a new one.
    TEST_F(VSgTreeTest, UnlinkOfTheLastNodeEmptiesTheTreeAndKeepsTheMaximum)
    {
        tree_type tree(ms);
        tree.insert_equal(std::uint64_t(4));
        node_ptr victim = algo::find(tree.header(), std::uint64_t(4), tree.getComparator());
        tree.unlink(victim);
        const std::vector<std::uint8_t> bytes = headBytes(ms, tree.getAddress(), 40);
        EXPECT_EQ(u64At(bytes, 0), 0u);
        EXPECT_EQ(u64At(bytes, 8), tree.getAddress());
        EXPECT_EQ(u64At(bytes, 16), tree.getAddress());
        EXPECT_EQ(u32At(bytes, 24), 0u);
        EXPECT_EQ(u32At(bytes, 28), 1u);
        EXPECT_TRUE(tree.empty());
    }

    // Keys compare byte by byte and a prefix comes before the longer key, which gives the order
    // ab, abc, b.
    TEST_F(VSgTreeTest, MapSearchesFollowTheStringOrder)
    {
        map_tree tree(ms);
        for (const char *key : {"b", "abc", "ab"}) {
            tree.insert_unique(key, std::uint32_t(std::strlen(key)));
        }
        const auto comp = tree.getComparator();
        // A search without a result returns the header, which has no key to read, so it is shown
        // as "end".
        const auto keyOf = [&](const map_tree::node_ptr &node) {
            return same_node(node, tree.header()) ? std::string("end")
                                                  : std::string(node->key().data(), node->key().size());
        };
        struct Case
        {
            const char *probe;
            const char *lower_bound;
            const char *find;
        };
        // The probe "abd" falls between abc and b, so its lower bound is b while find has no
        // match. The empty string lies below all keys and "c" above them, where even the lower
        // bound is the end.
        const Case cases[] = {
            {"abd", "b", "end"}, {"abc", "abc", "abc"}, {"a", "ab", "end"}, {"ab", "ab", "ab"},
            {"", "ab", "end"},   {"c", "end", "end"},   {"b", "b", "b"},
        };
        for (const Case &c : cases) {
            // The same probe goes through the algorithms and through the tree's own find, as a C
            // string and as a std::string, because each combination is a separate overload or
            // conversion that must keep to one order.
            EXPECT_EQ(keyOf(map_tree::algorithms::lower_bound(tree.header(), c.probe, comp)), c.lower_bound) << c.probe;
            EXPECT_EQ(keyOf(map_tree::algorithms::find(tree.header(), c.probe, comp)), c.find) << c.probe;
            EXPECT_EQ(keyOf(map_tree::algorithms::find(tree.header(), std::string(c.probe), comp)), c.find) << c.probe;
            EXPECT_EQ(keyOf(*tree.find(c.probe)), c.find) << c.probe;
            EXPECT_EQ(keyOf(*tree.find(std::string(c.probe))), c.find) << c.probe;
        }
    }

    TEST_F(VSgTreeTest, DestroyHeadNodeFreesEveryNodeAndItsBlockButNotTheHead)
    {
        tree_type tree(ms);
        // An empty tree has nothing to free, which is reported as false.
        EXPECT_FALSE(tree.destroyHeadNode(tree.header()));

        std::vector<Address> records;
        for (std::uint64_t key = 0; key < 20; ++key) {
            // 7 and 20 have no common factor, so key * 7 % 20 takes each value from 0 to 19 once,
            // in mixed order: 0, 7, 14, 1, and so on.
            auto it = tree.insert_equal(key * 7 % 20);
            // Every third node owns a data block through the address in its payload. The block's
            // handle ends with this scope but the record stays, and freeing the node has to free
            // it too.
            if (key % 3 == 0) {
                const data_block block(ms, key);
                (*it).modify()->m_data.m_block = block.getAddress();
                records.push_back(block.getAddress());
            }
            records.push_back((*it).getAddress());
        }
        // The head must come out byte for byte the same. It therefore still holds links to the
        // freed nodes and the old counts, and the tree must not be walked after this.
        const std::vector<std::uint8_t> before = headBytes(ms, tree.getAddress(), 40);
        EXPECT_TRUE(tree.destroyHeadNode(tree.header()));
        for (const Address record : records) {
            EXPECT_FALSE(ms.isAddressValid(record, 0)) << record;
        }
        EXPECT_EQ(headBytes(ms, tree.getAddress(), 40), before);
    }

    TEST_F(VSgTreeTest, ACopyHoldsTheNodesInOrderWithTheirBlocksInTheTargetMemspace)
    {
        testing::TestMemspace target;
        // The copy of an empty tree has to end up with links to its own head, not to the head of
        // the source.
        const kv_tree empty(ms);
        const kv_tree empty_copy(target.memspace(), empty);
        EXPECT_TRUE(empty_copy.empty());
        EXPECT_EQ(empty_copy->getCount(), 0u);
        EXPECT_EQ(empty_copy->getMaxCount(), 0u);

        kv_tree source(ms);
        for (std::uint64_t i = 0; i < 30; ++i) {
            // Keys run 0 to 3 and repeat, so each has seven or eight equals, while the value i
            // tells them apart. Item 25, for example, has key 1 and a block holding 2500.
            auto it = source.insert_equal(kv_item{i % 4, Address(i)});
            if (i % 5 == 0) {
                (*it).modify()->m_data.m_block = data_block(ms, i * 100).getAddress();
            }
        }
        const kv_tree copy(target.memspace(), source);
        EXPECT_EQ(copy->getCount(), 30u);
        EXPECT_EQ(copy->getMaxCount(), 30u);
        // Walks the source in step with the copy, so that each pair of items is compared at the
        // same place in the order.
        auto from = source.begin();
        for (auto it = copy.begin(); it != copy.end(); ++it, ++from) {
            // Stops the test if the copy is longer than the source, before the source's end is
            // read as an item.
            ASSERT_FALSE(from == source.end());
            EXPECT_EQ((*it).getMemspacePtr(), &target.memspace());
            const kv_item item = it->get_key();
            EXPECT_EQ(item.key(), from->get_key().key());
            EXPECT_EQ(item.m_value, from->get_key().m_value) << "equals keep their order";
            const std::uint64_t block = it->m_data.m_block;
            EXPECT_EQ(block != 0, item.m_value % 5 == 0);
            if (block != 0) {
                // The stored address is opened in the target memspace, so the block itself must
                // have been copied and the node's payload changed to the new address.
                EXPECT_EQ(data_block(mptr(target.memspace(), Address(block)))->value(), item.m_value * 100);
            }
        }
        // Together with the check inside the loop this shows that the copy is not shorter than the
        // source either.
        EXPECT_TRUE(from == source.end());
        const test_tree view(target.memspace(), copy.getAddress());
        // H limits the depth counted from 0 at the root, while height() counts levels, hence the +
        // 1.
        EXPECT_LE(view.height(), intrusive::detail::h_alpha_sqrt2_t()(30) + 1);
    }

    // A handle that mapped its head for reading in a commit cycle goes on seeing the head as
    // its own writes and the algorithms' writes leave it, though they copy the head's page.
    TEST_F(VSgTreeTest, AHandleSeesTheHeadAsItsOperationsLeaveIt)
    {
        Address head;
        {
            tree_type tree(ms);
            head = tree.getAddress();
            tree.insert_equal(std::uint64_t(50));
            tree.commit();
        }
        tm.commit();
        tree_type tree(mptr(ms, head));
        // Reading the first node maps the head for reading. The insert that follows writes the
        // head, and this same handle must then find the new first node 10 instead of the old 50.
        EXPECT_EQ((*tree.begin())->get_key(), 50u);
        tree.insert_equal(std::uint64_t(10));
        EXPECT_EQ((*tree.begin())->get_key(), 10u);
        EXPECT_EQ(tree->getCount(), 2u);
        tree.commit();
        tm.commit();

        map_tree map(ms);
        map.insert_unique("m", 1u);
        map.commit();
        tm.commit();
        // The map handle lives on across the commit, unlike the tree above which was reopened.
        // This read maps its head again in the new cycle before the insert changes it.
        EXPECT_FALSE(map.empty());
        map.insert_unique("a", 2u);
        EXPECT_EQ((*map.begin())->value().value(), 2u);
        // Key 10 is the first node. Unlinking it changes the leftmost link and the count, both of
        // which the handle has already read in this cycle.
        node_ptr first = *tree.begin();
        tree.unlink(first);
        EXPECT_EQ((*tree.begin())->get_key(), 50u);
        EXPECT_EQ(tree->getCount(), 1u);
    }

    // The position an insert returns is the new node's written handle, listed once in the
    // memspace until it goes (a commit unlists it through the list's pointer to it); the end
    // maps the head on its own and sees it as the writes left it.
    TEST_F(VSgTreeTest, PositionsOwnTheirHandles)
    {
        tree_type tree(ms);
        tree.insert_equal(std::uint64_t(1));
        const ModifiedList &listed = ms.getModifiedHandles();
        // Taken after the first insert, so handles already listed for the tree do not count and
        // the next insert has to add exactly one.
        const std::size_t before = listed.handles().size();
        {
            const auto it = tree.insert_equal(std::uint64_t(2));
            EXPECT_TRUE((*it).isListed());
            EXPECT_EQ(listed.handles().size(), before + 1);
            auto end = tree.end();
            EXPECT_EQ((*end).use_count(), 0);
            // Stepping back from the end leads to the node with the highest key, which is the one
            // just inserted.
            --end;
            EXPECT_TRUE(end == it);
            EXPECT_EQ((*end)->get_key(), 2u);
            // Committed while the position is still alive, so the handle must be taken off the
            // list here and its later destruction must not touch the list again.
            tm.commit();
            EXPECT_FALSE((*it).isListed());
        }
        EXPECT_TRUE(listed.handles().empty());
    }

    // The searches take the tree's own handle as the header and answer as with header():
    // hits, misses below, between and above the keys, and an empty tree (the end).
    TEST_F(VSgTreeTest, SearchesFromTheTreesOwnHandleAnswerAsFromItsHeader)
    {
        tree_type tree(ms);
        const auto comp = tree.getComparator();
        // Asks both forms for the same key and compares the nodes, not just the keys, so that
        // equals can't hide a difference. It holds the tree by reference and sees keys inserted
        // after its definition.
        const auto same = [&](std::uint64_t key) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(same_node(algo::find(tree, key, comp), algo::find(tree.header(), key, comp)));
            EXPECT_TRUE(same_node(algo::lower_bound(tree, key, comp), algo::lower_bound(tree.header(), key, comp)));
        };
        // The tree is still empty here, so both forms have to return the end.
        same(5);
        EXPECT_TRUE(same_node(algo::find(tree, std::uint64_t(5), comp), *tree.end()));
        // 30 is inserted twice, so the two forms must also agree on which of the equals they
        // return.
        for (const std::uint64_t key : {40, 10, 30, 20, 50, 30}) {
            tree.insert_equal(key);
        }
        // Steps of 5 hit each key from 10 to 50 and each gap between them, with 0 and 5 below the
        // keys and 55 and 60 above.
        for (std::uint64_t key = 0; key <= 60; key += 5) {
            same(key);
        }
        EXPECT_EQ(algo::find(tree, std::uint64_t(30), comp)->get_key(), 30u);
    }

    // A handle made without a memspace has no head to map, so begin() and find() must answer
    // without reading one.
    TEST_F(VSgTreeTest, BeginOfANullHandleIsANullPosition)
    {
        const tree_type tree;
        const auto it = tree.begin();
        EXPECT_TRUE((*it).isNull());
        EXPECT_EQ((*it).getMemspacePtr(), nullptr);
        EXPECT_TRUE(tree.find(std::uint64_t(1)) == tree.end());
    }

    // Committed, every handle dropped, reopened from the head's address as after a restart.
    TEST_F(VSgTreeTest, ATreeSurvivesCommitAndReopen)
    {
        // The only thing carried over to the reopened memspace; the handles themselves end with
        // the blocks below.
        Address head;
        {
            tree_type tree(ms);
            head = tree.getAddress();
            for (std::uint64_t key = 0; key < 50; ++key) {
                // 37 and 50 have no common factor, so this inserts each key from 0 to 49 once, out
                // of order.
                auto it = tree.insert_equal(key * 37 % 50);
                // This node's key is 10 * 37 % 50 = 20, and the same expression finds it again
                // after the reopen.
                if (key == 10) {
                    (*it).modify()->m_data.m_block = data_block(ms, std::uint64_t(123)).getAddress();
                }
            }
            tree.commit();
        }
        ASSERT_TRUE(tm.commit());

        std::vector<std::uint64_t> expected;
        for (std::uint64_t key = 0; key < 50; ++key) {
            expected.push_back(key);
        }
        auto space = tm.reopen(AccessType::READ_WRITE);
        {
            // The handles are confined to this block so that they are gone before the space is
            // committed and reopened.
            tree_type tree(mptr(space->memspace(), head));
            EXPECT_EQ(keysOf(tree), expected);
            EXPECT_EQ(tree->getCount(), 50u);
            EXPECT_EQ(tree->getMaxCount(), 50u);
            const node_ptr with_block = algo::find(tree.header(), std::uint64_t(10 * 37 % 50), tree.getComparator());
            EXPECT_EQ(data_block(mptr(space->memspace(), Address(with_block->m_data.m_block)))->value(), 123u);
            // and it goes on changing
            for (std::uint64_t key = 0; key < 50; key += 2) {
                // Removes the 25 even keys. The maximum is 50 and the 25 odd keys stay; with 77
                // added below, that makes the count of 26 checked at the end.
                node_ptr victim = algo::find(tree.header(), key, tree.getComparator());
                tree.unlink(victim);
            }
            tree.insert_equal(std::uint64_t(77));
            tree.commit();
        }
        ASSERT_TRUE(space->commit());

        // Opened for reading only, so the walk, the counts and the structure check must all work
        // without a write.
        const auto reader = space->reopen(AccessType::READ_ONLY);
        const tree_type tree(mptr(reader->memspace(), head));
        std::vector<std::uint64_t> left;
        for (std::uint64_t key = 1; key < 50; key += 2) {
            left.push_back(key);
        }
        left.push_back(77);
        EXPECT_EQ(keysOf(tree), left);
        EXPECT_EQ(tree->getCount(), 26u);
        EXPECT_EQ(test_tree(reader->memspace(), head).check(), 26u);
    }

    // Seeded runs of inserts and erases against a multiset, with commits and reopens on the
    // way; HALVEK_SGTREE_SEEDS=n runs the seeds 1 to n instead of the fixed ones.
    TEST(VSgTreeRandomTest, FollowsAMultisetThroughInsertsErasesAndReopens)
    {
        // Seeds used when the variable is not set. A value of 0 leaves the list empty, and then no
        // run takes place.
        std::vector<std::uint64_t> seeds = {11, 23, 47};
        if (const char *env = std::getenv("HALVEK_SGTREE_SEEDS")) {
            seeds.clear();
            for (std::uint64_t seed = 1; seed <= std::strtoull(env, nullptr, 10); ++seed) {
                seeds.push_back(seed);
            }
        }
        const intrusive::detail::h_alpha_sqrt2_t h_alpha;
        for (const std::uint64_t seed : seeds) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            auto space = std::make_unique<testing::TestMemspace>();
            // The temporary handle creates the tree and is dropped at once. Its head address stays
            // valid across the reopens and is what each step starts from.
            const Address head = tree_type(space->memspace()).getAddress();
            std::multiset<std::uint64_t> model;
            for (int step = 0; step < 500; ++step) {
                {
                    // A new handle in each step, so the step depends on what is stored and not on
                    // state kept from the step before.
                    tree_type tree(mptr(space->memspace(), head));
                    // About two steps in three insert, so the tree grows over the run. With only
                    // 64 different keys, many inserts are duplicates.
                    if (model.empty() || rng() % 3 != 0) {
                        const std::uint64_t key = rng() % 64;
                        tree.insert_equal(key);
                        model.insert(key);
                    } else {
                        // Picks among items, not among different keys, so a key with many equals
                        // is removed more often.
                        auto pick = model.begin();
                        std::advance(pick, static_cast<long>(rng() % model.size()));
                        // The victim gets a handle of its own from the address that find returned,
                        // as it is both unlinked and destroyed through it.
                        U64Kind::node victim(mptr(space->memspace(),
                                                  algo::find(tree.header(), *pick, tree.getComparator()).getAddress()));
                        // The key was taken from the model, so reaching the end means the tree
                        // lost it. Stopping here keeps the head from being unlinked and destroyed
                        // as if it were a node.
                        ASSERT_FALSE(same_node(victim, tree.header())) << "key " << *pick << " at step " << step;
                        // Must come before destroy, which frees the record; the other way round,
                        // the tree's links would lead to freed memory.
                        tree.unlink(victim);
                        victim.destroy();
                        // Erasing by iterator removes one item. Erasing by key would drop all its
                        // equals, while the tree lost a single node.
                        model.erase(pick);
                    }
                    const std::vector<std::uint64_t> keys = keysOf(tree);
                    ASSERT_EQ(keys, std::vector<std::uint64_t>(model.begin(), model.end())) << "step " << step;
                    ASSERT_EQ(tree->getCount(), model.size());
                    // The maximum may be above the count after removals but never below it, or the
                    // height limit would be too tight for the nodes present.
                    ASSERT_GE(tree->getMaxCount(), model.size());
                    const test_tree view(space->memspace(), head);
                    ASSERT_EQ(view.check(), model.size());
                    // The limit comes from the maximum, not the count, because removals shrink the
                    // count without rebuilding at once. For a maximum of 100 it is 13 + 1 = 14
                    // levels.
                    ASSERT_LE(view.height(), h_alpha(tree->getMaxCount()) + 1) << "step " << step;
                    tree.commit();
                }
                // Reached at steps 96, 193, 290, 387 and 484. Between them changes pile up
                // uncommitted, so both kinds of state are tested.
                if (step % 97 == 96) {
                    ASSERT_TRUE(space->commit());
                    // Replaces the old memspace, which is why the handles of the step sit in the
                    // block above and are gone by now.
                    space = space->reopen(AccessType::READ_WRITE);
                }
            }
        }
    }

}
