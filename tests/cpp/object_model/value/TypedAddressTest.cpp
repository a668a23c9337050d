/*
 * Checks how TypedAddress packs a class above a 50-bit address, both when converted from a
 * UniqueAddress and when edited in place.
 */
#include <gtest/gtest.h>

#include <object_model/value/TypedAddress.hpp>

namespace hvk::object_model
{

    TEST(TypedAddressTest, KeepsTheClassOverTheAddressOfAUniqueAddress)
    {
        // The low 14 bits, here 7, are not part of the address and must not reach the typed value.
        const UniqueAddress unique = UniqueAddress::fromValue((std::uint64_t(0x1234) << 14) | 7);
        const TypedAddress typed = toTypedAddress({unique, StorageClass::HVK_LIST});
        EXPECT_EQ(typed.m_value, (std::uint64_t(14) << 50) | 0x1234);
        EXPECT_EQ(typed.getAddress(), Address(0x1234));
        EXPECT_EQ(typed.getType(), StorageClass::HVK_LIST);

        // Each setter replaces its own bits only, even with every bit of the other part set.
        TypedAddress edited{~std::uint64_t(0)};
        edited.setAddress(Address(0x55));
        EXPECT_EQ(edited.getType(), StorageClass(0xFF));
        EXPECT_EQ(edited.getAddress(), Address(0x55));
        // Bits 58 to 63 were still set, so the exact value below also proves that setType clears
        // everything above the address.
        edited.setType(StorageClass::OBJECT_REF);
        EXPECT_EQ(edited.m_value, (std::uint64_t(13) << 50) | 0x55);
    }

}
