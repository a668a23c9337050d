/*
 * Treats a byte buffer as a run of fixed-size blobs, sorts them in place and checks the outcome in
 * the raw bytes. A range that is not a whole number of blobs is refused on construction, while an
 * empty one is accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <core/utils/blob_sort.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(BlobSortTest, SortsWholeBlobsByUnsignedBytes)
    {
        std::vector<std::uint8_t> bytes(96, 0);
        bytes[0] = 0xFF;  // blob 0: largest by its first byte
        bytes[63] = 0x01; // blob 1: equal prefix to blob 2, larger in its last byte
        bytes[64] = 0x00;
        BlobSequence<32> blobs(bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(blobs.size(), 3u);
        blobs.sort();
        EXPECT_TRUE(std::is_sorted(blobs.begin(), blobs.end()));
        // The all-zero blob comes first, the one ending in 0x01 stays second, and the 0xFF moves
        // from byte 0 to byte 64.
        EXPECT_EQ(bytes[31], 0x00);
        EXPECT_EQ(bytes[63], 0x01);
        EXPECT_EQ(bytes[64], 0xFF);
    }

    TEST(BlobSortTest, RangeMustHoldWholeBlobs)
    {
        std::vector<std::uint8_t> bytes(65);
        EXPECT_EQ(BlobSequence<32>(bytes.data(), bytes.data() + 64).size(), 2u);
        EXPECT_EQ(BlobSequence<32>(bytes.data(), bytes.data()).size(), 0u);
        testing::expectError<InternalException>([&] { BlobSequence<32>(bytes.data(), bytes.data() + 65); },
                                                "Invalid size of the byte sequence");
    }

}
