#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <core/collections/full_text/FT_ValueSort.hpp>

namespace hvk
{

    namespace
    {
        // Values that differ in the given bits only (over a fixed base), drawn from few choices
        // when choices > 0, so that runs repeat.
        struct Shape
        {
            const char *m_name;
            std::uint64_t m_varying;
            std::uint64_t m_choices;
        };

        // Group sizes on both sides of the switch to counting passes, and shapes whose differing
        // bytes are low, high, scattered, one only, none, or with repeats; the scratch space is
        // carried from group to group as a flush does, shrinking and growing.
        TEST(FT_ValueSortTest, MatchesAComparisonSort)
        {
            const Shape shapes[] = {
                {"addresses", 0x1FFFF0ull, 0},    {"all bits", ~0ull, 0}, {"high byte", 0xFF00000000000000ull, 0},
                {"scattered", 0xF0000F000F0F00F0ull, 0}, {"one byte", 0x0000FF0000ull, 0}, {"equal", 0, 0},
                {"repeats", ~0ull, 7},
            };
            const std::size_t sizes[] = {0, 1, 2, ft_sort::c_counting_from - 1, ft_sort::c_counting_from, 1000, 5000};
            for (const std::uint32_t seed : {1u, 2u, 3u}) {
                std::mt19937_64 rng(seed);
                std::vector<std::uint64_t> room;
                for (const Shape &shape : shapes) {
                    for (const std::size_t size : sizes) {
                        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << shape.m_name << ", " << size);
                        const std::uint64_t base = rng() & ~shape.m_varying;
                        std::vector<std::uint64_t> choices;
                        for (std::uint64_t c = 0; c < shape.m_choices; ++c) {
                            choices.push_back(base | (rng() & shape.m_varying));
                        }
                        std::vector<std::uint64_t> values;
                        for (std::size_t i = 0; i < size; ++i) {
                            values.push_back(choices.empty() ? base | (rng() & shape.m_varying)
                                                             : choices[rng() % choices.size()]);
                        }
                        std::vector<std::uint64_t> expected = values;
                        std::sort(expected.begin(), expected.end());
                        ft_sort::sortValues(values, room);
                        ASSERT_EQ(values, expected);
                    }
                }
            }
        }
    }

}
