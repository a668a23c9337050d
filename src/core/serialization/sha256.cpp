/*
 * Computes SHA-256 digests, either in steps over a context the caller owns or in one call over a
 * buffer or vector. sha256_update cuts the message into 64-byte blocks and feeds each to
 * sha256_transform, keeping a short remainder in the context. sha256_final then pads that
 * remainder, compresses it and writes out the chaining value. A context takes its updates first
 * and one final call last, because padding overwrites the buffered block and changes the state.
 */
#include "sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace hvk::serial
{

    namespace
    {

        constexpr std::uint32_t K[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };

        std::uint32_t loadBigEndian32(const std::uint8_t *p)
        {
            // Each byte is widened before the shift: as a promoted int, a byte of 0x80 or more
            // shifted by 24 would reach the sign bit. The bytes 61 62 63 80 load as 0x61626380 on
            // any host byte order.
            return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
        }

        void storeBigEndian32(std::uint8_t *p, std::uint32_t value)
        {
            p[0] = static_cast<std::uint8_t>(value >> 24);
            p[1] = static_cast<std::uint8_t>(value >> 16);
            p[2] = static_cast<std::uint8_t>(value >> 8);
            p[3] = static_cast<std::uint8_t>(value);
        }

    }

    void sha256_transform(SHA256_CTX &ctx, const std::uint8_t *block)
    {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBigEndian32(block + 4 * i);
        }
        // Each word needs those 16, 15, 7 and 2 places earlier, so the schedule must be filled in
        // ascending order: w[16] is made from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }

        std::uint32_t a = ctx.m_state[0], b = ctx.m_state[1], c = ctx.m_state[2], d = ctx.m_state[3];
        std::uint32_t e = ctx.m_state[4], f = ctx.m_state[5], g = ctx.m_state[6], h = ctx.m_state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + ch + K[i] + w[i];
            const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + maj;
            // The shift runs from h down to a, so each variable is copied before it is
            // overwritten; e and a take the new sums, which wrap modulo 2^32.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The working variables are added to the old chaining value, not stored over it, so every
        // block depends on all those before it.
        ctx.m_state[0] += a;
        ctx.m_state[1] += b;
        ctx.m_state[2] += c;
        ctx.m_state[3] += d;
        ctx.m_state[4] += e;
        ctx.m_state[5] += f;
        ctx.m_state[6] += g;
        ctx.m_state[7] += h;
    }

    void sha256_update(SHA256_CTX &ctx, const std::uint8_t *data, std::size_t length)
    {
        constexpr std::size_t BLOCK = sizeof(ctx.m_block);
        // An empty vector may pass a null data(), which memcpy must not receive even for zero
        // bytes.
        if (length == 0) {
            return;
        }
        // Complete a partly filled block first, then compress whole blocks in place.
        if (ctx.m_block_length != 0) {
            // With 60 bytes buffered and 70 arriving, take is 4; the 66 left give one block
            // compressed from data and 2 bytes buffered.
            const std::size_t take = std::min<std::size_t>(length, BLOCK - ctx.m_block_length);
            std::memcpy(ctx.m_block + ctx.m_block_length, data, take);
            ctx.m_block_length += static_cast<std::uint32_t>(take);
            data += take;
            length -= take;
            if (ctx.m_block_length < BLOCK) {
                return;
            }
            sha256_transform(ctx, ctx.m_block);
            ctx.m_bit_length += BLOCK * 8;
            ctx.m_block_length = 0;
        }
        for (; length >= BLOCK; data += BLOCK, length -= BLOCK) {
            sha256_transform(ctx, data);
            ctx.m_bit_length += BLOCK * 8;
        }
        if (length != 0) {
            std::memcpy(ctx.m_block, data, length);
            ctx.m_block_length = static_cast<std::uint32_t>(length);
        }
    }

    void sha256_final(SHA256_CTX &ctx, std::uint8_t *out)
    {
        constexpr std::size_t BLOCK = sizeof(ctx.m_block);
        constexpr std::size_t LENGTH_AT = BLOCK - 8;
        // Taken before padding, since the length field counts message bits only.
        const std::uint64_t bit_length = ctx.m_bit_length + std::uint64_t(ctx.m_block_length) * 8;

        std::size_t pos = ctx.m_block_length;
        ctx.m_block[pos++] = 0x80;
        // The length needs the last 8 bytes. With 55 bytes buffered, pos is 56 and one block
        // suffices; with 56, pos is 57, so this block is zero-filled and compressed and the length
        // goes into a second.
        if (pos > LENGTH_AT) {
            std::memset(ctx.m_block + pos, 0, BLOCK - pos);
            sha256_transform(ctx, ctx.m_block);
            pos = 0;
        }
        std::memset(ctx.m_block + pos, 0, LENGTH_AT - pos);
        for (int i = 0; i < 8; ++i) {
            ctx.m_block[LENGTH_AT + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
        }
        sha256_transform(ctx, ctx.m_block);

        for (int i = 0; i < 8; ++i) {
            storeBigEndian32(out + 4 * i, ctx.m_state[i]);
        }
    }

    void sha256(const std::uint8_t *data, std::size_t length, std::uint8_t *out)
    {
        SHA256_CTX ctx;
        sha256_update(ctx, data, length);
        sha256_final(ctx, out);
    }

    void sha256(const std::vector<std::uint8_t> &in, std::vector<std::uint8_t> &out)
    {
        // The digest is finished in a local array before out grows, so a reallocation cannot
        // disturb in when both are one vector.
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        sha256(in.data(), in.size(), digest);
        out.insert(out.end(), digest, digest + SHA256_DIGEST_SIZE);
    }

}
