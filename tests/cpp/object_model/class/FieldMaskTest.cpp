/*
 * Checks the byte layout of a field mask, which packs the rights of two offsets into each byte.
 * The even offset uses the low four bits and the odd one the high four. Tests set rights by
 * offset, compare the raw bytes and read the rights back.
 */
#include "object_model/class/ClassPartsTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <core/memory/Address.hpp>
#include <object_model/class/FieldMask.hpp>

namespace hvk::object_model
{

    namespace
    {
        constexpr FieldMaskFlags READ_UPDATE{FieldMaskOptions::READ, FieldMaskOptions::UPDATE};

        // Copies the whole mask, so a comparison also catches a wrong length or a stray byte.
        std::vector<std::uint8_t> bytesOf(const FieldMask &mask) { return {mask.begin(), mask.end()}; }
    }

    class FieldMaskTest : public hvk::test::ClassPartsTest
    {
    protected:
        // Makes a new mask through the object cache, so its address has to be asked for before a
        // reopen.
        std::shared_ptr<FieldMask> newMask()
        {
            return m_fixture->getObjectCache().pull<FieldMask>(true, static_cast<Memspace &>(*m_fixture));
        }
        // Looks in the cache first and opens the stored mask at the address if it is not there.
        std::shared_ptr<FieldMask> maskAt(Address address)
        {
            return m_fixture->getObjectCache().findOrPull<FieldMask>(address, true, mptr(*m_fixture, address));
        }
    };

    TEST_F(FieldMaskTest, settingAnOffsetGrowsTheMaskToItsByte)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            const auto mask = newMask();
            address = mask->getAddress();
            EXPECT_FALSE(mask->getAssignedMask(0));
            mask->setMask(5, READ_UPDATE);
            // Offset 5 is in byte 5 / 2 = 2, high half; read 2 + update 4 = 6 gives 0x60.
            EXPECT_EQ(bytesOf(*mask), (std::vector<std::uint8_t>{0, 0, 0x60}));
        }
        reopen();
        const auto mask = maskAt(address);
        EXPECT_EQ(bytesOf(*mask), (std::vector<std::uint8_t>{0, 0, 0x60}));
        for (std::uint32_t offset = 0; offset < 5; ++offset) {
            EXPECT_EQ(mask->getAssignedMask(offset), FieldMaskFlags()) << offset;
        }
        // Offsets 0-4 count as assigned with no rights since their bytes exist. Offset 6 needs
        // byte 3, past the end, so it has no value, which getMask turns into no rights.
        EXPECT_EQ(mask->getAssignedMask(5), READ_UPDATE);
        EXPECT_EQ(mask->getAssignedMask(6), std::nullopt);
        EXPECT_EQ(mask->getMask(6), FieldMaskFlags());
        EXPECT_EQ(mask->getMask(1000), FieldMaskFlags());
    }

    TEST_F(FieldMaskTest, eachOffsetKeepsItsNeighbourNibble)
    {
        FixtureLock lock(m_fixture);
        const auto mask = newMask();
        // both nibbles of byte 1, then each rewritten alone; bits above the nibble are dropped
        mask->setMask(2, FieldMaskOptions::CREATE);
        mask->setMask(3, FieldMaskOptions::DELETE);
        // Create (1) for offset 2 is the low half of byte 1 and delete (8) for offset 3 the high
        // half.
        EXPECT_EQ(bytesOf(*mask), (std::vector<std::uint8_t>{0, 0x81}));
        // Only the low four bits of 0x1E, 0xE, are stored; the extra bit would otherwise spill
        // into offset 3.
        mask->setMask(2, FieldMaskFlags::fromValue(0x1E));
        EXPECT_EQ(bytesOf(*mask), (std::vector<std::uint8_t>{0, 0x8E}));
        mask->setMask(3, FieldMaskFlags());
        EXPECT_EQ(bytesOf(*mask), (std::vector<std::uint8_t>{0, 0x0E}));
        EXPECT_EQ(mask->getMask(2), FieldMaskFlags::fromValue(0xE));
        EXPECT_EQ(mask->getAssignedMask(3), FieldMaskFlags());
        // a growth over several blocks leaves every new byte unset
        mask->setMask(20001, FieldMaskOptions::READ);
        const std::vector<std::uint8_t> bytes = bytesOf(*mask);
        // 20001 / 2 = 10000 is the last byte's index, so the mask has 10001 bytes.
        ASSERT_EQ(bytes.size(), 10001u);
        EXPECT_EQ(bytes[1], 0x0E);
        EXPECT_EQ(bytes[10000], 0x20);
        // All but bytes 1 and 10000 are zero: 10001 - 2 = 9999.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 9999);
        EXPECT_EQ(FieldMask::getSlot(7), 3u);
        EXPECT_EQ(FieldMask::getShift(7), 4u);
        EXPECT_EQ(FieldMask::decode(0xA5, 4), 0xA);
    }

}
