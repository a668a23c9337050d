/*
 * Tests SHA-256 in its one-shot, streaming, single-block and vector forms. Known digests anchor
 * the one-shot form, which then supplies the expected result for streaming in pieces of many
 * sizes. The streaming calls share a context that is usable once constructed: updates feed it and
 * sha256_final writes the digest. The block and vector tests reuse the digest of "abc".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <core/serialization/sha256.hpp>

namespace hvk::serial
{

    namespace
    {
        std::string hex(const std::uint8_t *bytes, std::size_t n)
        {
            std::string out;
            // Two hex digits and the terminating zero that snprintf writes.
            char two[3];
            for (std::size_t i = 0; i < n; ++i) {
                std::snprintf(two, sizeof(two), "%02x", bytes[i]);
                out += two;
            }
            return out;
        }

        const std::uint8_t *bytesOf(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

        std::string digestOf(const std::string &message)
        {
            std::uint8_t digest[SHA256_DIGEST_SIZE];
            sha256(bytesOf(message), message.size(), digest);
            return hex(digest, sizeof(digest));
        }

        // A message with its digest in lowercase hex. Padding adds a 0x80 byte and an 8-byte
        // length, so 55 bytes fill one 64-byte block exactly, 55 + 1 + 8, while 56 need a second.
        // Later tests use the first two table entries by index, so those must stay the empty
        // message and "abc".
        struct Vector
        {
            std::string message;
            const char *digest;
        };

        // The 55 to 65 byte messages decide whether the length fits in the last block.
        const Vector VECTORS[] = {
            {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
            {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
             "nopqrstu",
             "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
            {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
            {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
            {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
            {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
            {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
            {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        };
    }

    TEST(Sha256Test, OneShotGivesTheStandardDigests)
    {
        for (const auto &v : VECTORS) {
            // Prints the length instead of the message, since one of them has a million
            // characters.
            EXPECT_EQ(digestOf(v.message), v.digest) << v.message.size() << " bytes";
        }
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        // A null pointer is allowed when the length is zero and gives the digest of the empty
        // message.
        sha256(nullptr, 0, digest);
        EXPECT_EQ(hex(digest, sizeof(digest)), VECTORS[0].digest);
    }

    TEST(Sha256Test, StreamingInPiecesEqualsOneShot)
    {
        std::string message(1000, '\0');
        for (std::size_t i = 0; i < message.size(); ++i) {
            // The pattern repeats only every 256 bytes, so neighbouring blocks differ and a
            // swapped or misplaced piece changes the digest.
            message[i] = static_cast<char>(i * 31 + 7);
        }
        const std::string expected = digestOf(message);
        // Sizes just around 56 and 64 make pieces end at, before and after a block boundary; 200
        // spans several blocks in one call.
        const std::size_t piece_sizes[] = {1, 7, 55, 56, 63, 64, 65, 200, 1000};
        for (std::size_t piece : piece_sizes) {
            SHA256_CTX ctx;
            for (std::size_t at = 0; at < message.size(); at += piece) {
                // The last piece may be shorter: with pieces of 7, 142 of them cover 994 bytes and
                // the last has 6.
                sha256_update(ctx, bytesOf(message) + at, std::min(piece, message.size() - at));
                // An empty update between pieces must leave the state as it was, even with bytes
                // already buffered.
                sha256_update(ctx, nullptr, 0);
                // A block must be compressed as soon as it is full, so at most 63 bytes wait in
                // the context; after a piece of 64 none do.
                ASSERT_LT(ctx.m_block_length, 64u);
            }
            std::uint8_t digest[SHA256_DIGEST_SIZE];
            sha256_final(ctx, digest);
            EXPECT_EQ(hex(digest, sizeof(digest)), expected) << "pieces of " << piece;
        }
    }

    TEST(Sha256Test, TransformCompressesOneBlock)
    {
        // "abc" padded by hand: the state after one block is the digest of "abc".
        std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
        // The message length in bits, 3 * 8 = 24, fills the last 8 bytes with the high byte first,
        // so only the final byte is not zero.
        block[63] = 24;
        SHA256_CTX ctx;
        sha256_transform(ctx, block);
        // The state words hold the digest four bytes at a time, high byte first: word 0 is its
        // start and word 7 its end.
        EXPECT_EQ(ctx.m_state[0], 0xba7816bfu);
        EXPECT_EQ(ctx.m_state[7], 0xf20015adu);
        // Compressing a block changes only the state; counting the message length is left to the
        // streaming calls.
        EXPECT_EQ(ctx.m_bit_length, 0u);
    }

    TEST(Sha256Test, VectorFormAppendsTheDigest)
    {
        const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
        std::vector<std::uint8_t> out = {1, 2, 3, 4, 5};
        sha256(abc, out);
        // The 32 digest bytes go behind the 5 already there; nothing is cleared.
        ASSERT_EQ(out.size(), 37u);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(hex(out.data() + 5, 32), VECTORS[1].digest);

        // The same vector as input and output: the digest of what it held before.
        std::vector<std::uint8_t> self = abc;
        // The input must be hashed before the output grows, because growing can move the storage
        // and changes the size that is read as the message length.
        sha256(self, self);
        ASSERT_EQ(self.size(), 35u);
        EXPECT_EQ(hex(self.data() + 3, 32), VECTORS[1].digest);
    }

}
