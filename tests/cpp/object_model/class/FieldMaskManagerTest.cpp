/*
 * Checks that a manager keeps one field mask per account number, creating it on request and
 * finding the same mask again after the prefix is reopened.
 */
#include "object_model/class/ClassPartsTestSupport.hpp"

#include <cstdint>
#include <memory>

#include <core/memory/Address.hpp>
#include <object_model/class/FieldMaskManager.hpp>

namespace hvk::object_model
{

    class FieldMaskManagerTest : public hvk::test::ClassPartsTest
    {
    protected:
        // Opens the stored manager; the masks it returns come through the fixture's object cache,
        // which it is given here.
        FieldMaskManager openManager(Address address)
        {
            return FieldMaskManager(mptr(*m_fixture, address), m_fixture->getObjectCache());
        }
    };

    TEST_F(FieldMaskManagerTest, oneMaskPerAccountSharedAndStored)
    {
        Address address;
        Address mask_of_7;
        {
            FixtureLock lock(m_fixture);
            FieldMaskManager manager(*m_fixture, m_fixture->getObjectCache());
            address = manager.getAddress();
            EXPECT_EQ(manager.tryGetFieldMask(7), nullptr);
            EXPECT_EQ(manager.size(), 0u) << "a read creates nothing";

            const auto first = manager.createFieldMask(7);
            // Creating twice must give the same object, or rights set through one pointer could be
            // missed through the other.
            const auto second = manager.createFieldMask(7);
            EXPECT_EQ(first, second);
            EXPECT_EQ(manager.tryGetFieldMask(7), first);
            EXPECT_EQ(manager.size(), 1u);
            first->setMask(1, FieldMaskOptions::READ);
            mask_of_7 = first->getAddress();

            const auto other = manager.createFieldMask(3);
            EXPECT_NE(other, first);
            other->setMask(0, FieldMaskOptions::UPDATE);
            EXPECT_EQ(manager.size(), 2u);
        }
        reopen();
        const FieldMaskManager manager = openManager(address);
        EXPECT_EQ(manager.size(), 2u);
        const auto mask = manager.tryGetFieldMask(7);
        ASSERT_NE(mask, nullptr);
        // The address ties the reopened mask to the one made for account 7, so the accounts were
        // not mixed up.
        EXPECT_EQ(mask->getAddress(), mask_of_7);
        EXPECT_EQ(manager.fieldMaskFromAddress(mask_of_7), mask);
        EXPECT_EQ(mask->getMask(1), FieldMaskOptions::READ);
        // Two offsets share a byte. Setting offset 1 grew the mask to byte 0 only, so offset 2
        // lies past its end.
        EXPECT_EQ(mask->getAssignedMask(2), std::nullopt);
        EXPECT_EQ(manager.tryGetFieldMask(3)->getMask(0), FieldMaskOptions::UPDATE);
        EXPECT_EQ(manager.tryGetFieldMask(4), nullptr);
    }

}
