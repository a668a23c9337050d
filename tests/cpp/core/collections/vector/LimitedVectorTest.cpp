/*
 * Tests a vector split into page-sized blocks whose addresses stand in a root block. A block is
 * made by the first getBlock for its index or by reserve, and later calls return the handle
 * already held. With 4096-byte pages the root has 4096 / 8 = 512 entries and a block holds 4096 /
 * 2 = 2048 values. The first test also commits the vector, then its memspace, and opens the vector
 * again at its root address.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <core/collections/vector/LimitedVector.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        using Vector = LimitedVector<std::uint16_t>;

        // Reads the root through a handle of its own, past the vector's cached state. Entry i + 1
        // holds the address of block i, or 0 while that block is not made.
        std::uint64_t rootEntry(const Vector &vector, Memspace &memspace, std::uint64_t i)
        {
            return Vector::root_type(mptr(memspace, vector.getAddress()))->get(i);
        }
    }

    TEST(LimitedVectorTest, BlocksAreMadeOnFirstUseOrByReserveAndSurviveReopen)
    {
        testing::PageMemspace pm(PAGE);
        Address root;
        Address block3;
        {
            Vector vector(pm.memspace(), PAGE, 0x3FFF);
            root = vector.getAddress();
            EXPECT_EQ(vector.getMaxBlockCount(), 512u);
            EXPECT_EQ(vector.getBlockSize(), 2048u);
            for (std::uint64_t i = 0; i < 512; ++i) {
                ASSERT_EQ(rootEntry(vector, pm.memspace(), i), 0u);
            }
            auto &block = vector.getBlock(3);
            block3 = block.getAddress();
            EXPECT_EQ(rootEntry(vector, pm.memspace(), 4), block3);
            EXPECT_EQ(rootEntry(vector, pm.memspace(), 0), 1u);
            // An unchanged next index shows that the second getBlock allocates no page.
            const std::uint32_t pages = pm.allocator().getNextIndex();
            EXPECT_EQ(&vector.getBlock(3), &block) << "the cached handle, nothing written";
            EXPECT_EQ(pm.allocator().getNextIndex(), pages);
            block.modify()->set(7, 41);

            vector.getBlock(5);
            vector.getBlock(2);
            EXPECT_NE(rootEntry(vector, pm.memspace(), 3), 0u);
            // Counts the blocks made, here 2, 3 and 5, not the highest index.
            EXPECT_EQ(vector.getBlockCount(), 3u);
            vector.commit();
        }
        pm.commit();
        pm.reopen();
        Vector vector(pm.memspace(), PAGE, 0x3FFF, root);
        EXPECT_EQ(vector.getBlock(3).getAddress(), block3);
        EXPECT_EQ(vector.getBlock(3)->get(7), 41u);
        EXPECT_EQ(vector.getBlock(3)->get(8), 0u);
    }

    TEST(LimitedVectorTest, ReserveAndTheLimits)
    {
        testing::PageMemspace pm(PAGE);
        Vector vector(pm.memspace(), PAGE, 0x3FFF);
        vector.reserve(100);
        EXPECT_EQ(vector.getBlockCount(), 1u);
        vector.reserve(16384);
        // The block of index 16384 itself is made too: 16384 / 2048 = 8, so blocks 0 to 8 exist.
        EXPECT_EQ(vector.getBlockCount(), 9u);
        for (std::uint64_t i = 1; i <= 9; ++i) {
            EXPECT_NE(rootEntry(vector, pm.memspace(), i), 0u) << i;
        }
        EXPECT_EQ(rootEntry(vector, pm.memspace(), 10), 0u);
        const Address block8 = Address(rootEntry(vector, pm.memspace(), 9));
        EXPECT_EQ(vector.getBlock(8).getAddress(), block8) << "opened, not made";
        EXPECT_EQ(vector.getBlockCount(), 9u);

        // the root has room for blocks 0 .. P / 8 - 2
        testing::expectError<InternalException>([&] { vector.getBlock(511); },
                                                "LimitedVector: block index out of range: 511");
        // Index 511 * 2048 falls in block 511, one past the last; the refused call adds no block.
        testing::expectError<InternalException>([&] { vector.reserve(511 * 2048); },
                                                "LimitedVector: block index out of range: 511");
        EXPECT_EQ(vector.getBlockCount(), 9u);
        testing::expectError<InternalException>(
            [&] { Vector(pm.memspace(), 4100, 1); }, "LimitedVector: page size must be a multiple of address size: 4100 % 8");
        // 4097 is no multiple of 8 either, but opening at an address reports the value size.
        testing::expectError<InternalException>([&] { Vector(pm.memspace(), 4097, 1, Address(4096)).getBlockSize(); },
                                                "LimitedVector: page size must be a multiple of value size: 4097 % 2");
    }

}
