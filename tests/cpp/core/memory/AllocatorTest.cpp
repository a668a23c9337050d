/*
 * Checks what callers of the allocator interface get from a simple implementation: throwing and
 * non-throwing allocation, refusal of optional features, and the overloads that take a realm. The
 * calls go through a base reference, so the interface's own overloads are the ones found.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include <core/exception/Exceptions.hpp>
#include <core/memory/Allocator.hpp>
#include <support/BumpAllocator.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    using testing::BumpAllocator;

    TEST(AllocatorTest, ThrowingWrappersAndRefusals)
    {
        BumpAllocator bump(64);
        // Callers reach allocators through the interface.
        Allocator &allocator = bump;
        // This block spans 16 to 48; another 32 bytes would end at 80, past the 64 available, so
        // alloc throws where tryAlloc answers with an empty optional.
        EXPECT_EQ(allocator.alloc(32), Address(16));
        testing::expectError<InternalException>([&] { allocator.alloc(32); }, "Allocator: out of memory");
        EXPECT_EQ(allocator.tryAlloc(32), std::nullopt);

        // The spelling of a type name depends on the compiler, so the expected messages are built
        // from it at run time.
        const std::string name = typeid(BumpAllocator).name();
        testing::expectError<InternalException>([&] { allocator.allocUnique(8); },
                                                "Allocator: unique allocation not supported by: " + name);
        testing::expectError<InternalException>(
            [&] { allocator.findAllocation(Address(20)); },
            "Allocator: allocation lookup by inner address not supported by: " + name);
        testing::expectError<InternalException>([&] { allocator.findAllocation(Address(20), 1); },
                                                "Allocator: allocation lookup by inner address not supported by: " + name);
        testing::expectError<InternalException>([&] { allocator.getRange(1); }, "Invalid / unsupported slot number");
        const auto range = allocator.getRange(0);
        EXPECT_EQ(range.first, Address(0));
        EXPECT_FALSE(range.second);
        // Slot 0 has no upper end, so even an address far beyond the 64 bytes counts as in range.
        EXPECT_TRUE(allocator.inRange(Address(1) << 40));
    }

    TEST(AllocatorTest, RealmFormsAnswerAsThePlainForms)
    {
        BumpAllocator bump(1024);
        Allocator &allocator = bump;
        const Address address = allocator.alloc(24);
        std::uint64_t size = 0;
        EXPECT_TRUE(allocator.isAllocated(address, 3, &size));
        EXPECT_EQ(size, 24u);
        EXPECT_EQ(allocator.getAllocSize(address, 3), 24u);
        // One byte past the start lies inside the block but is not the address of an allocation.
        EXPECT_FALSE(allocator.isAllocated(Address(address + 1), 3, nullptr));
        allocator.free(address);
        EXPECT_FALSE(allocator.isAllocated(address, 0, nullptr));
    }

}
