#include <gtest/gtest.h>

#include <object_model/value/XValue.hpp>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::uint8_t PACK_2 = std::uint8_t(StorageClass::PACK_2);

        // Slot i of a PACK_2 value holding code (0 None, 1 False, 2 True), present.
        constexpr std::uint64_t slot(unsigned i, std::uint64_t code) { return (code | 4) << (3 * i); }
    }

    TEST(XValueTest, EqualToComparesAllBytesOrOnePackedSlot)
    {
        struct Case
        {
            XValue a;
            XValue b;
            unsigned offset;
            bool whole;
            bool at_offset;
        };
        const Case cases[] = {
            // Two packed entries that differ only outside the slot.
            {XValue(5, PACK_2, slot(0, 2) | slot(3, 1)), XValue(5, PACK_2, slot(0, 2)), 0, false, true},
            {XValue(5, PACK_2, slot(0, 2) | slot(3, 1)), XValue(5, PACK_2, slot(0, 2)), 3, false, false},
            // The presence bit belongs to the slot: None present differs from an empty slot.
            {XValue(5, PACK_2, slot(20, 0)), XValue(5, PACK_2, 0), 20, false, false},
            {XValue(5, PACK_2, slot(1, 1)), XValue(6, PACK_2, slot(1, 1)), 1, false, false},
            // Other classes compare whole, offset or not.
            {XValue(5, 4, 7), XValue(5, 4, 7), 2, true, true},
            {XValue(5, 4, 7), XValue(5, 4, 8), 2, false, false},
            {XValue(5, PACK_2, 7), XValue(5, 4, 7), 0, false, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.a.getIndex() * 100 + c.offset);
            EXPECT_EQ(c.a.equalTo(c.b), c.whole);
            EXPECT_EQ(c.a.equalTo(c.b, c.offset), c.at_offset);
        }
    }

    TEST(XValueTest, OrdersAndMatchesByTheFieldIndexAlone)
    {
        const XValue a(0x10203, 4, 1);
        EXPECT_TRUE(a == XValue(0x10203, 2, 9));
        EXPECT_FALSE(a < XValue(0x10203, 1, 0));
        EXPECT_TRUE(a < XValue(0x10204, 1, 0));
        EXPECT_TRUE(a == 0x10203u);
        EXPECT_TRUE(a < 0x10204u);
        EXPECT_FALSE(a < 0x10203u);
    }

}
