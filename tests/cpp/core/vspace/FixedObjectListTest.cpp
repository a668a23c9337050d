#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <core/vspace/FixedObjectList.hpp>

namespace hvk
{

    namespace
    {
        std::shared_ptr<void> item() { return std::make_shared<int>(0); }

        // Appends n fresh items; the list holds their only strong references.
        std::vector<std::weak_ptr<void>> appendItems(FixedObjectList &list, int n)
        {
            std::vector<std::weak_ptr<void>> items;
            for (int i = 0; i < n; ++i) {
                const std::shared_ptr<void> object = item();
                list.append(object);
                items.push_back(object);
            }
            return items;
        }
    }

    TEST(FixedObjectListTest, HasAQuarterMoreSlotsThanItsCapacity)
    {
        struct Case
        {
            std::uint32_t capacity;
            std::uint32_t slots;
        };
        const Case cases[] = {{16384, 20480}, {10, 12}, {4, 5}, {3, 3}, {1, 1}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.capacity);
            FixedObjectList list(c.capacity);
            EXPECT_EQ(list.capacity(), c.capacity);
            EXPECT_EQ(list.slotCount(), c.slots);
            EXPECT_EQ(list.size(), 0u);
            for (std::uint32_t i = 0; i < c.capacity; ++i) {
                EXPECT_FALSE(list.full());
                ASSERT_EQ(list.append(item()), i);
            }
            EXPECT_TRUE(list.full());
            EXPECT_EQ(list.size(), c.capacity);
        }
    }

    TEST(FixedObjectListTest, AppendWrapsToTheFirstEmptySlot)
    {
        FixedObjectList list(10);
        appendItems(list, 12);
        // Every slot taken, the cursor back at the first. Free the first three and take them
        // again, which leaves the cursor at slot 3.
        list.eraseItems(3);
        for (std::uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(list.append(item()), i);
        }
        list.eraseAt(2);
        list.eraseItems(8);
        // Now the cursor is at the last slot, occupied like the first two; the third is empty.
        ASSERT_NE(list.at(11), nullptr);
        ASSERT_NE(list.at(0), nullptr);
        ASSERT_NE(list.at(1), nullptr);
        ASSERT_EQ(list.at(2), nullptr);
        const std::shared_ptr<void> object = item();
        EXPECT_EQ(list.append(object), 2u);
        EXPECT_EQ(list.at(2), object.get());
        // The cursor was left at the fourth slot.
        EXPECT_EQ(list.append(item()), 3u);
        EXPECT_EQ(list.size(), 5u);
    }

    TEST(FixedObjectListTest, EraseItemsReleasesOccupiedSlotsFromTheCursorOn)
    {
        FixedObjectList list(10);
        const std::vector<std::weak_ptr<void>> items = appendItems(list, 10);
        list.eraseAt(1);
        list.eraseAt(1); // already empty
        EXPECT_EQ(list.size(), 9u);

        list.eraseItems(0);
        EXPECT_EQ(list.size(), 9u);
        EXPECT_FALSE(items[0].expired());

        // From the cursor at slot 10: two empty slots, then wraps to 0, skips the empty 1.
        list.eraseItems(3);
        EXPECT_EQ(list.size(), 6u);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(items[i].expired(), i < 4) << i;
        }
        // The cursor stopped just past slot 3.
        list.eraseAt(4);
        EXPECT_EQ(list.append(item()), 4u);

        // Asking for more than it holds empties the list.
        list.eraseItems(100);
        EXPECT_EQ(list.size(), 0u);
        for (const std::weak_ptr<void> &object : items) {
            EXPECT_TRUE(object.expired());
        }
    }

    TEST(FixedObjectListTest, ClearReleasesEverySlotAndRewinds)
    {
        FixedObjectList list(10);
        const std::vector<std::weak_ptr<void>> items = appendItems(list, 7);
        list.clear();
        EXPECT_EQ(list.size(), 0u);
        EXPECT_FALSE(list.full());
        for (const std::weak_ptr<void> &object : items) {
            EXPECT_TRUE(object.expired());
        }
        EXPECT_EQ(list.append(item()), 0u);
        EXPECT_EQ(list.size(), 1u);
    }

}
