/*
 * Tests a variable-length integer encoding that stores 7 bits per byte, highest group first, with
 * the top bit set on each byte but the last. A nullable form gives the single byte 0x7F to null,
 * which moves 127 to two bytes. Two helpers encode a value and decode it through several routes
 * that must agree on its length. The later tests pin down the failures: too long an encoding,
 * input that ends early, null where a value is required, and too little room to write. They also
 * check that a failed read or write leaves the caller's cursor where it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/packed_int.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using packed32 = o_packed_int<std::uint32_t>;
        using nullable32 = o_packed_int<std::uint32_t, true>;
        using packed16 = o_packed_int<std::uint16_t>;
        using packed64 = o_packed_int<std::uint64_t>;

        const char *const c_decode_error = "Data decoding error: corrupt data detected";

        // Encodes into a buffer larger than the longest encoding used here, 10 bytes for a 64-bit
        // value, then cuts it to where write left the cursor. The cursor is therefore the only
        // source of the encoded length.
        template <typename P> Bytes encode(const typename P::value_type &value)
        {
            Bytes bytes(16, 0xEE);
            std::uint8_t *cursor = bytes.data();
            P::write(cursor, value, bytes.data() + bytes.size());
            bytes.resize(static_cast<std::size_t>(cursor - bytes.data()));
            return bytes;
        }

        // Decodes the whole of bytes with read and checks that it is consumed exactly.
        template <typename P> typename P::value_type decodeAll(const Bytes &bytes)
        {
            const std::uint8_t *cursor = bytes.data();
            const auto value = P::read(cursor, bytes.data() + bytes.size());
            EXPECT_EQ(cursor, bytes.data() + bytes.size());
            // The length must come out the same from the bounded scan, the raw scan and sizeOf as
            // from the cursor that read moved.
            const_bounded_buf_t buf(Settings::m_decode_error, bytes.data(), bytes.data() + bytes.size());
            EXPECT_EQ(P::safeSizeOf(buf), bytes.size());
            EXPECT_EQ(P::safeSizeOf(bytes.data()), bytes.size());
            EXPECT_EQ(P::__const_ref(bytes.data()).sizeOf(), bytes.size());
            return value;
        }
    }

    TEST(PackedIntTest, EncodingTableBothWays)
    {
        struct Case
        {
            // An optional keeps null apart from zero, which has its own encoding 0x00 in both
            // forms.
            std::optional<std::uint32_t> value; // nullopt: null, nullable form only
            Bytes plain;
            Bytes nullable;
        };
        // The rows sit where the length or form changes. 0x7F is the last one-byte plain value,
        // 0x3FFF the last of two bytes, and 0x4000 splits into groups 1, 0, 0, giving 81 80 00.
        // 0xFFFFFFFF has 32 = 4 + 4 * 7 bits, so its first byte carries just four of them: 0x8F.
        // The two forms differ only at 0x7F and null.
        const Case cases[] = {
            {0u, {0x00}, {0x00}},
            {0x7Fu, {0x7F}, {0x80, 0x7F}},
            {0x80u, {0x81, 0x00}, {0x81, 0x00}},
            {0x12Cu, {0x82, 0x2C}, {0x82, 0x2C}},
            {0x3FFFu, {0xFF, 0x7F}, {0xFF, 0x7F}},
            {0x4000u, {0x81, 0x80, 0x00}, {0x81, 0x80, 0x00}},
            {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
            {std::nullopt, {}, {0x7F}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.value ? std::to_string(*c.value) : "null");
            // Null has no plain encoding, so its empty plain entry must not reach the plain
            // decoder.
            if (c.value) {
                EXPECT_EQ(encode<packed32>(*c.value), c.plain);
                EXPECT_EQ(packed32::measure(*c.value), c.plain.size());
                EXPECT_EQ(decodeAll<packed32>(c.plain), *c.value);
                EXPECT_EQ(packed32::__const_ref(c.plain.data()).value(), *c.value);
            }
            EXPECT_EQ(encode<nullable32>(c.value), c.nullable);
            EXPECT_EQ(nullable32::measure(c.value), c.nullable.size());
            EXPECT_EQ(decodeAll<nullable32>(c.nullable), c.value);
            EXPECT_EQ(nullable32::__const_ref(c.nullable.data()).value(), c.value);
            EXPECT_EQ(nullable32::isNull(c.nullable.data()), !c.value);
        }
    }

    TEST(PackedIntTest, WidthsOfU16AndU64)
    {
        // 16 bits need three groups: 3 * 16384 + 127 * 128 + 127 = 65535.
        EXPECT_EQ(encode<packed16>(0xFFFF), (Bytes{0x83, 0xFF, 0x7F}));
        EXPECT_EQ(decodeAll<packed16>({0x83, 0xFF, 0x7F}), 0xFFFF);
        // 64 = 1 + 9 * 7, so the first of the ten bytes carries a single value bit.
        const Bytes max64 = {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
        EXPECT_EQ(encode<packed64>(~std::uint64_t(0)), max64);
        EXPECT_EQ(decodeAll<packed64>(max64), ~std::uint64_t(0));
        // Bit 35 is the lowest bit of the sixth group, hence one group of 1 followed by five of 0.
        EXPECT_EQ(decodeAll<packed64>({0x81, 0x80, 0x80, 0x80, 0x80, 0x00}), std::uint64_t(1) << 35);
        // The u16 form keeps the low 16 bits of what a u32 writer wrote.
        EXPECT_EQ(decodeAll<packed16>(encode<packed32>(0x12345)), 0x2345);
    }

    TEST(PackedIntTest, TwoByteFormOf127DecodesInBothForms)
    {
        // A leading group of zero adds nothing: 0 * 128 + 127. The plain writer would use one byte
        // for 127, but the plain reader must accept this longer form as well. In the nullable form
        // the extra byte is what tells 127 from null.
        const Bytes bytes = {0x80, 0x7F};
        EXPECT_EQ(decodeAll<packed32>(bytes), 127u);
        EXPECT_EQ(decodeAll<nullable32>(bytes), std::optional<std::uint32_t>(127));
        const std::uint8_t *cursor = bytes.data();
        // decodeNullable is given no end, so the caller must know that a whole encoding lies at
        // the cursor.
        EXPECT_EQ(nullable32::decodeNullable(cursor), 127u);
        EXPECT_EQ(cursor, bytes.data() + 2);
    }

    TEST(PackedIntTest, DecodingNullAsAValueFails)
    {
        const Bytes bytes = {0x7F};
        const std::uint8_t *cursor = bytes.data();
        // Null is well-formed input for read, which returns nullopt, but decodeNullable raises an
        // error for it and does not move the cursor past the byte.
        testing::expectError<InternalException>([&] { nullable32::decodeNullable(cursor); },
                                                "packed_int unable to decode null");
        EXPECT_EQ(cursor, bytes.data());
    }

    // An encoding longer than its type allows is bad data in every decoder, however many
    // bytes follow; the longest allowed encoding decodes.
    TEST(PackedIntTest, LengthLimitInEveryDecoder)
    {
        struct Case
        {
            const char *name;
            // The largest number of bytes an encoding may take, counting the last one without a
            // continuation bit.
            unsigned limit;
            // A plain function pointer is enough because the lambdas below capture nothing; each
            // builds its own cursor or buffer from the bytes passed in.
            void (*decode)(const Bytes &); // decodes a value starting at bytes[0]
        };
        const Case cases[] = {
            {"u32 read", 5,
             [](const Bytes &b) {
                 const std::uint8_t *cursor = b.data();
                 packed32::read(cursor, b.data() + b.size());
             }},
            {"u16 read", 5,
             [](const Bytes &b) {
                 // The u16 reader allows five bytes, as u32 does, although its own largest value
                 // needs three. It has to get through anything a u32 writer produced before it
                 // keeps the low 16 bits.
                 const std::uint8_t *cursor = b.data();
                 packed16::read(cursor, b.data() + b.size());
             }},
            {"u64 read", 10,
             [](const Bytes &b) {
                 const std::uint8_t *cursor = b.data();
                 packed64::read(cursor, b.data() + b.size());
             }},
            {"nullable read", 5,
             [](const Bytes &b) {
                 const std::uint8_t *cursor = b.data();
                 nullable32::read(cursor, b.data() + b.size());
             }},
            {"u32 safeSizeOf raw", 5, [](const Bytes &b) { packed32::safeSizeOf(b.data()); }},
            {"u64 safeSizeOf raw", 10, [](const Bytes &b) { packed64::safeSizeOf(b.data()); }},
            {"u32 safeSizeOf bounded", 5,
             [](const Bytes &b) {
                 packed32::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, b.data(), b.data() + b.size()));
             }},
            {"u32 value", 5, [](const Bytes &b) { packed32::__const_ref(b.data()).value(); }},
            {"u32 sizeWithin", 5, [](const Bytes &b) { packed32::sizeWithin(b.data(), b.data() + b.size()); }},
            {"u64 sizeWithin", 10, [](const Bytes &b) { packed64::sizeWithin(b.data(), b.data() + b.size()); }},
            {"decodeNullable", 5,
             [](const Bytes &b) {
                 // With no end to stop at, the length limit is the only thing that ends the scan
                 // on a run of continuation bytes.
                 const std::uint8_t *cursor = b.data();
                 nullable32::decodeNullable(cursor);
             }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // limit continuation bytes, then plenty of further bytes that a decoder with no
            // limit would go on reading
            Bytes too_long(c.limit, 0x81);
            // The closing 0x01 ends the encoding, so a decoder that ignored the limit would return
            // normally and the expected error would be missing.
            too_long.insert(too_long.end(), {0x81, 0x81, 0x01});
            // Enough bytes are at hand, so the failure is "bad data" and not the decode error
            // raised for input that ends early.
            testing::expectError<InternalException>([&] { c.decode(too_long); }, "bad data");
            // With limit 5 this is 81 81 81 81 01, exactly five bytes. With limit 10 the first
            // group lands on bit 63, so the value still fits in 64 bits.
            Bytes longest(c.limit - 1, 0x81);
            longest.push_back(0x01);
            EXPECT_NO_THROW(c.decode(longest));
        }
        const Bytes longest32 = {0x8F, 0xFF, 0xFF, 0xFF, 0x7F};
        EXPECT_EQ(decodeAll<packed32>(longest32), 0xFFFFFFFFu);
    }

    TEST(PackedIntTest, ReadLeavesCursorWhenItFails)
    {
        // Twelve continuation bytes exceed the limit of five while input remains, so the length is
        // at fault and not the end of the buffer. Reading must work on a copy of the cursor or
        // restore it, since the caller's pointer may not move.
        const Bytes bytes(12, 0x80);
        const std::uint8_t *cursor = bytes.data();
        testing::expectError<InternalException>([&] { packed32::read(cursor, bytes.data() + bytes.size()); },
                                                "bad data");
        EXPECT_EQ(cursor, bytes.data());
    }

    TEST(PackedIntTest, BoundedReadsPastTheEndRaiseTheDecodeError)
    {
        // This is 1 << 28 in five bytes. Each end from 0 to 4 cuts it before its last byte, so
        // neither the limit nor a complete value can be reached first.
        const Bytes bytes = {0x81, 0x80, 0x80, 0x80, 0x00};
        for (std::size_t end = 0; end < bytes.size(); ++end) {
            SCOPED_TRACE(end);
            const std::uint8_t *cursor = bytes.data();
            // read takes no error argument, yet must raise the same IOException as the buffer
            // below, which is handed Settings::m_decode_error.
            testing::expectError<IOException>([&] { packed32::read(cursor, bytes.data() + end); }, c_decode_error);
            EXPECT_EQ(cursor, bytes.data());
            testing::expectError<IOException>(
                [&] { packed32::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end)); },
                c_decode_error);
        }
        // An empty range is an early end too; the nullable reader must not take it for null.
        const std::uint8_t *cursor = bytes.data();
        testing::expectError<IOException>([&] { nullable32::read(cursor, bytes.data()); }, c_decode_error);
    }

    // Bytes at hand that end inside an encoding give no length (the reader looks further);
    // the whole encoding gives its length.
    TEST(PackedIntTest, SizeWithinTheBytesAtHand)
    {
        const Bytes bytes = {0x81, 0x80, 0x80, 0x80, 0x00, 0x05};
        for (std::size_t end = 0; end <= bytes.size(); ++end) {
            SCOPED_TRACE(end);
            // Zero can stand for "no length yet" because the shortest encoding takes one byte. At
            // end 6 the following 0x05 is at hand as well, but it belongs to the next value and is
            // not counted.
            EXPECT_EQ(packed32::sizeWithin(bytes.data(), bytes.data() + end), end < 5 ? 0u : 5u);
        }
        EXPECT_EQ(packed32::sizeWithin(bytes.data() + 5, bytes.data() + 6), 1u);
    }

    TEST(PackedIntTest, WriteNeedsRoomForTheWholeEncoding)
    {
        Bytes bytes = {0xEE, 0xEE};
        std::uint8_t *cursor = bytes.data();
        // 0x80 needs two bytes and has room for one. The second byte exists in the vector, so a
        // write past the given end would show up as a changed 0xEE.
        testing::expectError<InternalException>([&] { packed32::write(cursor, 0x80, bytes.data() + 1); },
                                                "packed_int overflow");
        EXPECT_EQ(cursor, bytes.data());
        EXPECT_EQ(bytes, (Bytes{0xEE, 0xEE}));
        // 127 would fit in one byte in the plain form; the nullable form needs two, so the room
        // must be checked against the nullable size.
        testing::expectError<InternalException>([&] { nullable32::write(cursor, 127, bytes.data() + 1); },
                                                "packed_int overflow");
        EXPECT_EQ(bytes, (Bytes{0xEE, 0xEE}));

        // Starts from the cursor the failed writes were given, so this also relies on them not
        // having moved it.
        packed32::write(cursor, 0x80, bytes.data() + 2);
        EXPECT_EQ(cursor, bytes.data() + 2);
        EXPECT_EQ(bytes, (Bytes{0x81, 0x00}));
        // The cursor is now at the end of the vector and is passed as the end too: even 0 needs
        // one byte of room.
        testing::expectError<InternalException>([&] { packed32::write(cursor, 0, cursor); }, "packed_int overflow");
    }

}
