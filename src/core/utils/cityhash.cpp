/*
 * Hashes a byte string by one of four routes chosen by its length: 0 to 16, 17 to 32, 33 to 64, or
 * more than 64 bytes. The short routes read from both ends of the input and let the reads overlap,
 * so they need no padding. The long route seeds its state from the last 64 bytes, then folds in
 * 64-byte chunks from the front. Arithmetic wraps modulo 2^64, and a change to a constant, a
 * rotation count or the order of steps gives other hashes.
 */
#include "cityhash.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace hvk
{

    namespace
    {
        // These multipliers are odd, so multiplying by one modulo 2^64 keeps distinct values
        // distinct.
        constexpr std::uint64_t k0 = 0xc3a5c85c97cb3127ull;
        constexpr std::uint64_t k1 = 0xb492b66fbe98f273ull;
        constexpr std::uint64_t k2 = 0x9ae16a3b2f90404full;
        constexpr std::uint64_t k3 = 0xc949d7c7509e6557ull;

        std::uint64_t fetch64(const std::uint8_t *p)
        {
            std::uint64_t value;
            // Copying the bytes lets p have any alignment, which a load through a cast pointer
            // would not.
            std::memcpy(&value, p, sizeof(value));
            if constexpr (std::endian::native == std::endian::big) {
                value = __builtin_bswap64(value);
            }
            return value;
        }

        // The word is widened to 64 bits, so callers can shift it left without losing its top
        // bits.
        std::uint64_t fetch32(const std::uint8_t *p)
        {
            std::uint32_t value;
            std::memcpy(&value, p, sizeof(value));
            if constexpr (std::endian::native == std::endian::big) {
                value = __builtin_bswap32(value);
            }
            return value;
        }

        std::uint64_t rotate(std::uint64_t value, int shift)
        {
            // Zero is handled apart because shifting a 64-bit value left by 64 is undefined.
            return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
        }

        // Requires: 0 < shift < 64.
        std::uint64_t rotateByAtLeast1(std::uint64_t value, int shift)
        {
            return (value >> shift) | (value << (64 - shift));
        }

        // Folds the top 17 bits into the lowest 17 and leaves the others unchanged.
        std::uint64_t shiftMix(std::uint64_t value) { return value ^ (value >> 47); }

        // Mixes two words into one; high enters twice, so the order of the arguments matters.
        std::uint64_t hash128to64(std::uint64_t low, std::uint64_t high)
        {
            constexpr std::uint64_t mul = 0x9ddfea08eb382d69ull;
            std::uint64_t a = (low ^ high) * mul;
            a ^= a >> 47;
            std::uint64_t b = (high ^ a) * mul;
            b ^= b >> 47;
            return b * mul;
        }

        std::uint64_t hashLen16(std::uint64_t u, std::uint64_t v) { return hash128to64(u, v); }

        std::uint64_t hashLen0to16(const std::uint8_t *s, std::uint64_t len)
        {
            if (len > 8) {
                const std::uint64_t a = fetch64(s);
                // Below 16 bytes the two words overlap: with len 9 they start at offsets 0 and 1.
                // The rotation by len lies within 9 to 16, as rotateByAtLeast1 requires.
                const std::uint64_t b = fetch64(s + len - 8);
                return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
            }
            if (len >= 4) {
                const std::uint64_t a = fetch32(s);
                return hashLen16(len + (a << 3), fetch32(s + len - 4));
            }
            if (len > 0) {
                // With len 1 all three bytes are s[0]; with len 2, b and c are both s[1]; with len
                // 3 they are s[0], s[1] and s[2].
                const std::uint8_t a = s[0];
                const std::uint8_t b = s[len >> 1];
                const std::uint8_t c = s[len - 1];
                const std::uint32_t y = static_cast<std::uint32_t>(a) + (static_cast<std::uint32_t>(b) << 8);
                const std::uint32_t z = static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(c) << 2);
                return shiftMix(y * k2 ^ z * k3) * k2;
            }
            // An empty input reads no memory and hashes to k2.
            return k2;
        }

        std::uint64_t hashLen17to32(const std::uint8_t *s, std::uint64_t len)
        {
            // Words at 0, 8, len - 16 and len - 8 cover the whole input; with len 17 the last two
            // start at 1 and 9.
            const std::uint64_t a = fetch64(s) * k1;
            const std::uint64_t b = fetch64(s + 8);
            const std::uint64_t c = fetch64(s + len - 8) * k2;
            const std::uint64_t d = fetch64(s + len - 16) * k0;
            return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
        }

        std::uint64_t hashLen33to64(const std::uint8_t *s, std::uint64_t len)
        {
            // The first 32 bytes go into vf and vs, the last 32 into wf and ws; the two ranges
            // overlap when len is below 64.
            std::uint64_t z = fetch64(s + 24);
            std::uint64_t a = fetch64(s) + (len + fetch64(s + len - 16)) * k0;
            std::uint64_t b = rotate(a + z, 52);
            std::uint64_t c = rotate(a, 37);
            a += fetch64(s + 8);
            c += rotate(a, 7);
            a += fetch64(s + 16);
            const std::uint64_t vf = a + z;
            const std::uint64_t vs = b + rotate(a, 31) + c;
            a = fetch64(s + 16) + fetch64(s + len - 32);
            z = fetch64(s + len - 8);
            b = rotate(a + z, 52);
            c = rotate(a, 37);
            a += fetch64(s + len - 24);
            c += rotate(a, 7);
            a += fetch64(s + len - 16);
            const std::uint64_t wf = a + z;
            const std::uint64_t ws = b + rotate(a, 31) + c;
            const std::uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
            return shiftMix(r * k0 + vs) * k2;
        }

        // (first, second) of 32 bytes mixed into two seeds.
        std::pair<std::uint64_t, std::uint64_t> weakHashLen32WithSeeds(const std::uint8_t *s, std::uint64_t a,
                                                                       std::uint64_t b)
        {
            const std::uint64_t w = fetch64(s);
            const std::uint64_t x = fetch64(s + 8);
            const std::uint64_t y = fetch64(s + 16);
            const std::uint64_t z = fetch64(s + 24);
            a += w;
            b = rotate(b + a + z, 21);
            // Keeps the sum of a and the first word, which the second result needs after a has
            // moved on.
            const std::uint64_t c = a;
            a += x;
            a += y;
            b += rotate(a, 44);
            return {a + z, b + c};
        }
    }

    std::uint64_t cityhash64(const void *data, std::uint64_t length)
    {
        const auto *s = static_cast<const std::uint8_t *>(data);
        std::uint64_t len = length;
        if (len <= 16) {
            return hashLen0to16(s, len);
        }
        if (len <= 32) {
            return hashLen17to32(s, len);
        }
        if (len <= 64) {
            return hashLen33to64(s, len);
        }

        // the end first, then 64-byte chunks with 56 bytes of state
        std::uint64_t x = fetch64(s);
        // The tail reads use the full length, so they must come before len is rounded below.
        std::uint64_t y = fetch64(s + len - 16) ^ k1;
        std::uint64_t z = fetch64(s + len - 56) ^ k0;
        std::pair<std::uint64_t, std::uint64_t> v = weakHashLen32WithSeeds(s + len - 64, len, y);
        std::pair<std::uint64_t, std::uint64_t> w = weakHashLen32WithSeeds(s + len - 32, len * k1, k0);
        z += shiftMix(v.second) * k1;
        x = rotate(z + x, 39) * k1;
        y = rotate(y, 33) * k1;

        // Rounds down to whole chunks, leaving out a last full one that the tail has already
        // covered: 65 and 128 both give 64, one pass, while 129 gives 128, two passes.
        len = (len - 1) & ~std::uint64_t(63);
        do {
            x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
            y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
            x ^= w.second;
            y ^= v.first;
            z = rotate(z ^ w.first, 33);
            // v is renewed before w because it needs the old w.first.
            v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
            w = weakHashLen32WithSeeds(s + 32, z + w.second, y);
            std::swap(z, x);
            s += 64;
            len -= 64;
        } while (len != 0);
        return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z, hashLen16(v.second, w.second) + x);
    }

}
