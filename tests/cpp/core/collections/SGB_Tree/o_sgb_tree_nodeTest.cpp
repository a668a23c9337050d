/*
 * Tests a single tree node apart from any tree: its items form a binary min-heap in an array of
 * slots, with the smallest, which serves as the node's key, in slot 0. NodeBuffer gives a node its
 * bytes and can write the slots and the count directly, so a test can start from a chosen layout
 * or a false count. The dheap routines and the node's own operations then run on it, and the slots
 * are compared with an expected layout or checked by isHeap. The later tests cover sorted reading,
 * sharing items between two nodes, and capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <core/collections/SGB_Tree/dheap.hpp>
#include <core/collections/SGB_Tree/o_sgb_tree_node.hpp>
#include <core/exception/Exceptions.hpp>

#include "SgbTestItems.hpp"

namespace hvk::o_sgb_tree_node_test
{

    namespace
    {
        using testing::SgbItem;
        using Node = testing::SgbTestNode;
        using HeapComp = Node::HeapCompT;

        // A node of the given size laid over its own bytes, holding the items in slot order
        // (written as they are, not pushed).
        struct NodeBuffer
        {
            std::vector<std::uint8_t> m_bytes;

            // The 0xEE fill keeps bytes that nothing has set from being zero by chance. __new has
            // to leave the count at 0, because the first item is written at index size(). The
            // items are not sifted, so a caller must pass them in heap order if the operation
            // under test relies on it.
            explicit NodeBuffer(std::uint64_t node_size, const std::vector<SgbItem> &slots = {})
                : m_bytes(node_size, 0xEE)
            {
                Node::__new(m_bytes.data(), node_size);
                for (const SgbItem &item : slots) {
                    node().items()[node().size()] = item;
                    setCount(node().size() + 1);
                }
            }
            Node &node() { return *reinterpret_cast<Node *>(m_bytes.data()); }
            // Writes the 16-bit count at byte 26, right before the items at byte 28, without going
            // through the node's methods. This also allows a count above the capacity, such as
            // 509.
            void setCount(std::uint64_t count)
            {
                const auto value = static_cast<std::uint16_t>(count);
                std::memcpy(m_bytes.data() + 26, &value, sizeof(value));
            }
            std::vector<SgbItem> slots() { return {node().begin(), node().end()}; }
        };

        // Tags number the items by position, so keys({5, 5}) gives (5, 0) and (5, 1). Item
        // equality includes the tag, so a swap of two equal keys shows up in a comparison.
        std::vector<SgbItem> keys(std::initializer_list<std::uint32_t> list)
        {
            std::vector<SgbItem> result;
            std::uint32_t tag = 0;
            for (const std::uint32_t key : list) {
                result.emplace_back(key, tag++);
            }
            return result;
        }

        // The parent of slot i is slot (i - 1) / 2, so 1 and 2 hang below 0, and 3 and 4 below 1.
        // Equal keys are allowed in parent and child, and a range of no items or one passes.
        bool isHeap(const std::vector<SgbItem> &slots)
        {
            for (std::size_t i = 1; i < slots.size(); ++i) {
                if (slots[i].key() < slots[(i - 1) / 2].key()) {
                    return false;
                }
            }
            return true;
        }
    }

    // One row per heap routine or node operation: the slots before, the operation, the slots
    // after and the slot it reports (-1 for none).
    TEST(SgbNodeTest, HeapRoutinesAndNodeOperations)
    {
        const HeapComp comp;
        struct Case
        {
            std::string name;
            std::vector<SgbItem> before;
            std::function<long(Node &)> op;
            std::vector<SgbItem> after;
            // A slot index where the operation yields an item. The rows for erase by item and for
            // keyEqual use 1 for yes and 0 for no instead.
            long result;
        };
        auto slot = [](Node &node, const SgbItem *item) { return item ? long(node.indexOf(item)) : -1L; };
        // In the append row, 1 enters at slot 3, swaps with its parent 7 in slot 1 and then with 3
        // in slot 0, which gives 1, 3, 9, 7. A largest item of a min-heap can be found among the
        // leaves, so with three items find_max has only slots 1 and 2 to compare.
        const std::vector<Case> cases = {
            {"push keeps an item equal to its parent below it", keys({5, 5}),
             [](Node &n) { return long(dheap::push<2>(n.items(), 2, HeapComp())); }, keys({5, 5}), 1},
            {"append sifts a smaller item to the top", keys({3, 7, 9}),
             [&](Node &n) { return slot(n, n.append(comp, SgbItem(1, 3))); },
             {SgbItem(1, 3), SgbItem(3, 0), SgbItem(9, 2), SgbItem(7, 1)}, 0},
            {"fixheap_down never swaps with an equal child", keys({5, 5, 5}),
             [](Node &n) { return long(dheap::fixheap_down<2>(n.items(), 0, 3, HeapComp())); }, keys({5, 5, 5}), 0},
            {"erase at the last slot only shortens the range", keys({1, 2, 3}),
             [&](Node &n) {
                 n.erase_at(2, comp);
                 return -1L;
             },
             keys({1, 2}), -1},
            {"erase at slot 0 of two leaves the other in slot 0", keys({1, 2}),
             [&](Node &n) {
                 // The last item, 2 with tag 1, fills the hole at slot 0, and its tag shows that
                 // it was moved and not rewritten.
                 n.erase_at(0, comp);
                 return -1L;
             },
             {SgbItem(2, 1)}, -1},
            {"erasing the only item moves nothing and leaves no item", keys({4}),
             [&](Node &n) {
                 n.erase_at(0, comp);
                 return -1L;
             },
             {}, -1},
            {"erase of a key erases the first equal in slot order", keys({1, 2, 2}),
             [&](Node &n) { return long(n.erase(SgbItem(2, 2), comp)); }, keys({1, 2}), 1},
            {"erase of an absent item is refused", keys({1, 2}),
             [&](Node &n) { return long(n.erase(SgbItem(2, 5), comp)); }, keys({1, 2}), 0},
            {"find_min over one item", keys({4}), [&](Node &n) { return slot(n, n.find_max(comp)); }, keys({4}), 0},
            {"find_min over two items is the only leaf", keys({1, 2}),
             [&](Node &n) { return slot(n, n.find_max(comp)); }, keys({1, 2}), 1},
            {"find_min over three items is the larger leaf", keys({1, 5, 3}),
             [&](Node &n) { return slot(n, n.find_max(comp)); }, keys({1, 5, 3}), 1},
            {"find_min over equal leaves is the higher slot", keys({1, 5, 5}),
             [&](Node &n) { return slot(n, n.find_max(comp)); }, keys({1, 5, 5}), 2},
            {"sort of one item does nothing", keys({4}),
             [](Node &n) {
                 dheap::sort<2>(n.items(), 1, 1, HeapComp());
                 return -1L;
             },
             keys({4}), -1},
            {"in-place sort of 1, 2, 3 yields 3, 2, 1", keys({1, 2, 3}),
             [](Node &n) {
                 // Sorting a min-heap in place gives descending order, because the smallest item
                 // leaves the top first and takes the last slot: 1 goes to slot 2, then 2 to slot
                 // 1, and 3 remains in slot 0.
                 dheap::sort<2>(n.items(), 3, 3, HeapComp());
                 return -1L;
             },
             {SgbItem(3, 2), SgbItem(2, 1), SgbItem(1, 0)}, -1},
            {"upper_equal_bound takes the lowest slot among equal items", keys({1, 4, 4, 9}),
             [&](Node &n) { return slot(n, n.upper_equal_bound(3u, comp)); }, keys({1, 4, 4, 9}), 1},
            {"upper_equal_bound above every item is null", keys({1, 4}),
             [&](Node &n) { return slot(n, n.upper_equal_bound(5u, comp)); }, keys({1, 4}), -1},
            {"upper_equal_bound on an empty node is null", {},
             [&](Node &n) { return slot(n, n.upper_equal_bound(0u, comp)); }, {}, -1},
            {"lower_equal_bound takes the first of equal greatest items", keys({1, 4, 4, 9}),
             [&](Node &n) { return slot(n, n.lower_equal_bound(8u, comp)); }, keys({1, 4, 4, 9}), 1},
            {"lower_equal_bound below every item is null", keys({3, 4}),
             [&](Node &n) { return slot(n, n.lower_equal_bound(2u, comp)); }, keys({3, 4}), -1},
            {"keyEqual compares slot 0", keys({3, 4}), [&](Node &n) { return long(n.keyEqual(3u, comp)); },
             keys({3, 4}), 1},
        };
        for (const Case &c : cases) {
            // Operations change the slots, so each row gets a new buffer and no row depends on the
            // one before.
            NodeBuffer buffer(4096, c.before);
            EXPECT_EQ(c.op(buffer.node()), c.result) << c.name;
            EXPECT_EQ(buffer.slots(), c.after) << c.name;
        }
    }

    TEST(SgbNodeTest, PopAndSortedReadingYieldAscendingItems)
    {
        std::mt19937 random(7);
        NodeBuffer buffer(4096);
        std::vector<std::uint32_t> expected;
        for (int i = 0; i < 300; ++i) {
            // 300 items with keys below 100 must contain duplicates, so equal keys are covered as
            // well. The fixed seed repeats the same sequence on each run.
            const std::uint32_t key = random() % 100;
            buffer.node().append(HeapComp(), SgbItem(key, std::uint32_t(i)));
            expected.push_back(key);
            ASSERT_TRUE(isHeap(buffer.slots()));
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::uint32_t> read;
        // The slots are only in heap order, so the iterator has to work out the ascending order
        // itself, and it must do so without moving the node's items.
        for (auto it = buffer.node().cbegin_sorted(HeapComp()); !it.is_end(); ++it) {
            read.push_back(it->key());
        }
        EXPECT_EQ(read, expected);
        // the node itself is left as it was
        EXPECT_EQ(buffer.node().size(), 300u);
        EXPECT_TRUE(isHeap(buffer.slots()));
    }

    TEST(SgbNodeTest, RebalanceMovesTheUpperPartOnly)
    {
        const HeapComp comp;
        {
            // equal counts, or a source of one item: nothing moves
            NodeBuffer a(4096, keys({1, 2}));
            NodeBuffer b(4096, keys({3, 4}));
            a.node().rebalance(b.node(), comp);
            EXPECT_EQ(a.node().size(), 2u);
            NodeBuffer single(4096, keys({1}));
            NodeBuffer empty(4096);
            // One item against none: moving it would leave the source node without a key.
            single.node().rebalance(empty.node(), comp);
            EXPECT_EQ(single.node().size(), 1u);
            EXPECT_EQ(empty.node().size(), 0u);
        }
        // 9 against 1: the pivot is the fuller node's slot 5 (key 6), then a second pass
        NodeBuffer full(4096, keys({1, 2, 3, 4, 5, 6, 7, 8, 9}));
        NodeBuffer fresh(4096, {SgbItem(10, 99)});
        // The items from the pivot up, 6 to 9, join 10, which leaves five on each side. Each key
        // that stays is below each key on the other side, and a search that picks a node by its
        // key depends on that.
        full.node().rebalance(fresh.node(), comp);
        std::vector<std::uint32_t> left;
        std::vector<std::uint32_t> right;
        for (const SgbItem &item : full.slots()) {
            left.push_back(item.key());
        }
        for (const SgbItem &item : fresh.slots()) {
            right.push_back(item.key());
        }
        // Only heap order is promised inside a node, so the keys are sorted before comparing and
        // the slots are checked separately with isHeap.
        std::sort(left.begin(), left.end());
        std::sort(right.begin(), right.end());
        EXPECT_EQ(left, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(right, (std::vector<std::uint32_t>{6, 7, 8, 9, 10}));
        EXPECT_TRUE(isHeap(full.slots()));
        EXPECT_TRUE(isHeap(fresh.slots()));
    }

    TEST(SgbNodeTest, CapacityAndDamagedCounts)
    {
        // 28 bytes come before the items and an item takes 8: (4096 - 28) / 8 gives 508 with 4
        // bytes over. A node that starts 50 bytes into its page has (4046 - 28) / 8, which gives
        // 502.
        EXPECT_EQ(Node::capacityOf(4096), 508u);
        EXPECT_EQ(Node::capacityOf(4096 - 50), 502u);
        NodeBuffer buffer(4096);
        for (std::uint32_t i = 0; i < 507; ++i) {
            buffer.node().append(HeapComp(), SgbItem(i));
        }
        EXPECT_FALSE(buffer.node().isFull());
        buffer.node().append(HeapComp(), SgbItem(507));
        EXPECT_TRUE(buffer.node().isFull());
        EXPECT_NO_THROW(buffer.node().checkIntegrity(4096));
        // a node claiming more than fits its bytes, or more items than its capacity
        EXPECT_THROW(buffer.node().checkIntegrity(4000), IOException);
        // 509 items would need 28 + 509 * 8 = 4100 bytes, 4 more than the node has. Only the count
        // is changed here, so the check must fail on that alone.
        buffer.setCount(509);
        EXPECT_THROW(buffer.node().checkIntegrity(4096), IOException);
    }

}
