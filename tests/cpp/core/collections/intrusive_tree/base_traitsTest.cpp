/*
 * Checks how the traits of an intrusive tree node turn stored links into pointers and back. Nodes
 * are created and committed in the fixture's memspace, then reached again through fresh pointers,
 * so that the checks do not rest on the creating handle. A link keeps just an address: a read
 * takes the memspace from the node that holds the link, and a write drops everything else the
 * pointer carried.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "TreeTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using Kind = testing::BIndexU64Kind;
        using traits = base_traits_t<Kind::node>;
        using node_ptr = traits::node_ptr;

        struct BaseTraitsTest : public ::testing::Test
        {
            // Declared before ms, whose initializer already calls into it.
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();

            // Reads a link past the traits, as raw bytes at its offset: 0 parent, 8 left, 16
            // right. The copy avoids an unaligned or mistyped access.
            std::uint64_t storedLink(Address node, unsigned offset)
            {
                const node_ptr p(ms, node);
                std::uint64_t value;
                std::memcpy(&value, reinterpret_cast<const std::uint8_t *>(p.getData()) + offset, sizeof(value));
                return value;
            }
        };
    }

    TEST_F(BaseTraitsTest, LinksOfANullPointerAreNullWithoutMemspace)
    {
        const std::size_t maps = tm.prefix().mapCount();
        for (const node_ptr &link : {traits::get_parent(node_ptr()), traits::get_left(node_ptr()),
                                     traits::get_right(node_ptr())}) {
            EXPECT_TRUE(link.isNull());
            EXPECT_EQ(link.getMemspacePtr(), nullptr);
        }
        EXPECT_EQ(tm.prefix().mapCount(), maps);
    }

    TEST_F(BaseTraitsTest, LinkReadsGiveUnmappedPointersInTheNodesMemspace)
    {
        node_ptr a = Kind::create(ms, {1});
        node_ptr b = Kind::create(ms, {2});
        traits::set_left(a, b);
        a.commit();
        tm.commit();

        // Opened with no_cache so that the checks below can tell that a link does not inherit the
        // access options of the node it was read from.
        const node_ptr from(ms, a.getAddress(), AccessOptions::no_cache);
        const node_ptr left = traits::get_left(from);
        EXPECT_EQ(left.getAddress(), b.getAddress());
        EXPECT_EQ(left.getMemspacePtr(), &ms);
        EXPECT_EQ(left.getState(), 0u);
        EXPECT_TRUE(left.getAccessMode().empty());
        EXPECT_FALSE(left.getCachedSize());
        EXPECT_TRUE(from.isAttached()) << "the read maps the node holding the link";

        // a 0 link: null, yet it carries the memspace, so it is not the plain null pointer
        const node_ptr right = traits::get_right(from);
        EXPECT_TRUE(right.isNull());
        EXPECT_EQ(right.getMemspacePtr(), &ms);
        EXPECT_FALSE(same_node(right, node_ptr()));
    }

    TEST_F(BaseTraitsTest, LinkWritesStoreTheAddressOnlyAtTheirOffsets)
    {
        node_ptr n = Kind::create(ms, {1});
        const Address at = n.getAddress();
        n.commit();
        tm.commit();

        node_ptr w(ms, at);
        // the stored address is all that is kept of the pointer written
        testing::TestMemspace other;
        traits::set_parent(w, node_ptr(other.memspace(), Address(0x1122334455667788)));
        EXPECT_TRUE(w.getState() & vtypeless::c_modified);
        traits::set_left(w, node_ptr(ms, Address(0x99)));
        // A nonzero value goes in first, so the 0 found at offset 16 must come from the null write
        // and not from the new node.
        traits::set_right(w, node_ptr(ms, Address(0x77)));
        traits::set_right(w, node_ptr());
        w.commit();
        tm.commit();

        EXPECT_EQ(storedLink(at, 0), 0x1122334455667788u);
        EXPECT_EQ(storedLink(at, 8), 0x99u);
        EXPECT_EQ(storedLink(at, 16), 0u);
        const node_ptr p(ms, at);
        EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(p.getData())[0], 0x88) << "little-endian";
        EXPECT_EQ(p->get_key(), 1u) << "the payload stays";
    }

}
