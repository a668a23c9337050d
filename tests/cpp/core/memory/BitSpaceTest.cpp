/*
 * Exercises a persistent bitset that hands out whole pages, where bit n stands for the page n + 1
 * pages below the bitset's own. The tests follow the mapping between bits and addresses, the span
 * (one more than the highest set bit), the answers for inner and free addresses, and the caller's
 * lower bound on addresses. A space is created once and then opened with the same arguments; after
 * a commit and a reopen, opening alone must find the bits again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include <core/memory/BitSpace.hpp>
#include <support/PageSpace.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::bit_space_test
{

    namespace
    {
        constexpr std::uint64_t PAGE = 4096;
        // a slab of 64 pages at 1 MiB; its header's address anchors the bit space
        constexpr std::uint64_t SLAB = 1 << 20;
        constexpr std::uint64_t SLAB_END = SLAB + 64 * PAGE;
        // The header lies inside the last page of the slab, the same page that serves as the
        // allocator's base.
        constexpr std::uint64_t HEADER = SLAB_END - 36;
    }

    TEST(BitSpaceTest, PagesGoDownFromTheSlabEndLowestFreeBitFirst)
    {
        testing::PageSpace space(PAGE);
        BitSpace<16384>::create(space.prefix(), HEADER, PAGE, -1);
        BitSpace<16384> bits(space.prefix(), HEADER, PAGE, -1);
        auto &allocator = bits.getBitsetAllocator();
        EXPECT_EQ(allocator.getBase(), SLAB_END - PAGE) << "the bitset's own page is never handed out";
        // Bits 0 to 3 are taken in turn. The last request, 5000 bytes, is larger than a page and
        // still gets just one.
        for (std::uint64_t i = 2; i <= 5; ++i) {
            EXPECT_EQ(bits.alloc(i * 1000), SLAB_END - i * PAGE) << "whatever size is asked";
        }
        EXPECT_EQ(allocator.getSpan(), 4u);
        bits.free(SLAB_END - 3 * PAGE);
        // Only bit 1 was cleared; bit 3 is still the highest one set, so the span stays at 4.
        EXPECT_EQ(allocator.getSpan(), 4u);
        EXPECT_EQ(bits.alloc(1), SLAB_END - 3 * PAGE) << "the freed page again";
        // freeing the highest unit lowers the span to the next highest set bit
        bits.free(SLAB_END - 4 * PAGE);
        // Bit 2 is already clear, so the search down from bit 3 has to pass over it and stop at
        // bit 1, giving a span of 2.
        bits.free(SLAB_END - 5 * PAGE);
        EXPECT_EQ(allocator.getSpan(), 2u);

        // inner addresses: ignored by free, the rest of the page for the size, the page start
        const Address inner = SLAB_END - 2 * PAGE + 100;
        bits.free(inner);
        // 100 bytes into the page, 3996 remain. The answer also shows that the free of this inner
        // address left the bit set.
        EXPECT_EQ(allocator.getAllocSize(inner), PAGE - 100);
        EXPECT_EQ(allocator.findAllocation(inner), (std::pair<Address, std::uint64_t>(SLAB_END - 2 * PAGE, PAGE)));
        std::ostringstream identity;
        identity << static_cast<const void *>(&allocator);
        const Address free_page = SLAB_END - 4 * PAGE;
        testing::expectError<BadAddressException>(
            [&] { allocator.getAllocSize(free_page); },
            "BitsetAllocator " + identity.str() + " invalid address: " + std::to_string(free_page));
        testing::expectError<BadAddressException>([&] { bits.free(free_page); },
                                                  "Invalid address: " + std::to_string(free_page));
        // This address is in the bitset's own page, above the first page that has a bit.
        testing::expectError<BadAddressException>([&] { allocator.findAllocation(SLAB_END - 10); },
                                                  "Invalid address: " + std::to_string(SLAB_END - 10));
        EXPECT_FALSE(allocator.isAllocated(free_page));
    }

    TEST(BitSpaceTest, TheBoundRefusesAndTheBitsSurviveReopen)
    {
        testing::PageSpace space(PAGE);
        BitSpace<16384>::create(space.prefix(), HEADER, PAGE, -1);
        {
            BitSpace<16384> bits(space.prefix(), HEADER, PAGE, -1);
            bits.alloc(1);
            bits.alloc(1);
            std::uint64_t bound = SLAB_END - 4 * PAGE + 1;
            std::uint64_t calls = 0;
            // The callback captures by reference, so assigning to bound later moves the limit
            // without setting it again.
            bits.setDynamicBounds([&] {
                ++calls;
                return bound;
            });
            // The next page starts at SLAB_END - 4 * PAGE, one byte below the bound. Once the
            // bound equals that start the page is granted, so the limit is inclusive.
            EXPECT_FALSE(bits.getBitsetAllocator().tryAlloc(1).has_value()) << "free bits remain";
            bound = SLAB_END - 4 * PAGE;
            EXPECT_EQ(bits.getBitsetAllocator().tryAlloc(1), SLAB_END - 4 * PAGE);
            EXPECT_EQ(calls, 2u);
            // The bitset is committed before the prefix that holds it, and both before the reopen,
            // which has to find bits 0 to 2.
            bits.getBitsetAllocator().commit();
            space.prefix()->commit();
        }
        space.reopen();
        BitSpace<16384> bits(space.prefix(), HEADER, PAGE, -1);
        EXPECT_EQ(bits.getBitsetAllocator().getSpan(), 3u);
        EXPECT_TRUE(bits.getBitsetAllocator().isAllocated(SLAB_END - 4 * PAGE));
        // every bit set: empty without calling the bound
        for (int i = 3; i < 16384; ++i) {
            bits.alloc(1);
        }
        // A bound of 0 would permit any address, so the refusal below can come only from the full
        // bitset.
        bits.setDynamicBounds([]() -> std::uint64_t {
            ADD_FAILURE() << "the bound is not asked";
            return 0;
        });
        EXPECT_FALSE(bits.getBitsetAllocator().tryAlloc(1).has_value());
    }

}
