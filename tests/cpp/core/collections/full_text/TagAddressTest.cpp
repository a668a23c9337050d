/*
 * Checks how TagAddress orders and equates raw 64-bit values, by running a table of pairs through
 * both comparison operators.
 */
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <type_traits>

#include <core/collections/full_text/TagAddress.hpp>

namespace hvk
{

    static_assert(std::is_trivially_copyable_v<TagAddress>);

    TEST(TagAddressTest, PassiveTagComparesAsItsLowBits)
    {
        // Only bit 62 is set here, so the mark field in bits 50 to 63 reads exactly 0x1000.
        constexpr std::uint64_t passive = std::uint64_t(0x1000) << 50;
        constexpr std::uint64_t low = (std::uint64_t(1) << 50) - 1;
        struct Case
        {
            std::uint64_t left;
            std::uint64_t right;
            // The ordering is weak because two different stored values, such as passive | 5 and 5,
            // can be equivalent.
            std::weak_ordering expected;
        };
        const Case cases[] = {
            {passive | 5, 5, std::weak_ordering::equivalent},
            {passive | low, low, std::weak_ordering::equivalent},
            {passive, 0, std::weak_ordering::equivalent},
            {passive | 7, 6, std::weak_ordering::greater},
            {passive | 7, 8, std::weak_ordering::less},
            // Any other mark in bits 50 to 63 keeps the whole value.
            {(std::uint64_t(0x1001) << 50) | 5, 5, std::weak_ordering::greater},
            {(std::uint64_t(0x3000) << 50) | 5, passive | 6, std::weak_ordering::greater},
            {(std::uint64_t(0x0FFF) << 50) | 5, passive | 6, std::weak_ordering::greater},
            {std::uint64_t(0x0001) << 50, passive | low, std::weak_ordering::greater},
            {3, 4, std::weak_ordering::less},
        };
        for (const auto &c : cases) {
            const TagAddress left(c.left), right(c.right);
            EXPECT_EQ(left <=> right, c.expected) << std::hex << c.left << " " << c.right;
            // Equality must agree with the ordering: it holds exactly where <=> gives equivalent,
            // even when the raw bits differ.
            EXPECT_EQ(left == right, c.expected == 0) << std::hex << c.left << " " << c.right;
        }
    }

}
