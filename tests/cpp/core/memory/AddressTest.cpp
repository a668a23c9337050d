/*
 * Checks that an address compares and prints as its plain offset, and how an address and an
 * instance id share one 64-bit value.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <core/memory/Address.hpp>

namespace hvk
{

    TEST(AddressTest, ComparesAndPrintsAsItsOffset)
    {
        const Address address(4096);
        EXPECT_TRUE(address == 4096);
        EXPECT_TRUE(Address(0) == 0);
        EXPECT_TRUE(Address(1) < address);
        std::map<Address, int> by_address{{address, 1}, {Address(8), 2}};
        EXPECT_EQ(by_address.begin()->second, 2);
        std::ostringstream os;
        os << address;
        EXPECT_EQ(os.str(), "4096");
    }

    TEST(AddressTest, UniqueAddressKeepsAddressAndInstanceId)
    {
        const UniqueAddress unique(Address(0x10000), 5);
        EXPECT_EQ(unique.getValue(), (std::uint64_t(0x10000) << 14) | 5);
        EXPECT_EQ(unique.getAddress(), Address(0x10000));
        EXPECT_EQ(unique.getInstanceId(), 5);
        // The id has 14 bits, so 0x4001 loses bit 14 and becomes 1.
        EXPECT_EQ(UniqueAddress(Address(1), 0x4001).getInstanceId(), 1);
        // The address fills the higher bits and decides the order before the id.
        EXPECT_LT(UniqueAddress(Address(1), 9), UniqueAddress(Address(2), 0));
    }

}
