/*
 * Checks a binary blob stored as a four-byte length followed by its payload. store measures a
 * blob, builds it over a buffer of that size and returns the bytes, so the different ways of
 * construction can be compared with one expected layout. The bounded size walk is then run over
 * truncated copies of that layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/binary.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;

        struct Collector
        {
            std::vector<std::size_t> offsets;
        };

        // Fills the payload with the context's bytes and records one offset.
        void fill(std::uint8_t *payload, const Bytes &context, Collector *collector)
        {
            std::memcpy(payload, context.data(), context.size());
            // The collector is optional; without one the payload is still written.
            if (collector) {
                collector->offsets.push_back(1);
            }
        }

        const_bounded_buf_t bounded(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }

        // The 0xEE filler exposes payload bytes that a constructor leaves unwritten.
        template <typename... Args> Bytes store(const Args &...args)
        {
            Bytes bytes(o_binary::measure(args...), 0xEE);
            EXPECT_EQ(o_binary::__new(bytes.data(), args...).sizeOf(), bytes.size());
            return bytes;
        }
    }

    TEST(BinaryTest, ConstructorsAndTheirMeasures)
    {
        const Bytes payload = {0xAA, 0xBB, 0xCC};
        const Bytes expected = {0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC};
        EXPECT_EQ(store(payload), expected);
        // The cast to const void * selects construction from a raw pointer and a length.
        EXPECT_EQ(store(static_cast<const void *>(payload.data()), std::uint32_t(3)), expected);
        EXPECT_EQ(store(std::uint32_t(3), fill, payload), expected);
        Collector collector;
        EXPECT_EQ(store(std::uint32_t(3), fill, payload, &collector), expected);
        // A single offset shows that the callback ran once, during construction, and not while
        // measuring.
        EXPECT_EQ(collector.offsets, std::vector<std::size_t>{1});
        EXPECT_EQ(store(o_binary::__const_ref(expected.data())), expected);
        EXPECT_EQ(store(Bytes{}), (Bytes{0, 0, 0, 0}));

        // Given just a length, the constructor reserves the payload without touching it, so the
        // filler remains.
        const Bytes length_only = store(std::uint32_t(2));
        EXPECT_EQ(length_only, (Bytes{0x02, 0, 0, 0, 0xEE, 0xEE}));
        const o_binary &blob = o_binary::__const_ref(expected.data());
        EXPECT_EQ(blob.size(), 3u);
        EXPECT_FALSE(blob.empty());
        EXPECT_EQ(blob.getBuffer(), expected.data() + 4);
        EXPECT_TRUE(o_binary::__const_ref(store(Bytes{}).data()).empty());
    }

    TEST(BinaryTest, BoundedSizeCoversLengthAndPayload)
    {
        const Bytes bytes = {0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC};
        EXPECT_EQ(o_binary::safeSizeOf(bounded(bytes, 7)), 7u);
        // Ends 0 to 3 cut the length field itself, and ends 4 to 6 leave it readable but cut the
        // payload.
        for (std::size_t end = 0; end < bytes.size(); ++end) {
            SCOPED_TRACE(end);
            testing::expectError<IOException>(
                [&] { o_binary::safeSizeOf(bounded(bytes, end)); },
                "Data decoding error: corrupt data detected");
        }
    }

}
