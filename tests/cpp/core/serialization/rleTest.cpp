/*
 * Tests run-length coding of integer sequences, where a run is a first value and the number of
 * consecutive values from it. The builder collects values into runs as they are appended, and a
 * stored item keeps one run as a fixed 8-byte value followed by a packed length. The tests compare
 * runs and bytes with tables, then cut the stored form short.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/rle.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using run_t = std::pair<std::uint64_t, std::uint32_t>;
        using item_t = o_rle_item<std::uint64_t>;
    }

    TEST(RleTest, BuilderMakesRuns)
    {
        struct Case
        {
            const char *name;
            std::vector<std::uint64_t> values;
            bool keep_duplicates;
            std::vector<run_t> runs;
        };
        // In 5, 6, 7, 7, 9 the first three form {5, 3}. The second 7 is dropped, or opens a run of
        // its own when duplicates are kept, and 9 skips 8 and so opens another. Only a repeat of
        // the latest value counts as a duplicate: in 5, 6, 7, 5 the last 5 gets a new run.
        const Case cases[] = {
            {"empty", {}, false, {}},
            {"one", {9}, false, {{9, 1}}},
            {"duplicates dropped", {5, 6, 7, 7, 9}, false, {{5, 3}, {9, 1}}},
            {"duplicates kept", {5, 6, 7, 7, 9}, true, {{5, 3}, {7, 1}, {9, 1}}},
            {"value below the open run", {10, 11, 3, 4}, false, {{10, 2}, {3, 2}}},
            {"repeat of an earlier run value", {5, 6, 7, 5}, false, {{5, 3}, {5, 1}}},
            {"from zero", {0, 1, 2}, false, {{0, 3}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            RLE_SequenceBuilder<std::uint64_t> builder;
            for (std::uint64_t value : c.values) {
                builder.append(value, c.keep_duplicates);
            }
            EXPECT_EQ(builder.getData(), c.runs);
            // Asking again must not add the last run a second time.
            EXPECT_EQ(builder.getData(), c.runs);
        }
    }

    TEST(RleTest, AppendAfterGetDataOpensANewRun)
    {
        RLE_SequenceBuilder<std::uint64_t> builder;
        builder.append(1, false);
        builder.append(2, false);
        EXPECT_EQ(builder.getData(), (std::vector<run_t>{{1, 2}}));
        // 3 would extend {1, 2} to {1, 3}, but getData has closed that run.
        builder.append(3, false);
        EXPECT_EQ(builder.getData(), (std::vector<run_t>{{1, 2}, {3, 1}}));
    }

    TEST(RleTest, StoredRunBothWays)
    {
        struct Case
        {
            run_t run;
            Bytes bytes;
        };
        // The value is stored low byte first at full width; only the length is packed, so 0x4000
        // becomes 81 80 00.
        const Case cases[] = {
            {{5, 3}, {0x05, 0, 0, 0, 0, 0, 0, 0, 0x03}},
            {{0x0102030405060708, 0x4000}, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x81, 0x80, 0x00}},
        };
        for (const auto &c : cases) {
            Bytes bytes(item_t::measure(c.run));
            const item_t &item = item_t::__new(bytes.data(), c.run);
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_EQ(item.sizeOf(), c.bytes.size());
            // Decodes the table's bytes, not those just written, so the reader is checked
            // independently of the writer.
            EXPECT_EQ(item_t::__const_ref(c.bytes.data()).getValue(), c.run);
            for (std::size_t end = 0; end < bytes.size(); ++end) {
                testing::expectError<IOException>(
                    [&] { item_t::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end)); },
                    "Data decoding error: corrupt data detected");
            }
        }
    }

}
