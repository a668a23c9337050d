/*
 * Checks the packed offset index: its exact bytes, its lookups and iteration, and how it refuses
 * damaged input. An index is a packed total size, which includes its own bytes, followed by
 * groups. Each group holds a width, a count and that many packed offsets of that width. Ascending
 * offsets never get narrower, so each width forms one run and needs one group. The helpers build
 * an index in a byte vector and read it through a reference into that vector, which must therefore
 * outlive the reference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <object_model/object/o_packed_offset_index.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // The result has exactly the measured size, which the tests rely on when they use the
        // vector's end as the bound of a walk. Offsets are passed in ascending order without
        // duplicates throughout.
        std::vector<std::uint8_t> build(const std::vector<std::uint64_t> &offsets)
        {
            std::vector<std::uint8_t> bytes(o_packed_offset_index::measure(offsets));
            o_packed_offset_index::__new(bytes.data(), offsets);
            return bytes;
        }

        const o_packed_offset_index &indexOf(const std::vector<std::uint8_t> &bytes)
        {
            return o_packed_offset_index::__const_ref(bytes.data());
        }

        // What a stored index reads as: its size walk over exactly its bytes, then its offsets.
        void expectReads(const std::vector<std::uint8_t> &bytes, const std::vector<std::uint64_t> &offsets)
        {
            // The bound is the end of the bytes, so the size has to come from the stored total and
            // groups and still match the unbounded sizeOf().
            const const_bounded_buf_t buf(Settings::m_decode_error, bytes.data(), bytes.data() + bytes.size());
            EXPECT_EQ(o_packed_offset_index::safeSizeOf(buf), bytes.size());
            const o_packed_offset_index &index = indexOf(bytes);
            EXPECT_EQ(index.sizeOf(), bytes.size());
            EXPECT_EQ(index.size(), offsets.size());
            EXPECT_EQ(std::vector<std::uint64_t>(index.begin(), index.end()), offsets);
            for (const std::uint64_t offset : offsets) {
                EXPECT_TRUE(index.contains(offset)) << offset;
            }
        }

        std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to)
        {
            std::vector<std::uint64_t> offsets;
            for (std::uint64_t offset = from; offset < to; ++offset) {
                offsets.push_back(offset);
            }
            return offsets;
        }
    }

    TEST(o_packed_offset_indexTest, StoresEachRunOfOneWidthAsAGroup)
    {
        struct Case
        {
            std::vector<std::uint64_t> offsets;
            std::vector<std::uint8_t> head; // the first bytes of the index
            std::uint64_t size;
            std::vector<std::uint64_t> absent;
        };
        // In the first case 5 and 100 take one byte each and 200 and 300 two, giving groups of 2 +
        // 2 and 2 + 4 bytes. With the one-byte total that makes 11, or 0x0B. An empty index is
        // just its total, which counts itself and is 1.
        const Case cases[] = {
            {{5, 100, 200, 300}, {0x0B, 0x01, 0x02, 0x05, 0x64, 0x02, 0x02, 0x81, 0x48, 0x82, 0x2C}, 11, {201, 127, 0}},
            {{}, {0x01}, 1, {0, 5}},
            {{0}, {0x04, 0x01, 0x01, 0x00}, 4, {1, 128}},
            // 128 offsets of width 1: a two-byte count, then a total that needs two bytes itself
            {range(0, 128), {0x81, 0x05, 0x01, 0x81, 0x00, 0x00, 0x01}, 133, {128, 300}},
            // every width up to the 10 bytes of the largest u64
            {{127, 128, 16383, 16384, std::uint64_t(1) << 63, ~std::uint64_t(0)},
             {0x25, 0x01, 0x01, 0x7F, 0x02, 0x02, 0x81, 0x00, 0xFF, 0x7F, 0x03, 0x01, 0x81, 0x80, 0x00, 0x0A, 0x02},
             37,
             {126, 129, 16385, ~std::uint64_t(0) - 1}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.offsets.size());
            const std::vector<std::uint8_t> bytes = build(c.offsets);
            ASSERT_EQ(bytes.size(), c.size);
            // Only the head is listed for the long cases. The size check before it is an ASSERT
            // because a shorter index would make this range run past the vector.
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.head.size()), c.head);
            expectReads(bytes, c.offsets);
            for (const std::uint64_t offset : c.absent) {
                EXPECT_FALSE(indexOf(bytes).contains(offset)) << offset;
            }
        }
    }

    TEST(o_packed_offset_indexTest, ReadsAsTheSetItWasBuiltFrom)
    {
        for (const unsigned seed : {1u, 2u, 3u, 42u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            std::set<std::uint64_t> model;
            // offsets of every width, many in the narrow ones
            for (int i = 0; i < 600; ++i) {
                // The random shift of 0 to 63 varies the bit length, where plain 64-bit values
                // would nearly all need the widest groups. The set drops repeats, which are common
                // among small values, and supplies the ascending order.
                model.insert(rng() >> (rng() % 64));
            }
            const std::vector<std::uint64_t> offsets(model.begin(), model.end());
            const std::vector<std::uint8_t> bytes = build(offsets);
            expectReads(bytes, offsets);
            for (int i = 0; i < 600; ++i) {
                // Fresh values from the same generator: narrow probes often hit a stored offset
                // and wide ones hardly ever do, so both answers of contains are compared with the
                // model.
                const std::uint64_t probe = rng() >> (rng() % 64);
                EXPECT_EQ(indexOf(bytes).contains(probe), model.count(probe) == 1) << probe;
            }
        }
    }

    TEST(o_packed_offset_indexTest, GroupsRefuseWhatTheyDoNotHold)
    {
        const std::vector<std::uint8_t> bytes = build({5, 100, 200, 300});
        // Skips the total, which is one byte here, to reach the first group: width 1, count 2,
        // then 5 and 100, four bytes in all.
        const auto &group = o_packed_offset_group::__const_ref(bytes.data() + 1);
        EXPECT_EQ(group.size(), 2u);
        EXPECT_EQ(group.elementSize(), 1u);
        EXPECT_EQ(group.first(), 5u);
        EXPECT_EQ(group.last(), 100u);
        EXPECT_EQ(group.sizeOf(), 4u);
        // Position 2 is the first one past the end of a group of two.
        expectError<InternalException>([&] { group.at(2); }, "Offset index group element is out of range");
        expectError<InternalException>([] { o_packed_offset_group::measure({}); },
                                       "Offset index group data range is invalid");

        // Stored groups that no constructor writes: no offsets, and a damaged width field.
        const std::uint8_t empty[] = {0x01, 0x00};
        const auto &none = o_packed_offset_group::__const_ref(empty);
        EXPECT_TRUE(none.empty());
        expectError<InternalException>([&] { none.first(); }, "Offset index group is empty");
        expectError<InternalException>([&] { none.last(); }, "Offset index group is empty");
        // A width of 11 is more than the 10 bytes that the largest 64-bit value needs when packed.
        const std::uint8_t wide[] = {0x0B, 0x01, 0x00};
        expectError<InternalException>([&] { o_packed_offset_group::__const_ref(wide).elementSize(); },
                                       "Packed offset width is invalid");

        // Iteration skips an empty group inside an index.
        const std::vector<std::uint8_t> with_empty = {0x07, 0x01, 0x00, 0x01, 0x02, 0x05, 0x64};
        EXPECT_EQ(std::vector<std::uint64_t>(indexOf(with_empty).begin(), indexOf(with_empty).end()),
                  (std::vector<std::uint64_t>{5, 100}));
    }

    TEST(o_packed_offset_indexTest, ABoundedWalkStaysInsideTheStoredTotal)
    {
        struct Case
        {
            const char *what;
            std::vector<std::uint8_t> bytes;
        };
        const std::vector<std::uint8_t> good = build({5, 100, 200, 300});
        // Each case breaks a different bound. A total of 7 leaves two bytes after the first group,
        // enough for the second group's width and count but not its offsets. 0x80 0x01 encodes a
        // total of 1 in two bytes. 0x81 promises another byte that is not there. With a total of
        // 3, the second byte of the count 0x81 0x00 lies just outside, although the buffer holds
        // it.
        const Case cases[] = {
            {"cut by one byte", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
            // the buffer holds the whole index, but the second group runs past a total of 7
            {"a total too small for its groups", [&] {
                 std::vector<std::uint8_t> bytes = good;
                 bytes[0] = 0x07;
                 return bytes;
             }()},
            {"a total shorter than its own field", {0x80, 0x01, 0x00}},
            {"a total field that runs past the buffer", {0x81}},
            {"a count that runs past the total", {0x03, 0x01, 0x81, 0x00}},
            {"no bytes", {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // exactly the bytes, so that a read past them is a sanitizer fault
            std::vector<std::uint8_t> bytes = c.bytes;
            std::uint8_t *const data = bytes.data();
            expectError<BadAddressException>(
                [&] { o_packed_offset_index::safeSizeOf(safe_buf_t(data, data + bytes.size())); },
                "Invalid address access");
        }
        std::vector<std::uint8_t> damaged = good;
        // Byte 1 is the first group's width. An impossible width raises InternalException, unlike
        // the bound errors above, so the walk has to check the width and not only the buffer's
        // end.
        damaged[1] = 0x0B;
        expectError<InternalException>(
            [&] { o_packed_offset_index::safeSizeOf(safe_buf_t(damaged.data(), damaged.data() + damaged.size())); },
            "Packed offset width is invalid");
    }

}
