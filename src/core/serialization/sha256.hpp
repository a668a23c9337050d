// SHA-256 of FIPS 180-4: the signatures of serialisable objects and the hashes that composed
// query iterators make of their parts' signatures. Reentrant: every operation works on a
// context or buffers that the caller owns; one context must not be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk::serial
{

    // The state of one SHA-256 computation. A default-built context is a fresh message: the
    // standard initial hash value, an empty block and a zero bit length.
    // Invariant between calls: m_block_length < 64.
    struct SHA256_CTX
    {
        // Message bytes not yet compressed.
        std::uint8_t m_block[64] = {};
        // How many bytes of m_block are filled.
        std::uint32_t m_block_length = 0;
        // Number of message bits already compressed.
        std::uint64_t m_bit_length = 0;
        // The chaining value.
        std::uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    };

    constexpr std::size_t SHA256_DIGEST_SIZE = 32;

    // Compresses one 64-byte block into the context's state (the bit length is not touched).
    void sha256_transform(SHA256_CTX &ctx, const std::uint8_t *block);

    // Adds the bytes to the message, compressing each block that fills.
    void sha256_update(SHA256_CTX &ctx, const std::uint8_t *data, std::size_t length);

    // Pads the message, compresses its last block or two and writes the 32-byte digest to out.
    // The context is spent afterwards.
    void sha256_final(SHA256_CTX &ctx, std::uint8_t *out);

    // Writes the 32-byte digest of the bytes to out.
    void sha256(const std::uint8_t *data, std::size_t length, std::uint8_t *out);

    // Appends the 32-byte digest of in to out (in and out may be the same vector). When out
    // cannot grow, the standard error propagates and out keeps its contents.
    void sha256(const std::vector<std::uint8_t> &in, std::vector<std::uint8_t> &out);

}
