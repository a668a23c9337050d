/*
 * Mixes the input in 8-byte blocks, then the 0 to 7 bytes left over, then scrambles the state once
 * more so that late bytes reach all parts of the result.
 */
#include "murmurhash.hpp"

#include <bit>
#include <cstring>

namespace hvk
{

    std::uint64_t murmurhash64A(const void *data, std::uint64_t length, std::uint64_t seed)
    {
        constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
        constexpr int r = 47;

        const auto *bytes = static_cast<const std::uint8_t *>(data);
        // The length enters the starting state, so zero-filled inputs of different lengths start
        // apart.
        std::uint64_t h = seed ^ (length * m);

        // For length 13 this is 8 bytes in, leaving 5 for the switch.
        const std::uint8_t *const blocks_end = bytes + (length & ~std::uint64_t(7));
        for (; bytes != blocks_end; bytes += 8) {
            std::uint64_t k;
            std::memcpy(&k, bytes, 8);
            if constexpr (std::endian::native == std::endian::big) {
                k = __builtin_bswap64(k);
            }
            k *= m;
            k ^= k >> r;
            k *= m;
            h ^= k;
            h *= m;
        }

        // Each case falls through to the lower bytes, placing them as a little-endian word would.
        // The multiplication under case 1 thus runs once for a tail of 1 to 7 bytes and not at all
        // for an empty one.
        switch (length & 7) {
        case 7:
            h ^= std::uint64_t(bytes[6]) << 48;
            [[fallthrough]];
        case 6:
            h ^= std::uint64_t(bytes[5]) << 40;
            [[fallthrough]];
        case 5:
            h ^= std::uint64_t(bytes[4]) << 32;
            [[fallthrough]];
        case 4:
            h ^= std::uint64_t(bytes[3]) << 24;
            [[fallthrough]];
        case 3:
            h ^= std::uint64_t(bytes[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= std::uint64_t(bytes[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= std::uint64_t(bytes[0]);
            h *= m;
        }

        h ^= h >> r;
        h *= m;
        h ^= h >> r;
        return h;
    }

}
