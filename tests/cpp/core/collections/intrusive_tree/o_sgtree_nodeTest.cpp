/*
 * Pins the byte layout of tree nodes: packed sizes for several item sizes at compile time, then
 * the exact bytes of one new node.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
#pragma pack(push, 1)
        // An item of exactly N bytes, without alignment padding, so that the sums below hold: for
        // N = 9, 24 + 9 + 8 = 41.
        template <unsigned N> struct Item
        {
            std::uint8_t m_bytes[N];
        };
#pragma pack(pop)

        template <unsigned N> using node_of = o_sgtree_node<testing::TestBlockNode<Item<N>>>;

        // 24 bytes of links, the item, the u64 block address: the node sizes the b-index
        // kinds map, item by item size.
        static_assert(sizeof(node_of<4>) == 36);
        static_assert(sizeof(node_of<8>) == 40);
        static_assert(sizeof(node_of<9>) == 41);
        static_assert(sizeof(node_of<12>) == 44);
        static_assert(sizeof(node_of<16>) == 48);
        static_assert(sizeof(node_of<17>) == 49);
        static_assert(sizeof(node_of<18>) == 50);
        static_assert(sizeof(node_of<24>) == 56);
        static_assert(sizeof(node_of<27>) == 59);
        // The pointer type must take the same size from the node type, odd sizes included.
        static_assert(v_ptr<node_of<27>>::c_fixed_size == 59);
    }

    TEST(OSgtreeNodeTest, NewNodeHasZeroLinksThenItsKeyThenTheBlockAddress)
    {
        testing::TestMemspace tm;
        // Each key byte differs, so a swapped or shifted byte would show: 1 must lie at offset 24
        // and 8 at offset 31.
        const testing::BIndexU64Kind::node node(tm.memspace(), std::uint64_t(0x0807060504030201));
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(node.getData());
        const std::uint8_t expected[40] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
        EXPECT_EQ(node->get_key(), 0x0807060504030201u);
        EXPECT_EQ(tm.allocator().allocCalls().back().size, 40u);
    }

}
