#include "object_model/class/ClassPartsTestSupport.hpp"

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/class/FieldSafe.hpp>

namespace hvk::object_model
{

    class FieldSafeTest : public test::ClassPartsTest
    {
    };

    TEST_F(FieldSafeTest, recordNamesItsMapperAndMasks)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            FieldSafe safe(*m_fixture, m_fixture->getObjectCache());
            address = safe.getAddress();
            EXPECT_EQ(safe.getFieldIDMapper().assignFieldOffset("z"), 64u);
            EXPECT_EQ(safe.getFieldIDMapper().assignFieldOffset(FieldID(130)), 129u);
            safe.getFieldMaskManager().createFieldMask(7)->setMask(64, FieldMaskOptions::READ);

            const v_object<o_field_safe> record(mptr(*m_fixture, address));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(record.getData());
            EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 2), std::uint64_t(safe.getFieldIDMapper().getAddress()));
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 10), std::uint64_t(safe.getFieldMaskManager().getAddress()));
            safe.commit();
        }
        reopen();
        const FieldSafe safe(mptr(*m_fixture, address), m_fixture->getObjectCache());
        EXPECT_EQ(safe.getFieldIDMapper().tryGetNameOffset("z"), 64u);
        EXPECT_EQ(safe.getFieldIDMapper().tryGetAssignedFieldOffset(FieldID(130)), 129u);
        const auto mask = safe.getFieldMaskManager().tryGetFieldMask(7);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->getMask(64), FieldMaskOptions::READ);
    }

}
