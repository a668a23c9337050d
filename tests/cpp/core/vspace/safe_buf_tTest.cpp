/*
 * Checks that reading past the end of a bounded buffer raises BadAddressException, both from the
 * handler itself and from the size walks of nine record layouts. Each record is built in a vector
 * of exactly its measured size and paired with its layout's safeSizeOf. The walk test then runs
 * every pair over the exact size, over one spare byte and over each shorter prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <core/serialization/binary.hpp>
#include <core/serialization/list.hpp>
#include <core/serialization/micro_array.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <testing/ExpectError.hpp>

#include "TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using testing::Extended;
        using testing::Filled;
        using testing::MapNode;
        using testing::Pair16;

        // A record built over exactly its measured bytes, with its safe-size walk over a safe_buf_t.
        struct Built
        {
            std::string name;
            Bytes bytes;
            // Captures nothing and gets its buffer at the call, so it stays usable after bytes is
            // moved or reallocated.
            std::function<std::uint64_t(const safe_buf_t &)> walk;
        };

        // T cannot be deduced and is named by the caller. The same arguments go to measure() and
        // __new(), so the vector holds exactly what construction needs.
        template <typename T, typename... Args> Built build(const std::string &name, const Args &...args)
        {
            // The filler is not zero, so a walk that depends on a byte __new() left unset does not
            // find a convenient 0 there.
            Built built{name, Bytes(T::measure(args...), 0xEE),
                        [](const safe_buf_t &buf) { return T::safeSizeOf(buf); }};
            T::__new(built.bytes.data(), args...);
            return built;
        }

        std::vector<Built> instances()
        {
            const std::uint8_t payload[5] = {1, 2, 3, 4, 5};
            const std::uint8_t items[3] = {7, 8, 9};
            // 200 characters need a two-byte packed length, so one of the prefixes tried later
            // ends between those two bytes.
            const std::string long_key(200, 'k');
            return {
                build<Pair16>("o_fixed", std::uint64_t(1), std::uint64_t(2)),
                build<Filled<94>>("o_base, no members", std::uint8_t(3)),
                build<Extended>("o_ext over a fixed base", std::uint8_t(4), 5u),
                build<MapNode>("members: string key, u64 value", long_key.c_str(), std::uint64_t(6)),
                build<o_binary>("own walk: blob", static_cast<const void *>(payload), 5u),
                build<o_base_string<false>>("string", "text"),
                build<o_packed_int<std::uint64_t>>("packed integer", std::uint64_t(1) << 40),
                build<o_micro_array<std::uint8_t>>("micro array", items, items + 3),
                build<o_list<o_simple<std::uint32_t>, true>>("list", std::vector<std::uint32_t>{1, 2, 3}),
            };
        }
    }

    TEST(SafeBufTest, HandlerThrowsBadAddressFromItsOwnSite)
    {
        try {
            safe_buf_t::m_bad_address();
            FAIL() << "no exception";
        } catch (const BadAddressException &e) {
            EXPECT_EQ(e.getNumber(), 13);
            EXPECT_EQ(e.getDesc(), "Invalid address access\n");
            EXPECT_EQ(e.getFunction(), "operator()");
            EXPECT_EQ(e.getFile(), "core/vspace/safe_buf_t");
            EXPECT_EQ(e.getLine(), 12);
            // The type appears as its Itanium ABI mangled name, where 19 is the length of
            // "BadAddressException". The description brings its own newline, which is why the last
            // colon starts a line.
            EXPECT_EQ(std::string(e.what()), "Exception N3hvk19BadAddressExceptionE thrown in function operator() at "
                                             "core/vspace/safe_buf_t, line 12: Invalid address access\n: \n");
        }
    }

    // Every overlay's bounded walk takes the safe buffer: it sizes a record that fits (also with
    // bytes to spare) and raises the bad-address error wherever the buffer ends inside it.
    TEST(SafeBufTest, OverlayWalksTakeItAndStopAtItsEnd)
    {
        for (auto &built : instances()) {
            SCOPED_TRACE(built.name);
            Bytes &bytes = built.bytes;
            const std::size_t size = bytes.size();
            EXPECT_EQ(built.walk(safe_buf_t(bytes.data(), bytes.data() + size)), size);
            // Growing the vector may move its storage, so data() is taken again for each buffer,
            // while size keeps the record's own length.
            bytes.push_back(0);
            EXPECT_EQ(built.walk(safe_buf_t(bytes.data(), bytes.data() + size + 1)), size);
            // Runs from an empty buffer (end 0) to one that lacks only the last byte (end size -
            // 1).
            for (std::size_t end = 0; end < size; ++end) {
                SCOPED_TRACE(end);
                testing::expectError<BadAddressException>(
                    [&] { built.walk(safe_buf_t(bytes.data(), bytes.data() + end)); }, "Invalid address access");
            }
        }
    }

}
