/*
 * Checks lists of overlay items in two forms: one with a fixed header holding a u32 total size and
 * a u32 item count, and one led by a packed total alone. Layout tests compare stored bytes with
 * literal ones and read the items back. Further helpers cut a stored list at each position or
 * overwrite its bytes one at a time. They then check that the size walk and the iteration either
 * report corrupt data or stay inside the list's claimed total.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/list.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/serialization/rle.hpp>
#include <core/serialization/simple.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::list_test
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using u64_list = o_list<o_simple<std::uint64_t>>;
        using byte_list = o_list<o_simple<std::uint8_t>, true>;
        using run_t = std::pair<std::uint64_t, std::uint32_t>;

        // measure sizes the buffer that __new writes into, and sizeOf must agree with it. The 0xEE
        // filler makes unwritten bytes differ from the expected layout.
        template <typename L, typename E> Bytes store(const std::vector<E> &items)
        {
            Bytes bytes(L::measure(items), 0xEE);
            EXPECT_EQ(L::__new(bytes.data(), items).sizeOf(), bytes.size());
            return bytes;
        }

        const_bounded_buf_t bounded(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }

        // The full record must be accepted first; otherwise a walk that rejects everything would
        // pass the loop of cuts.
        template <typename L> void expectCutsFail(const Bytes &bytes)
        {
            EXPECT_EQ(L::safeSizeOf(bounded(bytes, bytes.size())), bytes.size());
            for (std::size_t end = 0; end < bytes.size(); ++end) {
                SCOPED_TRACE(end);
                testing::expectError<IOException>([&] { L::safeSizeOf(bounded(bytes, end)); },
                                                  "Data decoding error: corrupt data detected");
            }
        }

        // The total a list's first bytes claim, read without passing the bytes' end.
        template <typename L> std::optional<std::uint64_t> claimedTotal(const Bytes &bytes)
        {
            // Recognises the packed form by rebuilding the list type from its item type with the
            // flag set and comparing the two.
            if constexpr (std::is_same_v<L, o_list<typename L::const_iterator::value_type, true>>) {
                const std::uint8_t *cursor = bytes.data();
                try {
                    // The read is bounded because a corrupted byte can signal continuation past
                    // the end of a short list. Such a total counts as unreadable, so the caller
                    // gets no value.
                    return o_packed_int<std::uint32_t>::read(cursor, bytes.data() + bytes.size());
                } catch (const AbstractException &) {
                    return std::nullopt;
                }
            } else {
                std::uint32_t total;
                // Copied rather than dereferenced because the bytes need not be aligned for a u32.
                // At least four bytes must exist, which holds for any stored list of this form, as
                // its header takes eight.
                std::memcpy(&total, bytes.data(), sizeof(total));
                return total;
            }
        }

        // Walks the items of a list whose claimed total fits its bytes: the walk stays inside
        // the total and ends on it, or raises the decode error. Returns false when it raised.
        template <typename L> bool walkItems(const Bytes &bytes, std::uint64_t total)
        {
            // The caller must ensure that total does not exceed the bytes; beyond that, even a
            // correct walk could leave the vector.
            const std::uint8_t *end = bytes.data() + total;
            std::size_t steps = 0;
            try {
                const L &list = L::__const_ref(bytes.data());
                auto it = list.begin();
                // Items here take at least one byte, so a walk within the record needs no more
                // steps than there are bytes. The cap stops an iteration that has missed the end,
                // and the check after the loop then reports it.
                for (; it != list.end() && steps <= bytes.size(); ++it, ++steps) {
                    const auto *item = reinterpret_cast<const std::uint8_t *>(&*it);
                    // The item's full extent is checked before moving on, as an item can start
                    // inside the total and still reach past it.
                    EXPECT_LE(item + it->sizeOf(), end);
                }
                EXPECT_LE(steps, bytes.size()) << "the walk never met the list's end";
                return true;
            } catch (const IOException &e) {
                EXPECT_EQ(e.getDesc(), "Data decoding error: corrupt data detected\n");
                return false;
            }
        }

        // Every byte of a stored list set in turn to values that matter to sizes. The bounded
        // walk raises the decode error or sizes a record that fits, whose items then walk
        // cleanly to its end; a record whose total merely fits never walks its items past it.
        template <typename L> void expectCorruptionContained(const Bytes &stored)
        {
            for (std::size_t at = 0; at < stored.size(); ++at) {
                // 0x7F and 0x80 lie on either side of the continuation bit of packed numbers. The
                // last two values depend on the stored byte: its inverse and its successor, which
                // wraps from 0xFF to 0. A value can equal the stored byte, in which case the list
                // is simply intact.
                const std::uint8_t values[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF,
                                               static_cast<std::uint8_t>(stored[at] ^ 0xFF),
                                               static_cast<std::uint8_t>(stored[at] + 1)};
                for (const std::uint8_t value : values) {
                    SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int(value));
                    // Starts from a fresh copy, so corruptions do not add up.
                    Bytes bytes = stored;
                    bytes[at] = value;
                    std::optional<std::uint64_t> sized;
                    try {
                        sized = L::safeSizeOf(bounded(bytes, bytes.size()));
                    } catch (const IOException &e) {
                        EXPECT_EQ(e.getDesc(), "Data decoding error: corrupt data detected\n");
                    }
                    const std::optional<std::uint64_t> total = claimedTotal<L>(bytes);
                    // An accepted size must equal the total in the header, and the item walk must
                    // then finish without an error.
                    if (sized) {
                        ASSERT_TRUE(total.has_value());
                        EXPECT_EQ(*sized, *total);
                        EXPECT_TRUE(walkItems<L>(bytes, *total));
                    } else if (total && *total <= bytes.size()) {
                        walkItems<L>(bytes, *total);
                    }
                }
            }
        }

        // Widens each item to 64 bits so that u64 and byte lists can share the comparison.
        template <typename L> std::vector<std::uint64_t> values(const Bytes &bytes)
        {
            std::vector<std::uint64_t> result;
            for (const auto &item : L::__const_ref(bytes.data())) {
                result.push_back(item.value());
            }
            return result;
        }
    }

    TEST(ListTest, FixedHeaderLayoutBothWays)
    {
        struct Case
        {
            std::vector<std::uint64_t> items;
            Bytes bytes;
        };
        // The total includes the 8-byte header: 8 for the empty list and 8 + 2 * 8 = 24 = 0x18 for
        // two items.
        const Case cases[] = {
            {{}, {0x08, 0, 0, 0, 0x00, 0, 0, 0}},
            {{1, 0x0102030405060708},
             {0x18, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.items.size());
            EXPECT_EQ(store<u64_list>(c.items), c.bytes);
            // Reads from the literal bytes and not from the output of store, so a matching error
            // in writer and reader cannot cancel out.
            EXPECT_EQ(values<u64_list>(c.bytes), c.items);
            expectCutsFail<u64_list>(c.bytes);
        }
    }

    TEST(ListTest, FixedHeaderListOfRuns)
    {
        const std::vector<run_t> runs = {{5, 3}, {0x100, 200}};
        const Bytes bytes = store<o_list<o_rle_item<std::uint64_t>>>(runs);
        // Each run is an 8-byte value and a packed count. The count 3 takes one byte, while 200 =
        // 1 * 128 + 72 takes two, 81 48. The total is 8 + 9 + 10 = 27 = 0x1B.
        const Bytes expected = {0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x03,
                                0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x81, 0x48};
        EXPECT_EQ(bytes, expected);
        std::vector<run_t> read;
        for (const auto &item : o_list<o_rle_item<std::uint64_t>>::__const_ref(bytes.data())) {
            read.push_back(item.getValue());
        }
        EXPECT_EQ(read, runs);
        expectCutsFail<o_list<o_rle_item<std::uint64_t>>>(bytes);
    }

    // The packed total counts its own bytes: 126 item bytes fit a one-byte total of 127,
    // 127 item bytes need a two-byte total of 129.
    TEST(ListTest, PackedSizeLayoutBothWays)
    {
        struct Case
        {
            std::size_t items;
            Bytes total;
        };
        // With 300 items the total needs two bytes and counts both: 302 = 2 * 128 + 46, stored as
        // 82 2E.
        const Case cases[] = {{0, {0x01}}, {1, {0x02}}, {126, {0x7F}}, {127, {0x81, 0x01}}, {300, {0x82, 0x2E}}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.items);
            std::vector<std::uint8_t> items(c.items);
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The conversion wraps after 255, so item 256 is 0 again; the expected bytes are
                // taken from the same vector.
                items[i] = static_cast<std::uint8_t>(i);
            }
            Bytes expected = c.total;
            expected.insert(expected.end(), items.begin(), items.end());
            EXPECT_EQ(store<byte_list>(items), expected);
            const std::vector<std::uint64_t> read = values<byte_list>(expected);
            EXPECT_EQ(read, std::vector<std::uint64_t>(items.begin(), items.end()));
            expectCutsFail<byte_list>(expected);
        }
    }

    TEST(ListTest, ItemsOfVariableSize)
    {
        using string_list = o_list<o_base_string<>, true>;
        const std::vector<std::string> texts = {"ab", "", "xyz"};
        const Bytes bytes = store<string_list>(texts);
        // Each string carries its own length, and the leading total is 1 + 3 + 1 + 4 = 9. The
        // empty string still occupies one byte, so the iteration advances over it.
        EXPECT_EQ(bytes, (Bytes{0x09, 0x02, 'a', 'b', 0x00, 0x03, 'x', 'y', 'z'}));
        std::vector<std::string> read;
        for (const auto &text : string_list::__const_ref(bytes.data())) {
            read.emplace_back(text.data(), text.size());
        }
        EXPECT_EQ(read, texts);
    }

    TEST(ListTest, TotalSmallerThanItsHeaderIsCorrupt)
    {
        // A total of 4 cannot cover the 8-byte header, although all eight bytes are present.
        // Subtracting the header from it without a check would wrap around.
        const Bytes fixed = {0x04, 0, 0, 0, 0, 0, 0, 0};
        testing::expectError<IOException>([&] { u64_list::safeSizeOf(bounded(fixed, fixed.size())); },
                                          "Data decoding error: corrupt data detected");
        const Bytes packed = {0x81, 0x00}; // 128 as a total, but only 2 bytes follow
        testing::expectError<IOException>([&] { byte_list::safeSizeOf(bounded(packed, packed.size())); },
                                          "Data decoding error: corrupt data detected");
        const Bytes zero = {0x00}; // a total of 0 cannot count its own byte
        testing::expectError<IOException>([&] { byte_list::safeSizeOf(bounded(zero, zero.size())); },
                                          "Data decoding error: corrupt data detected");
    }

    // Item sizes are read from the stored bytes too: a corrupt one must not carry a walk past
    // the record, neither the bounded size walk nor the iteration.
    TEST(ListTest, CutAndCorruptListsStayWithinTheirBytes)
    {
        using run_list = o_list<o_rle_item<std::uint64_t>>;
        using string_list = o_list<o_base_string<>, true>;
        // The counts 3, 200 and 0x4000 take one, two and three packed bytes, so corruption hits
        // size fields of different widths.
        const std::vector<run_t> runs = {{5, 3}, {0x100, 200}, {1, 0x4000}};
        // The 130-character text pushes the list's total above 127, which makes the packed total
        // itself two bytes long and thus open to corruption in either byte.
        const std::vector<std::string> texts = {"ab", "", "xyz", std::string(130, 't')};
        const Bytes u64s = store<u64_list>(std::vector<std::uint64_t>{1, 0x0102030405060708});
        const Bytes run_bytes = store<run_list>(runs);
        const Bytes string_bytes = store<string_list>(texts);
        const Bytes byte_bytes = store<byte_list>(std::vector<std::uint8_t>{1, 2, 3});
        {
            SCOPED_TRACE("u64 items");
            expectCorruptionContained<u64_list>(u64s);
        }
        {
            SCOPED_TRACE("runs");
            expectCutsFail<run_list>(run_bytes);
            expectCorruptionContained<run_list>(run_bytes);
        }
        {
            SCOPED_TRACE("texts");
            expectCutsFail<string_list>(string_bytes);
            expectCorruptionContained<string_list>(string_bytes);
        }
        {
            SCOPED_TRACE("bytes");
            expectCorruptionContained<byte_list>(byte_bytes);
        }
    }

}
