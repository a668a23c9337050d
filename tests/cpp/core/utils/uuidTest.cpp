/*
 * Checks that an identifier is the first output of a 64-bit Mersenne Twister seeded from two
 * 32-bit draws, and that identifiers made without an explicit source stay distinct over a thousand
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include <core/utils/uuid.hpp>

namespace hvk
{

    namespace
    {
        // Hands out the given 32-bit words in order and counts the draws.
        struct ScriptedSource
        {
            std::uint32_t m_words[2];
            int m_draws = 0;
            unsigned operator()() { return m_words[m_draws++]; }
        };
    }

    TEST(UuidTest, SeedsTheEngineWithSixtyFourBitsOfTheSource)
    {
        const ScriptedSource sources[] = {
            {{0x89abcdef, 0x01234567}},
            {{0x89abcdef, 0x01234568}},
            {{0x89abcdef, 0x00000000}},
            {{0x00000000, 0x00000001}},
            {{0xffffffff, 0xffffffff}},
        };
        std::set<std::uint64_t> seen;
        for (ScriptedSource source : sources) {
            // The first draw is the low half: 0x89abcdef followed by 0x01234567 gives the seed
            // 0x0123456789abcdef.
            const std::uint64_t seed = std::uint64_t(source.m_words[1]) << 32 | source.m_words[0];
            // The loop variable is a fresh copy with no draws yet, and the call counts its draws
            // in that copy.
            const std::uint64_t uuid = make_UUID(source);
            EXPECT_EQ(source.m_draws, 2);
            EXPECT_EQ(uuid, std::mt19937_64(seed)()) << std::hex << seed;
            seen.insert(uuid);
        }
        // Seeds that differ only in their high half give different identifiers.
        EXPECT_EQ(seen.size(), std::size(sources));
    }

    TEST(UuidTest, DeviceIdentifiersAreDistinctAndUseTheHighBits)
    {
        std::set<std::uint64_t> seen;
        std::uint64_t any_high = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::uint64_t uuid = make_UUID();
            seen.insert(uuid);
            // A generator yielding only 32 significant bits would leave this at 0.
            any_high |= uuid >> 32;
        }
        EXPECT_EQ(seen.size(), 1000u);
        EXPECT_NE(any_high, 0u);
    }

}
