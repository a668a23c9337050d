#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>

#include <core/exception/Exceptions.hpp>
#include <core/memory/Allocator.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        // Hands out consecutive addresses up to a limit; keeps every optional default.
        class BumpAllocator : public Allocator
        {
        public:
            explicit BumpAllocator(std::uint64_t limit) : m_limit(limit) {}

            std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                            std::uint8_t) override
            {
                if (m_next + size > m_limit) {
                    return std::nullopt;
                }
                const Address address(m_next);
                m_sizes[m_next] = size;
                m_next += size;
                return address;
            }
            void free(Address address) override { m_sizes.erase(address); }
            std::uint64_t getAllocSize(Address address) const override { return m_sizes.at(address); }
            bool isAllocated(Address address, std::uint64_t *size_of_result) const override
            {
                const auto it = m_sizes.find(address);
                if (it == m_sizes.end()) {
                    return false;
                }
                if (size_of_result) {
                    *size_of_result = it->second;
                }
                return true;
            }
            void commit() const override {}
            void detach() const override {}

        private:
            std::uint64_t m_limit;
            std::uint64_t m_next = 16;
            std::map<std::uint64_t, std::uint64_t> m_sizes;
        };
    }

    TEST(AllocatorTest, ThrowingWrappersAndRefusals)
    {
        BumpAllocator bump(64);
        // Callers reach allocators through the interface.
        Allocator &allocator = bump;
        EXPECT_EQ(allocator.alloc(32), Address(16));
        testing::expectError<InternalException>([&] { allocator.alloc(32); }, "Allocator: out of memory");
        EXPECT_EQ(allocator.tryAlloc(32), std::nullopt);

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
        EXPECT_FALSE(allocator.isAllocated(Address(address + 1), 3, nullptr));
        allocator.free(address);
        EXPECT_FALSE(allocator.isAllocated(address, 0, nullptr));
    }

}
