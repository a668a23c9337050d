/*
 * Tests two allocators with a fixed layout. OneShotAllocator has a single record of one address
 * and size, handed out again once it is freed. AlgoAllocator turns a counter into block addresses
 * through one function and turns addresses back into indexes through its reverse, so what counts
 * as allocated follows from the counter alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include <core/memory/AlgoAllocator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/OneShotAllocator.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(OneShotAllocatorTest, OneRecordOnce)
    {
        OneShotAllocator shot(5000, 36);
        // The size must match exactly: 35 bytes are refused although they would fit into 36.
        EXPECT_FALSE(OneShotAllocator(5000, 36).tryAlloc(35).has_value());
        testing::expectError<BadAddressException>([] { OneShotAllocator(5000, 36).free(5000); },
                                                  "OneShotAllocator invalid address: 5000");
        EXPECT_EQ(shot.tryAlloc(36), Address(5000));
        EXPECT_FALSE(shot.tryAlloc(36).has_value());
        // 5035 is the record's last byte, 5000 + 36 - 1. findAllocation accepts inner addresses,
        // while getAllocSize wants the start.
        EXPECT_EQ(shot.findAllocation(5035), (std::pair<Address, std::uint64_t>(5000, 36)));
        testing::expectError<BadAddressException>([&] { shot.findAllocation(5036); }, "Invalid address: 5036");
        testing::expectError<BadAddressException>([&] { shot.getAllocSize(5001); },
                                                  "OneShotAllocator invalid address: 5001");
        EXPECT_EQ(shot.getAllocSize(5000), 36u);
        shot.free(5000);
        EXPECT_FALSE(shot.isAllocated(5000));
        EXPECT_EQ(shot.tryAlloc(36), Address(5000));
    }

    TEST(AlgoAllocatorTest, BlocksByCounter)
    {
        // blocks of 100 bytes at 1000, 1200, 1400, ...; the reverse refuses odd hundreds
        AlgoAllocator algo([](std::uint32_t i) { return Address(1000 + 200 * std::uint64_t(i)); },
                           [](Address a) -> std::uint32_t {
                               if ((a - 1000) % 200 != 0) {
                                   THROWF(InternalException) << "not a block: " << a;
                               }
                               return static_cast<std::uint32_t>((a - 1000) / 200);
                           },
                           100);
        EXPECT_EQ(algo.getRootAddress(), Address(1000));
        EXPECT_EQ(algo.alloc(1), Address(1000));
        // The requested size has no effect: 1, 7000 and 0 bytes each take the next block.
        EXPECT_EQ(algo.alloc(7000), Address(1200));
        EXPECT_EQ(algo.alloc(0), Address(1400));
        // 1400 is block 2 and the counter stands at 3, so freeing it moves the counter back to 2.
        algo.free(1400);
        EXPECT_EQ(algo.alloc(1), Address(1400)) << "the last block again";
        // Block 0 is not the last one, so the counter stays at 3 and 1000 still counts as
        // allocated.
        algo.free(1000);
        EXPECT_EQ(algo.getNextIndex(), 3u) << "a hole is never handed out";
        EXPECT_TRUE(algo.isAllocated(1000));
        algo.free(1450);
        EXPECT_EQ(algo.getNextIndex(), 3u) << "an inner address is ignored";
        EXPECT_EQ(algo.getAllocSize(1200), 100u);
        // 1200 + 100 - 1240 leaves 60. The reverse function would refuse 1240 itself, so the
        // address has to be brought down to its block's start first.
        EXPECT_EQ(algo.getAllocSize(1240), 60u);
        // 1600 is block 3, which the counter has not reached yet.
        EXPECT_FALSE(algo.isAllocated(1600));
        testing::expectError<BadAddressException>([&] { algo.getAllocSize(1600); },
                                                  "AlgoAllocator: invalid address 1600");
        testing::expectError<BadAddressException>([&] { algo.free(1600); }, "AlgoAllocator: invalid address 1600");
        testing::expectError<BadAddressException>([&] { algo.findAllocation(1600); }, "Invalid address: 1600");
        // the reverse function's own error becomes a bad address
        testing::expectError<BadAddressException>([&] { algo.findAllocation(1100); }, "Invalid address: 1100");
        EXPECT_EQ(algo.findAllocation(1250), (std::pair<Address, std::uint64_t>(1200, 100)));
        algo.setMaxAddress(1850);
        // 1850 falls into block 4 at 1800, so the next index is 5.
        EXPECT_EQ(algo.getNextIndex(), 5u);
        testing::expectError<InternalException>([&] { algo.tryAllocUnique(1); },
                                                std::string("Allocator: unique allocation not supported by: ") +
                                                    typeid(algo).name());
    }

}
