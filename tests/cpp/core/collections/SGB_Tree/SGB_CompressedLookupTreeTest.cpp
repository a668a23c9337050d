/*
 * Tests a lookup tree whose nodes keep items compressed against a base taken from the node's first
 * item. Insertions leave a node as a heap, and repeated lookups in read-write mode sort it, so the
 * tests watch the sorted flag, the layout side and the lookup counter next to the search results.
 * They also cover splits by fullness and by differing high key parts, a comparison with a
 * multimap, damaged item counts and items that cannot be compressed. Tests that reopen a tree keep
 * its head address and commit the tree before the page space.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        // A 12-byte item {u64 key, u32 value} kept as 8 bytes {u32 low key, u32 value} against a
        // node base of the key's high 32 bits; a bare u64 is a key probe.
#pragma pack(push, 1)
        struct Item
        {
            std::uint64_t m_key = 0;
            std::uint32_t m_value = 0;

            std::uint64_t key() const { return m_key; }
            std::uint32_t value() const { return m_value; }

            // The mixed overloads let a search compare an item with a bare key in either order,
            // without building an item for the probe.
            struct CompT
            {
                bool operator()(const Item &a, const Item &b) const { return a.m_key < b.m_key; }
                bool operator()(const Item &a, std::uint64_t b) const { return a.m_key < b; }
                bool operator()(std::uint64_t a, const Item &b) const { return a < b.m_key; }
            };
        };

        // The low key orders items only within one node. Items of two nodes with different bases
        // cannot be compared in this form, because the base is not part of them.
        struct Compressed
        {
            std::uint32_t m_low;
            std::uint32_t m_value;

            struct CompT
            {
                bool operator()(const Compressed &a, const Compressed &b) const { return a.m_low < b.m_low; }
                bool operator()(const Compressed &a, std::uint32_t b) const { return a.m_low < b; }
                bool operator()(std::uint32_t a, const Compressed &b) const { return a < b.m_low; }
            };
        };

        constexpr std::uint32_t c_unstorable = 0xFFFFFFFF;

        // The base is fixed by the item that starts the node. Every later item must share its high
        // 32 bits, so an item with another high part needs a node of its own.
        struct Header
        {
            std::uint32_t m_base;

            explicit Header(const Item &first) : m_base(static_cast<std::uint32_t>(first.m_key >> 32)) {}
            bool canFit(const Item &item) const { return canFit(item.m_key); }
            bool canFit(std::uint64_t key) const { return (key >> 32) == m_base; }
            // An item with the value c_unstorable cannot be compressed (as a page index item
            // whose numbers do not fit its fields).
            Compressed compress(const Item &item) const
            {
                if (item.m_value == c_unstorable) {
                    THROWF(InputException) << "Item cannot be stored";
                }
                return {static_cast<std::uint32_t>(item.m_key), item.m_value};
            }
            // Drops the high part without a check, so the result has meaning only for a key that
            // canFit accepts. Against base 0, the key 2^32 + 7 would become 7 and match a
            // different item.
            std::uint32_t compress(std::uint64_t key) const { return static_cast<std::uint32_t>(key); }
            Item uncompress(const Compressed &item) const
            {
                // The base is widened to 64 bits before the shift; shifting a 32-bit value by 32
                // is undefined. Base 1 and low key 7 give 4294967303.
                return {(std::uint64_t(m_base) << 32) | item.m_low, item.m_value};
            }
        };

        // The page indexes' head data: 54 bytes.
        struct HeadData
        {
            std::uint8_t m_bytes[54];
            // Zeroes the bytes in place and returns them as the new object, while the two
            // functions below only view bytes that are already there.
            static HeadData &__new(void *at) { return *static_cast<HeadData *>(std::memset(at, 0, 54)); }
            static HeadData &__ref(void *at) { return *static_cast<HeadData *>(at); }
            static const HeadData &__const_ref(const void *at) { return *static_cast<const HeadData *>(at); }
        };
#pragma pack(pop)

        using Types = sgb_compressed_lookup_types<Item, Compressed, Item::CompT, Compressed::CompT, Header, HeadData>;
        using Tree = SGB_CompressedLookupTree<Types>;
        using Node = Types::o_sgb_node_t;
        // 32 bytes less than PAGE.
        constexpr std::uint64_t NODE = 16352;
        constexpr std::uint64_t PAGE = 16384;

        Item item(std::uint64_t key, std::uint32_t value = 0) { return {key, value}; }
        // All ones stands for "nothing found". No test stores that key, as the largest high part
        // in use is 2.
        std::uint64_t keyOf(const std::optional<Item> &found) { return found ? found->key() : ~std::uint64_t(0); }

        // Collects one iterator per node in tree order, so front() is the node with the smallest
        // keys and back() the one with the largest.
        std::vector<Tree::tree_iterator> nodes(const Tree &tree)
        {
            std::vector<Tree::tree_iterator> result;
            for (auto it = tree.getTree().begin(); it != tree.getTree().end(); ++it) {
                result.push_back(it);
            }
            return result;
        }
        const Node &node(const Tree::tree_iterator &it) { return Tree::nodeOf(*it); }
    }

    TEST(SgbCompressedLookupTreeTest, NodeCapacities)
    {
        // the page indexes' compressed items are 12, 32 and 13 bytes
        struct Case
        {
            std::uint64_t item_size;
            std::uint64_t head;
            std::uint64_t capacity;
            std::uint64_t first;
        };
        // The first node loses the head's bytes and so holds fewer items. All six results hold
        // only for an items offset of 34 to 36 bytes: with 36, (16352 - 36) / 12 gives 1359 and
        // (16352 - 104 - 36) / 12 gives 1351.
        for (const Case &c : {Case{12, 104, 1359, 1351}, Case{32, 104, 509, 506}, Case{13, 108, 1255, 1246}}) {
            EXPECT_EQ((NODE - Node::c_items_offset) / c.item_size, c.capacity);
            EXPECT_EQ((NODE - c.head - Node::c_items_offset) / c.item_size, c.first);
        }
        testing::PageMemspace pm(PAGE);
        Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
        tree.insert(item(5));
        EXPECT_EQ(nodes(tree).front()->getNodeSize(), NODE - 104) << "the first node lives in the head block";
        EXPECT_EQ((*nodes(tree).front()).getAddress(), tree.getAddress() + 104);
        // A single item is in order already, so the node counts as sorted without any lookup.
        EXPECT_TRUE(node(nodes(tree).front()).isSorted());
    }

    TEST(SgbCompressedLookupTreeTest, ThirdLookupSortsAReadWriteNodeOnly)
    {
        testing::PageMemspace pm(PAGE);
        Address head;
        {
            Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
            head = tree.getAddress();
            // The keys go in out of order, so the node stays a heap and the lookups below have
            // something to sort.
            for (const std::uint64_t key : {50, 10, 40, 20, 30}) {
                tree.insert(item(key, std::uint32_t(key)));
            }
            tree.commit();
        }
        pm.commit();
        {
            // a read-only tree reads, never writes
            Tree tree(mptr(pm.memspace(), head), NODE, AccessType::READ_ONLY);
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(keyOf(tree.lower_equal_bound(std::uint64_t(35))), 30u);
            }
            EXPECT_FALSE(node(nodes(tree).front()).isSorted());
            EXPECT_EQ(node(nodes(tree).front()).getLookupCount(), 0u);
            // Sorting or counting would write to the page, so a dirty size of 0 shows that the
            // five lookups changed nothing.
            EXPECT_EQ(pm.space().prefix()->getDirtySize(), 0u);
        }
        Tree tree(mptr(pm.memspace(), head), NODE, AccessType::READ_WRITE);
        // The iterator stays usable through all that follows, since sorting and the one insertion
        // rework this node and do not replace it.
        const auto first = nodes(tree).front();
        EXPECT_EQ(keyOf(tree.lower_equal_bound(std::uint64_t(35))), 30u);
        EXPECT_EQ(keyOf(tree.upper_equal_bound(std::uint64_t(35))), 40u);
        EXPECT_FALSE(node(first).isSorted());
        // Both kinds of bound feed the same counter: one lower and one upper lookup make 2, and
        // the next lookup of either kind sorts.
        EXPECT_EQ(node(first).getLookupCount(), 2u);
        EXPECT_EQ(keyOf(tree.lower_equal_bound(std::uint64_t(10))), 10u);
        EXPECT_TRUE(node(first).isSorted());
        EXPECT_TRUE(node(first).isBack()) << "the front layout flips to the back";
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(node(first).uncompress(node(first).at(i)).key(), 10 * (i + 1));
        }
        // one insertion: a heap again, same layout, counter 0
        tree.insert(item(25));
        EXPECT_FALSE(node(first).isSorted());
        EXPECT_TRUE(node(first).isBack());
        EXPECT_EQ(node(first).getLookupCount(), 0u);
        // The counter restarted at the insertion, so it again takes three lookups to sort. The
        // probe 1000 lies above every item; only the lookups matter here, not their results.
        for (int i = 0; i < 3; ++i) {
            tree.lower_equal_bound(std::uint64_t(1000));
        }
        EXPECT_TRUE(node(first).isSorted());
        EXPECT_FALSE(node(first).isBack()) << "and back to the front";
        EXPECT_EQ(keyOf(tree.lower_equal_bound(std::uint64_t(26))), 25u);
    }

    TEST(SgbCompressedLookupTreeTest, SplitsAndHighParts)
    {
        testing::PageMemspace pm(PAGE);
        Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
        const std::uint64_t first_capacity = Node::capacityOf(NODE - 104);
        for (std::uint64_t i = 0; i < first_capacity; ++i) {
            // 7919 is prime and larger than the capacity, so the product modulo the capacity
            // visits every index once, in scattered order. The node is filled with distinct even
            // keys starting at 1000, which leaves the odd key 1001 free for the insertion that
            // splits it.
            tree.insert(item(1000 + 2 * ((i * 7919) % first_capacity)));
        }
        ASSERT_EQ(nodes(tree).size(), 1u);
        tree.insert(item(1001));
        auto all = nodes(tree);
        ASSERT_EQ(all.size(), 2u);
        // For a capacity of 2026, say, the lower node keeps 1013 items and gains 1001, making
        // 1014, and the upper node takes the other 1013, starting with key 1000 + 2 * 1013 = 3026.
        EXPECT_EQ(node(all[0]).size(), first_capacity / 2 + 1) << "half stays, and the new item";
        EXPECT_EQ(node(all[1]).size(), first_capacity - first_capacity / 2);
        EXPECT_EQ(node(all[1]).get_key().key(), 1000 + 2 * (first_capacity / 2)) << "starting with the middle";

        // an item of another high part after a node with more than 2 items, at depth 0: the
        // node splits first and the item starts a node of its own
        const std::uint64_t high = std::uint64_t(1) << 32;
        tree.insert(item(high + 7));
        all = nodes(tree);
        // Two nodes before, plus one from each of the two splits, plus the new item's own node.
        EXPECT_EQ(all.size(), 5u) << "the last node split too, at depth 1";
        EXPECT_EQ(node(all.back()).get_key().key(), high + 7);
        EXPECT_EQ(node(all.back()).size(), 1u);
        // a key beyond a node whose base differs from the key's: that node's largest item
        EXPECT_EQ(keyOf(tree.lower_equal_bound(high - 1)), 1000 + 2 * (first_capacity - 1));
        EXPECT_EQ(keyOf(tree.lower_equal_bound(std::uint64_t(999))), ~std::uint64_t(0));
        EXPECT_EQ(keyOf(tree.upper_equal_bound(std::uint64_t(3))), 1000u) << "below every item: the first";
        EXPECT_EQ(keyOf(tree.upper_equal_bound(high + 8)), ~std::uint64_t(0));
        // high - 1 is 0xFFFFFFFF and still has the high part 0, so the search ends in a node whose
        // items are all smaller and must go on to the following node.
        EXPECT_EQ(keyOf(tree.upper_equal_bound(high - 1)), high + 7) << "the next node's first";
        const auto lower = tree.findLower(high + 100);
        ASSERT_FALSE(lower.isNull());
        EXPECT_EQ(lower.uncompressed().key(), high + 7);
        Tree::tree_iterator at;
        // This overload also reports the node where the item was found; 1001 went into the lower
        // half, so that is the first node.
        EXPECT_NE(tree.lower_equal_bound(std::uint64_t(1001), at), nullptr);
        EXPECT_EQ((*at).getAddress(), (*all[0]).getAddress());
        // The full first node, then 1001 and high + 7; splitting moves items but must not change
        // the count.
        EXPECT_EQ(tree.size(), first_capacity + 2);
    }

    // Random items over a few high parts against a multimap, read-write, across a reopen.
    TEST(SgbCompressedLookupTreeTest, MatchesAMultimapForBothBounds)
    {
        for (const unsigned seed : {31u, 32u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937_64 random(seed);
            testing::PageMemspace pm(PAGE);
            std::multimap<std::uint64_t, std::uint32_t> model;
            Address head;
            {
                Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
                head = tree.getAddress();
                for (std::uint32_t i = 0; i < 12000; ++i) {
                    // Three high parts force nodes with different bases. Keys may repeat, which is
                    // why the model is a multimap.
                    const std::uint64_t key = ((random() % 3) << 32) | (random() % 50000);
                    tree.insert(item(key, i));
                    model.emplace(key, i);
                    // Lookups mixed into the insertions catch nodes in both states, as a heap and
                    // sorted. The probes reach past the stored keys, with a fourth high part and
                    // low parts up to 59999, so the "nothing found" results and the steps between
                    // nodes are tried too.
                    if (i % 97 == 0) {
                        const std::uint64_t probe = ((random() % 4) << 32) | (random() % 60000);
                        // The names cross over: the tree's upper_equal_bound is the first key not
                        // below the probe, which the standard library calls lower_bound.
                        auto up = model.lower_bound(probe);
                        ASSERT_EQ(keyOf(tree.upper_equal_bound(probe)),
                                  up == model.end() ? ~std::uint64_t(0) : up->first);
                        // The last key not above the probe is the one just before the model's
                        // upper_bound; if that is begin(), no such key exists.
                        auto low = model.upper_bound(probe);
                        ASSERT_EQ(keyOf(tree.lower_equal_bound(probe)),
                                  low == model.begin() ? ~std::uint64_t(0) : std::prev(low)->first);
                    }
                }
                tree.commit();
            }
            pm.commit();
            pm.reopen();
            Tree tree(mptr(pm.memspace(), head), NODE, AccessType::READ_WRITE);
            std::vector<std::uint64_t> keys;
            // Iteration must give ascending keys although a node may be stored as a heap. Only
            // keys are compared, so the order of values under equal keys is left open.
            for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                keys.push_back(it->key());
            }
            std::vector<std::uint64_t> expected;
            for (const auto &[key, value] : model) {
                expected.push_back(key);
            }
            EXPECT_EQ(keys, expected);
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t probe = ((random() % 4) << 32) | (random() % 60000);
                auto low = model.upper_bound(probe);
                ASSERT_EQ(keyOf(tree.lower_equal_bound(probe)),
                          low == model.begin() ? ~std::uint64_t(0) : std::prev(low)->first);
            }
        }
    }

    TEST(SgbCompressedLookupTreeTest, AnEmptyOrOverfullNodeIsCorrupt)
    {
        testing::PageMemspace pm(PAGE);
        Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
        tree.insert(item(5));
        tree.insert(item(6));
        const Address at = (*nodes(tree).front()).getAddress();
        const std::string message = "Corrupted SGB_CompressedLookupTree node found at " + std::to_string(at);
        // Zero is wrong because a node in the tree holds at least one item, and 60000 items of 8
        // bytes are far more than a 16352-byte node can hold.
        for (const std::uint16_t count : {std::uint16_t(0), std::uint16_t(60000)}) {
            // The item count is overwritten behind the tree's back, as the two bytes at offset 26
            // of the node.
            auto lock = pm.space().prefix()->mapRange(at + 26, 2, {AccessOptions::read, AccessOptions::write});
            std::memcpy(lock.m_buffer, &count, sizeof(count));
            lock.modify();
            // The tree must let go of the node it holds, so that the lookup opens it afresh and
            // checks the changed count.
            tree.detach();
            testing::expectError<InternalException>([&] { tree.lower_equal_bound(std::uint64_t(5)); }, message);
        }
    }

    // An item that cannot be compressed raises before anything is counted or stored, into an
    // empty tree or a node, and the tree takes further items across a reopen.
    TEST(SgbCompressedLookupTreeTest, AnItemThatCannotBeStoredLeavesTheTreeAsItWas)
    {
        testing::PageMemspace pm(PAGE);
        Address head;
        {
            Tree tree(pm.memspace(), NODE, AccessType::READ_WRITE);
            head = tree.getAddress();
            testing::expectError<InputException>([&] { tree.insert(item(5, c_unstorable)); }, "Item cannot be stored");
            EXPECT_EQ(tree.size(), 0u);
            tree.insert(item(5, 1));
            tree.insert(item(9, 2));
            // Here a node already exists, so the failure has to come before its item count or the
            // tree's size changes.
            testing::expectError<InputException>([&] { tree.insert(item(7, c_unstorable)); }, "Item cannot be stored");
            EXPECT_EQ(tree.size(), 2u);
            tree.insert(item(7, 3));
            // The value 3 shows that key 7 is stored from the second attempt, with nothing left
            // over from the refused one.
            EXPECT_EQ(tree.lower_equal_bound(std::uint64_t(8))->value(), 3u);
            tree.commit();
        }
        pm.commit();
        pm.reopen();
        const Tree reopened(mptr(pm.memspace(), head), NODE, AccessType::READ_WRITE);
        EXPECT_EQ(reopened.size(), 3u);
    }

}
