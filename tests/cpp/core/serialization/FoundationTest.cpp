/*
 * Checks how records packed into a byte vector are laid out, measured and walked. Each record
 * lists its members in a chain; measure gives the byte count for the vector, __new builds the
 * record in it, and sizeOf or safeSizeOf then walks the stored bytes. The tests edit those bytes
 * to change the stored version, or shorten the range, and expect a matching size or error.
 * CountedStringTag keeps static state that the last test must reset before it counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/Foundation.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using Foundation::Type;
        using packed32 = o_packed_int<std::uint32_t>;
        using string_t = o_base_string<false>;

        // A mapped-record buffer of its own kind: writable, with its own handler.
        class MappedBuf : public bounded_buf_t
        {
        public:
            // The handler is a static member, so every buffer of this kind raises
            // BadAddressException instead of the error of another buffer's handler.
            MappedBuf(std::uint8_t *begin, std::uint8_t *end) : bounded_buf_t(m_bad_address, begin, end) {}
            static const OverflowHandler m_bad_address;
        };
        const OverflowHandler MappedBuf::m_bad_address = [] { THROWF(BadAddressException) << "Invalid address access"; };

        // A tag with a size rule of its own, which records the walks that used it.
        struct CountedStringTag : Type<string_t>
        {
            // Shared by all walks of the process, so a test sets it to zero right before the walk
            // it counts.
            static inline int calls = 0;
            static inline bool saw_mapped = false;

            template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
            {
                ++calls;
                // Overwritten on each call, so it tells only about the latest walk.
                saw_mapped = std::is_same_v<Buf, MappedBuf>;
                return string_t::safeSizeOf(buf);
            }
        };

#pragma pack(push, 1)
        // Layout version 1: the second member exists from version 1 on.
        class VersionedRecord : public o_base<VersionedRecord, 1, true>
        {
        public:
            using Members = Foundation::Chain<packed32, Foundation::Version<1>, packed32>;

            // One inner tuple of constructor arguments per member, in chain order; the version
            // marker gets none.
            static auto memberArgs(std::uint32_t a, std::uint32_t b)
            {
                return std::make_tuple(std::make_tuple(a), std::make_tuple(b));
            }

            VersionedRecord(std::uint32_t a, std::uint32_t b) { arrangeMembers(a, b); }
        };

        // Stored without version bytes, so its first byte is already the length of the string.
        class TaggedRecord : public o_base<TaggedRecord, 0, false>
        {
        public:
            using Members = Foundation::Chain<CountedStringTag, packed32>;

            static auto memberArgs(const char *text, std::uint32_t n)
            {
                return std::make_tuple(std::make_tuple(text), std::make_tuple(n));
            }

            TaggedRecord(const char *text, std::uint32_t n) { arrangeMembers(text, n); }
        };
#pragma pack(pop)
    }

    TEST(FoundationTest, MembersAfterAVersionMarkerExistFromThatVersionOn)
    {
        // Two version bytes, one byte for 5 and two for 300.
        Bytes bytes(VersionedRecord::measure(5, 300));
        ASSERT_EQ(bytes.size(), 5u); // markers change nothing in measuring
        // The record lives in the vector's storage, so later writes to bytes change the record,
        // and resizing the vector would leave the reference dangling.
        VersionedRecord &record = VersionedRecord::__new(bytes.data(), 5u, 300u);
        // The version is stored low byte first. 300 is 2 * 128 + 44, so it packs as 0x82 (2 with
        // the continuation bit) and then 0x2C (44).
        EXPECT_EQ(bytes, (Bytes{0x01, 0x00, 0x05, 0x82, 0x2C}));
        EXPECT_EQ(record.sizeOf(), 5u);
        const packed32 &first = record.getDynFirst(Type<packed32>(), 0);
        EXPECT_EQ(record.getDynAfter(first, Type<packed32>(), 1).value(), 300u);

        // A record stored at version 0 has no second member: its size ends after the first.
        bytes[0] = 0x00;
        EXPECT_EQ(record.sizeOf(), 3u);
        // The range ends right behind the first member, so a walk that went on to the second would
        // run out of bytes.
        EXPECT_EQ(VersionedRecord::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + 3)),
                  3u);
        testing::expectError<InputException>(
            [&] { record.getDynAfter(first, Type<packed32>(), 1); },
            "Version too low to support operation. Current is: 0, for minimum support you need 1");

        // Version 2 is newer than the implementation's 1, so the size can't be known and the walk
        // is refused.
        bytes[0] = 0x02;
        testing::expectError<InternalException>(
            [&] { record.sizeOf(); },
            "critical internal error - object version invalid!!! Precondition mode, impl version: 1; obj version: 2");
    }

    TEST(FoundationTest, SafeSizeBaseChecksTheStoredVersion)
    {
        // A stored version equal to the implementation's passes and keeps the starting size 7; one
        // above it throws.
        EXPECT_EQ(std::uint64_t(Foundation::SafeSizeBase(7, 0, 3, 3)), 7u);
        testing::expectError<InternalException>(
            [] { Foundation::SafeSizeBase(7, 0, 4, 3); },
            "critical internal error - object version invalid!!! Precondition mode, impl version: 3; obj version: 4");
    }

    // The walk takes a tag's own size rule, and hands every member the buffer type it walks,
    // so that a mapped-record buffer's handler raises its own error.
    TEST(FoundationTest, TagsAndBufferTypesReachEveryMember)
    {
        Bytes bytes(TaggedRecord::measure("abc", 1));
        const TaggedRecord &record = TaggedRecord::__new(bytes.data(), "abc", 1u);
        EXPECT_EQ(bytes, (Bytes{0x03, 'a', 'b', 'c', 0x01}));

        CountedStringTag::calls = 0;
        EXPECT_EQ(record.sizeOf(), 5u);
        EXPECT_EQ(CountedStringTag::calls, 1);
        EXPECT_FALSE(CountedStringTag::saw_mapped);

        EXPECT_EQ(TaggedRecord::safeSizeOf(MappedBuf(bytes.data(), bytes.data() + bytes.size())), 5u);
        EXPECT_TRUE(CountedStringTag::saw_mapped);
        // Every shorter range must fail: end 0 lacks the length byte, 1 to 3 cut the text, and 4
        // lacks the packed integer.
        for (std::size_t end = 0; end < bytes.size(); ++end) {
            SCOPED_TRACE(end);
            testing::expectError<BadAddressException>(
                [&] { TaggedRecord::safeSizeOf(MappedBuf(bytes.data(), bytes.data() + end)); }, "Invalid address access");
        }
    }

}
