// checksum: the XOR of the 64-bit words of a byte range; 0 for an empty range. Folds four
// 128-bit lanes at a time before the tail, which gives the word-by-word XOR. Reentrant.
#pragma once

#include <cstdint>
#include <cstring>

namespace hvk
{

    // Requires: end - begin is a multiple of 8.
    inline std::uint64_t checksum(const void *begin, const void *end)
    {
        const auto *at = static_cast<const std::uint8_t *>(begin);
        const auto *stop = static_cast<const std::uint8_t *>(end);
        constexpr std::size_t c_word = sizeof(std::uint64_t);
        constexpr std::size_t c_lanes = 8; // four 128-bit lanes of two words each
        std::uint64_t lane[c_lanes] = {};
        while (static_cast<std::size_t>(stop - at) >= c_lanes * c_word) {
            std::uint64_t words[c_lanes];
            std::memcpy(words, at, sizeof(words));
            for (std::size_t i = 0; i < c_lanes; ++i) {
                lane[i] ^= words[i];
            }
            at += sizeof(words);
        }
        std::uint64_t result = 0;
        for (std::uint64_t word : lane) {
            result ^= word;
        }
        for (; static_cast<std::size_t>(stop - at) >= c_word; at += c_word) {
            std::uint64_t word;
            std::memcpy(&word, at, c_word);
            result ^= word;
        }
        return result;
    }

}
