/*
 * Checks the byte layout of a map node and the three ways its size is obtained: measured from a
 * key and value, allocated for a new node, and read back from stored bytes. All three must agree,
 * because a node is 24 bytes of links, a packed key length, the key and then the value with no
 * padding between them. The nodes are built in a test memspace whose allocator records the sizes
 * asked of it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/collections/intrusive_tree/v_map_node.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(VMapNodeTest, LinksThenPackedKeyThenValue)
    {
        testing::TestMemspace tm;
        const v_object<v_map_node<o_simple<std::uint32_t>>> node(tm.memspace(), "abc", std::uint32_t(7));
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(node.getData());
        // A node outside a tree has 24 zero bytes of links, so only the tail is filled in: 1
        // length byte + 3 key bytes + 4 value bytes, 32 in all. The value is expected in
        // little-endian order.
        std::uint8_t expected[32] = {};
        const std::uint8_t tail[] = {3, 'a', 'b', 'c', 7, 0, 0, 0};
        std::memcpy(expected + 24, tail, sizeof(tail));
        EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
        EXPECT_EQ(tm.allocator().allocCalls().back().size, 32u);
        EXPECT_EQ(std::string(node->key().data(), node->key().size()), "abc");
        EXPECT_EQ(node->value().value(), 7u);
    }

    TEST(VMapNodeTest, SizeIsLinksPackedLengthKeyAndValue)
    {
        testing::TestMemspace tm;
        using address_node = v_map_node<o_simple<Address>>;
        struct Case
        {
            std::string key;
            std::uint64_t size;
        };
        // 127 is the longest key whose length fits one byte, and 128 the first that takes two. The
        // last key is given its length explicitly, so the zero inside it counts as a key byte.
        const Case cases[] = {{"", 24 + 1 + 8}, {std::string(127, 'x'), 24 + 1 + 127 + 8},
                              {std::string(128, 'x'), 24 + 2 + 128 + 8}, {std::string("a\0b", 3), 24 + 1 + 3 + 8}};
        for (const Case &c : cases) {
            EXPECT_EQ(address_node::measure(c.key, Address(9)), c.size);
            const v_object<address_node> node(tm.memspace(), c.key, Address(9));
            EXPECT_EQ(tm.allocator().allocCalls().back().size, c.size);
            EXPECT_EQ(std::string(node->key().data(), node->key().size()), c.key);
            EXPECT_EQ(node->value().value(), Address(9));
        }
        // a null C string is the empty key
        EXPECT_EQ(v_map_node<o_simple<std::uint32_t>>::measure(static_cast<const char *>(nullptr), std::uint32_t(1)),
                  24u + 1 + 4);
    }

    // The size a search reads from a node's first bytes: the whole node once its key length is
    // at hand, whatever follows it, and nothing while the bytes end inside the length.
    TEST(VMapNodeTest, StoredSizeComesFromTheKeyLength)
    {
        testing::TestMemspace tm;
        using address_node = v_map_node<o_simple<Address>>;
        struct Case
        {
            std::string key;
            std::uint64_t length_bytes;
        };
        const Case cases[] = {{"", 1}, {std::string(127, 'x'), 1}, {std::string(128, 'x'), 2},
                              {std::string(16384, 'x'), 3}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.key.size());
            const std::uint64_t size = address_node::measure(c.key, Address(9));
            const v_object<address_node> node(tm.memspace(), c.key, Address(9));
            // The 0xFF bytes after the node would spoil the result if the size were taken from
            // anything past the length.
            std::vector<std::uint8_t> bytes(size + 64, 0xFF);
            std::memcpy(bytes.data(), node.getData(), size);
            EXPECT_EQ(address_node::storedSize(bytes.data(), bytes.size()), size);
            EXPECT_EQ(address_node::storedSize(bytes.data(), 24 + c.length_bytes), size);
            // For the empty key this leaves just the 24 bytes of links, and the answer is 0
            // instead of an error.
            EXPECT_EQ(address_node::storedSize(bytes.data(), 24 + c.length_bytes - 1), 0u);
            EXPECT_EQ(address_node::storedSize(bytes.data(), 0), 0u);
        }
        // Five length bytes in a row say that another follows, which is no valid length. The
        // buffer goes on after them, so this is an exception and not the 0 of bytes that end too
        // early.
        std::uint8_t damaged[40] = {};
        std::memset(damaged + 24, 0x80, 5);
        testing::expectError<InternalException>([&] { address_node::storedSize(damaged, sizeof(damaged)); },
                                                "bad data");
    }

}
