/*
 * Checks the layout of the tree head: its size for a range of node fixed parts at compile time,
 * then the place and byte order of its links and counts. The setters write through a modified
 * mapping, and a byte view of that same memory is compared with the expected bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <core/collections/intrusive_tree/sg_tree_data.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>

namespace hvk
{

    namespace
    {
        // Only the size of this type matters to the checks here; the bytes themselves are not
        // looked at.
        template <unsigned N> struct FixedPart
        {
            std::uint8_t m_bytes[N];
        };

        // The head is one node's fixed part long, at least 33 bytes.
        static_assert(sizeof(sg_tree_data<FixedPart<24>>) == 33);
        // 33 is where the two rules meet: below it the minimum holds, above it the head grows byte
        // by byte with the fixed part.
        static_assert(sizeof(sg_tree_data<FixedPart<33>>) == 33);
        static_assert(sizeof(sg_tree_data<FixedPart<36>>) == 36);
        static_assert(sizeof(sg_tree_data<FixedPart<40>>) == 40);
        static_assert(sizeof(sg_tree_data<FixedPart<41>>) == 41);
        static_assert(sizeof(sg_tree_data<FixedPart<44>>) == 44);
        static_assert(sizeof(sg_tree_data<FixedPart<48>>) == 48);
        static_assert(sizeof(sg_tree_data<FixedPart<49>>) == 49);
        static_assert(sizeof(sg_tree_data<FixedPart<50>>) == 50);
        static_assert(sizeof(sg_tree_data<FixedPart<56>>) == 56);
        static_assert(sizeof(sg_tree_data<FixedPart<59>>) == 59);
        static_assert(v_ptr<sg_tree_data<FixedPart<41>>>::c_fixed_size == 41);
    }

    TEST(SgTreeDataTest, FieldsLieLittleEndianAtTheirOffsets)
    {
        testing::TestMemspace tm;
        using head_type = sg_tree_data<FixedPart<41>>;
        v_object<head_type> head(tm.memspace(), AccessFlags());
        head_type *data = head.modify();
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(data);
        // Runs over all 41 bytes, so the 8 that follow the first 33 must be zero as well.
        for (std::size_t i = 0; i < sizeof(head_type); ++i) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i << " of a new head";
        }
        data->links().setParent(0x0102030405060708);
        data->links().setLeft(0x11);
        data->links().setRight(0x22);
        data->setCount(0xA1B2C3D4);
        data->setMaxCount(0x01020304);

        // These are 33 bytes: three 8-byte links, the count at 24, the maximum count at 28 and a
        // last byte at 32 that no setter here touches.
        const std::uint8_t expected[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0,
                                         0x22, 0,    0,    0,    0,    0,    0,    0,    0xD4, 0xC3, 0xB2, 0xA1,
                                         0x04, 0x03, 0x02, 0x01, 0};
        EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
        EXPECT_EQ(data->getCount(), 0xA1B2C3D4u);
        EXPECT_EQ(data->getMaxCount(), 0x01020304u);
        EXPECT_EQ(data->links().getParent(), Address(0x0102030405060708));
    }

}
