// sortValues(values, room): sorts the u64 values of one posting list's pending group ascending,
// for a flush. Groups of a few hundred values and more are sorted by counting passes over the
// bytes in which the values differ, least significant first (values of one group, object
// addresses close together, differ in few bytes); shorter ones by comparisons. room is scratch
// space, reused from group to group so that a flush allocates it once.
// A plain function over the caller's vectors: thread-safe as they are.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk::ft_sort
{

    // Below this many values, a comparison sort costs less than the counting passes' tables.
    inline constexpr std::size_t c_counting_from = 256;

    inline void sortValues(std::vector<std::uint64_t> &values, std::vector<std::uint64_t> &room)
    {
        if (values.size() < c_counting_from) {
            std::sort(values.begin(), values.end());
            return;
        }
        std::uint64_t any = 0;
        std::uint64_t all = ~std::uint64_t(0);
        for (const std::uint64_t value : values) {
            any |= value;
            all &= value;
        }
        const std::uint64_t differing = any ^ all;
        room.resize(values.size());
        for (unsigned shift = 0; shift < 64; shift += 8) {
            if (((differing >> shift) & 0xFF) == 0) {
                continue;
            }
            std::array<std::size_t, 256> at{};
            for (const std::uint64_t value : values) {
                ++at[(value >> shift) & 0xFF];
            }
            std::size_t start = 0;
            for (std::size_t &slot : at) {
                const std::size_t count = slot;
                slot = start;
                start += count;
            }
            for (const std::uint64_t value : values) {
                room[at[(value >> shift) & 0xFF]++] = value;
            }
            values.swap(room);
        }
    }

}
