/*
 * Exercises records laid directly over byte buffers: a fixed part, optionally led by a u16
 * version, followed by variable-size members found by walking from one to the next. The sample
 * records cover no members, one array, an extended header and a chain of strings. build measures a
 * record, constructs it over exactly that many bytes and keeps its size walks, so that one loop
 * can check records of different types. The tests then compare sizes, exact bytes, member access
 * and the errors for cut buffers and unsupported versions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <core/collections/pools/o_base_string.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/micro_array.hpp>
#include <core/serialization/packed_int.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using Foundation::Type;
        using string_t = o_base_string<false>;
        using nullable_string_t = o_base_string<true>;
        using packed32 = o_packed_int<std::uint32_t>;

#pragma pack(push, 1)
        // The item is a plain byte array, so its size is 12 and it can start at any offset, such
        // as 3 within an IndexRecord.
        struct Item12
        {
            std::uint8_t m_bytes[12];
        };

        // An indexed value table: u16 version, then a micro array of 12-byte items.
        class IndexRecord : public o_base<IndexRecord, 0, true>
        {
        public:
            using array_t = o_micro_array<Item12>;
            using Members = Foundation::Chain<array_t>;

            // Maps the constructor's arguments to the members: the outer tuple has one entry per
            // type in Members, and each entry holds the arguments for that member. IndexRecord has
            // a single member built from two pointers, hence a pair of pointers inside a
            // one-element tuple.
            static auto memberArgs(const Item12 *first, const Item12 *last)
            {
                return std::make_tuple(std::make_tuple(first, last));
            }

            // The fixed part must be in place before this call, since the members are laid out
            // behind it. The arguments are the ones memberArgs takes.
            IndexRecord(const Item12 *first, const Item12 *last) { arrangeMembers(first, last); }
        };

        // A versioned header of 12 bytes with no dynamic members.
        class HeaderRecord : public o_base<HeaderRecord, 0, true>
        {
        public:
            explicit HeaderRecord(std::uint64_t id) : m_id(id) {}

            std::uint64_t m_id;
            std::uint16_t m_flags = 0x0102;
        };

        // The header, 3 bytes of its own, then a string and a packed u32.
        class ExtRecord : public o_ext<ExtRecord, HeaderRecord, 0, false>
        {
        public:
            using Members = Foundation::Chain<string_t, packed32>;

            static auto memberArgs(const char *name, std::uint32_t number)
            {
                // Entries follow the order of Members: the name builds the string and the number
                // builds the packed integer.
                return std::make_tuple(std::make_tuple(name), std::make_tuple(number));
            }

            ExtRecord(std::uint64_t id, std::uint16_t own, const char *name, std::uint32_t number)
                : o_ext(id), m_own(own)
            {
                arrangeMembers(name, number);
            }

            // Takes the constructor's full argument list so that build can pass the same arguments
            // to both. The u16 is unnamed because its value cannot change the size; the id goes to
            // the base measure, and the walk then adds the sizes of the string and the packed
            // number.
            static std::uint64_t measure(std::uint64_t id, std::uint16_t, const char *name, std::uint32_t number)
            {
                return walkMembers(measureMembersFromBase(id), name, number);
            }

            std::uint16_t m_own;
            std::uint8_t m_kind = 0x33;
        };

        // A 4-byte id, then two strings and a nullable one (as an enum definition stores them).
        class TextsRecord : public o_base<TextsRecord, 0, true>
        {
        public:
            using Members = Foundation::Chain<string_t, string_t, nullable_string_t>;

            // Accepts the whole constructor list, including the id that no member needs, because
            // arrangeMembers and measure are both called with that list.
            static auto memberArgs(std::uint32_t, const char *name, const std::string &module, const char *doc_begin,
                                   const char *doc_end)
            {
                // std::cref makes the tuple refer to the caller's string, where a plain make_tuple
                // would copy it. The string therefore has to outlive the use of the tuple.
                return std::make_tuple(std::make_tuple(name), std::make_tuple(std::cref(module)),
                                       std::make_tuple(doc_begin, doc_end));
            }

            TextsRecord(std::uint32_t id, const char *name, const std::string &module, const char *doc_begin,
                        const char *doc_end)
                : m_id(id)
            {
                arrangeMembers(id, name, module, doc_begin, doc_end);
            }

            // A member's position depends on the sizes of those before it, so the accessors chain:
            // doc() starts from module(), which starts from name(). Each step relies on the stored
            // length of the previous string. The last argument is the minimum record version that
            // the access needs.
            const string_t &name() const { return getDynFirst(Type<string_t>(), 0); }
            const string_t &module() const { return getDynAfter(name(), Type<string_t>(), 0); }
            const nullable_string_t &doc() const { return getDynAfter(module(), Type<nullable_string_t>(), 0); }

            std::uint32_t m_id;
        };

        // Has no version prefix: m_a starts at offset 0 and m_b at offset 4, for 12 bytes in all.
        class FixedRecord : public o_fixed<FixedRecord>
        {
        public:
            FixedRecord(std::uint32_t a, std::uint64_t b) : m_a(a), m_b(b) {}

            std::uint32_t m_a;
            std::uint64_t m_b;
        };

        // A versioned record with no fields and no members.
        class EmptyRecord : public o_base<EmptyRecord, 0, true>
        {
        };
#pragma pack(pop)

        // These sizes hold only under the one-byte packing above: 2 + 8 + 2 = 12 for the header,
        // 12 + 2 + 1 = 15 for the extended record and 2 + 4 = 6 for the texts record. Natural
        // alignment would insert padding before the u64 and shift the expected bytes.
        static_assert(sizeof(HeaderRecord) == 12 && sizeof(ExtRecord) == 15 && sizeof(TextsRecord) == 6);
        static_assert(alignof(ExtRecord) == 1);

        // Only the first byte of each item is given and the other eleven are zero, so that byte
        // identifies the item in the layout checks.
        const Item12 c_items[3] = {{{1}}, {{2}}, {{3}}};
        const char c_doc[] = "documented";

        // A record built by __new over exactly measure bytes, with its walks.
        struct Built
        {
            // Labels the record in the trace of a failing check.
            std::string name;
            Bytes bytes;
            std::uint64_t measured;
            std::uint64_t size;                                    // sizeOf of the built record
            // The two walks are stored as functions because the record's type is lost once the
            // results share a vector. They take the bytes as an argument and capture nothing, so a
            // copied Built can be walked over its own, even altered, bytes.
            std::function<std::uint64_t(const std::uint8_t *)> raw; // safeSizeOf over a raw pointer
            std::function<std::uint64_t(const const_bounded_buf_t &)> bounded;
        };

        // The same arguments go to measure and to __new; a measure that came out too small would
        // let the construction write past the buffer.
        template <typename T, typename... Args> Built build(const std::string &name, const Args &...args)
        {
            Built built{name, {}, T::measure(args...), 0, [](const std::uint8_t *at) { return T::safeSizeOf(at); },
                        [](const const_bounded_buf_t &buf) { return T::safeSizeOf(buf); }};
            // The filler is nonzero, so a byte that the construction leaves unset does not pass
            // for a stored zero.
            built.bytes.assign(built.measured, 0xEE);
            built.size = T::__new(built.bytes.data(), args...).sizeOf();
            return built;
        }

        // Includes the boundary cases of an empty array, an empty string and a null string beside
        // the ordinary records.
        std::vector<Built> instances()
        {
            const std::string module = "module";
            std::vector<Built> result;
            result.push_back(build<EmptyRecord>("empty"));
            result.push_back(build<IndexRecord>("index, 3 items", c_items, c_items + 3));
            result.push_back(build<IndexRecord>("index, no items", c_items, c_items));
            result.push_back(build<HeaderRecord>("header", std::uint64_t(7)));
            result.push_back(build<ExtRecord>("ext", std::uint64_t(7), std::uint16_t(9), "name", 300u));
            // c_doc + 10 is the end of the ten letters, which leaves out the literal's terminator.
            result.push_back(build<TextsRecord>("texts", 5u, "enum", module, c_doc, c_doc + 10));
            result.push_back(build<TextsRecord>("texts, null doc", 5u, "", module, nullptr, nullptr));
            return result;
        }

        // Limits a walk to the first end bytes. An end below the record's size simulates a
        // truncated buffer, and the handler passed here is what raises the decode error.
        const_bounded_buf_t boundedTo(const Bytes &bytes, std::size_t end)
        {
            return const_bounded_buf_t(Settings::m_decode_error, bytes.data(), bytes.data() + end);
        }
    }

    // For every record: measure == sizeOf of what __new built == both safe sizes; a bounded
    // walk over a buffer that ends anywhere inside the record (one byte before a member, in a
    // packed length, in the micro-array items) runs the handler.
    TEST(OverlayTest, MeasureSizeAndBoundedWalksAgree)
    {
        for (const auto &built : instances()) {
            SCOPED_TRACE(built.name);
            EXPECT_EQ(built.size, built.measured);
            EXPECT_EQ(built.raw(built.bytes.data()), built.measured);
            EXPECT_EQ(built.bounded(boundedTo(built.bytes, built.bytes.size())), built.measured);
            // Bytes after the record must not be counted: the size comes from the stored content,
            // not from the buffer's length.
            Bytes longer = built.bytes;
            longer.push_back(0x00);
            EXPECT_EQ(built.bounded(boundedTo(longer, longer.size())), built.measured);
            // Tries each cut from an empty buffer up to one byte short. The 39-byte index record,
            // for example, is cut at 0 through 38.
            for (std::size_t end = 0; end < built.bytes.size(); ++end) {
                SCOPED_TRACE(end);
                testing::expectError<IOException>([&] { built.bounded(boundedTo(built.bytes, end)); },
                                                  "Data decoding error: corrupt data detected");
            }
        }
    }

    TEST(OverlayTest, IndexRecordLayout)
    {
        // 2 version bytes, 1 byte for the count and 3 * 12 item bytes make 39. The items therefore
        // start at offsets 3, 15 and 27, the positions checked below.
        Bytes bytes(IndexRecord::measure(c_items, c_items + 3));
        ASSERT_EQ(bytes.size(), 39u);
        const IndexRecord &record = IndexRecord::__new(bytes.data(), c_items, c_items + 3);
        EXPECT_EQ(bytes[0], 0x00);
        EXPECT_EQ(bytes[1], 0x00);
        EXPECT_EQ(bytes[2], 0x03);
        EXPECT_EQ(bytes[3], 0x01);
        EXPECT_EQ(bytes[15], 0x02);
        EXPECT_EQ(bytes[27], 0x03);
        const auto &items = record.getDynFirst(Type<IndexRecord::array_t>(), 0);
        EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&items), bytes.data() + 2);
        EXPECT_EQ(items.size(), 3u);
        EXPECT_EQ(items.begin()[2].m_bytes[0], 3);
    }

    TEST(OverlayTest, ExtRecordLayout)
    {
        Bytes bytes(ExtRecord::measure(7, 9, "ab", 300));
        ASSERT_EQ(bytes.size(), 12u + 3u + 3u + 2u);
        ExtRecord &record = ExtRecord::__new(bytes.data(), std::uint64_t(7), std::uint16_t(9), "ab", 300u);
        // Multi-byte fields are stored low byte first, so flags of 0x0102 appear as 02 01. The
        // packed number has its high group first, seven bits per byte, with the top bit set while
        // more follow: 300 = 2 * 128 + 44 gives 82 2C.
        const Bytes expected = {0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, // header
                                0x09, 0x00, 0x33,                                   // own fields
                                0x02, 'a', 'b',                                     // string
                                0x82, 0x2C};                                        // packed 300
        EXPECT_EQ(bytes, expected);
        // The conversion makes a temporary, since the macro takes references and the packed field
        // sits at the unaligned offset 2.
        EXPECT_EQ(std::uint64_t(record.m_id), 7u);
        EXPECT_EQ(record.getVersion(), 0);
        const string_t &name = record.getDynFirst(Type<string_t>(), 0);
        EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&name), bytes.data() + 15);
        EXPECT_EQ(std::string(name.data(), name.size()), "ab");
        EXPECT_EQ(record.getDynAfter(name, Type<packed32>(), 0).value(), 300u);
        // safeBaseSize moves the cursor it is given past the fixed part, header and own fields
        // together, and leaves it on the first member at offset 15.
        std::uint8_t *cursor = bytes.data();
        EXPECT_EQ(ExtRecord::safeBaseSize(cursor), 15u);
        EXPECT_EQ(cursor, bytes.data() + 15);
    }

    TEST(OverlayTest, MembersAreReachedInChainOrder)
    {
        const std::string module = "mod";
        Bytes bytes(TextsRecord::measure(1u, "name", module, c_doc, c_doc + 3));
        const TextsRecord &record = TextsRecord::__new(bytes.data(), 1u, "name", module, c_doc, c_doc + 3);
        const Bytes expected = {0x00, 0x00, 0x01, 0, 0, 0, 0x04, 'n', 'a', 'm', 'e', 0x03, 'm', 'o', 'd', 0x03, 'd', 'o', 'c'};
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(std::string(record.module().data(), record.module().size()), "mod");
        EXPECT_FALSE(record.doc().isNull());
        EXPECT_EQ(std::string(record.doc().data(), record.doc().size()), "doc");

        // A null begin pointer alone makes the doc null, even though its end pointer is not. The
        // null name goes into a string type that has no null state and so becomes an empty string.
        Bytes null_doc(TextsRecord::measure(1u, nullptr, module, nullptr, c_doc));
        const TextsRecord &without = TextsRecord::__new(null_doc.data(), 1u, nullptr, module, nullptr, c_doc);
        // The fixed part takes 6 bytes, the empty name 1, "mod" 4 with its length, and the null
        // doc a single marker byte: 12 in all.
        EXPECT_EQ(null_doc.size(), 6u + 1u + 4u + 1u);
        EXPECT_EQ(null_doc.back(), 0x7F);
        EXPECT_EQ(without.name().size(), 0u);
        EXPECT_TRUE(without.doc().isNull());
    }

    TEST(OverlayTest, StoredVersionAboveTheImplementationFailsEveryWalk)
    {
        const std::string message =
            "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1";
        // Iterates by value, so the version is altered in a copy of the record.
        for (auto built : instances()) {
            SCOPED_TRACE(built.name);
            built.bytes[0] = 0x01; // the stored version (the ext record's is its header's)
            testing::expectError<InternalException>([&] { built.raw(built.bytes.data()); }, message);
            // The buffer is complete here, so the error can come only from the version. It is an
            // InternalException, unlike the IOException for truncated data.
            testing::expectError<InternalException>([&] { built.bounded(boundedTo(built.bytes, built.bytes.size())); },
                                                    message);
        }
        Bytes bytes(EmptyRecord::measure());
        const EmptyRecord &record = EmptyRecord::__new(bytes.data());
        // The record is an overlay on these bytes, so the change is visible through the existing
        // reference and sizeOf must notice it.
        bytes[0] = 0x01;
        testing::expectError<InternalException>([&] { record.sizeOf(); }, message);
    }

    TEST(OverlayTest, MemberAccessBelowTheMinimumVersionFails)
    {
        const std::string message = "Version too low to support operation. Current is: 0, for minimum support you need 1";
        Bytes index(IndexRecord::measure(c_items, c_items + 1));
        IndexRecord &record = IndexRecord::__new(index.data(), c_items, c_items + 1);
        testing::expectError<InputException>([&] { record.getDynFirst(Type<IndexRecord::array_t>(), 1); }, message);
        // as_const selects the const overload, which has to make the same version check as the
        // mutable one.
        testing::expectError<InputException>(
            [&] { std::as_const(record).getDynFirst(Type<IndexRecord::array_t>(), 1); }, message);
        EXPECT_NO_THROW(record.getDynFirst(Type<IndexRecord::array_t>(), 0));

        Bytes ext(ExtRecord::measure(1, 2, "x", 3));
        ExtRecord &ext_record = ExtRecord::__new(ext.data(), std::uint64_t(1), std::uint16_t(2), "x", 3u);
        testing::expectError<InputException>([&] { ext_record.getDynFirst(Type<string_t>(), 1); }, message);
        const string_t &name = ext_record.getDynFirst(Type<string_t>(), 0);
        // The check also applies when stepping from one member to the next; the name was fetched
        // with minimum 0, which a version 0 record satisfies.
        testing::expectError<InputException>([&] { ext_record.getDynAfter(name, Type<packed32>(), 1); }, message);
        EXPECT_EQ(ext_record.getDynAfter(name, Type<packed32>(), 0).value(), 3u);
    }

    TEST(OverlayTest, EmptyAndFixedLayouts)
    {
        // o_null occupies no storage, so its references merely alias the given address. An empty
        // range is enough for its bounded size, and the byte must keep its value.
        std::uint8_t byte = 0xAB;
        EXPECT_EQ(&o_null::__ref(&byte), reinterpret_cast<o_null *>(&byte));
        EXPECT_EQ(&o_null::__const_ref(&byte), reinterpret_cast<const o_null *>(&byte));
        EXPECT_EQ(o_null::__ref(&byte).sizeOf(), 0u);
        EXPECT_EQ(o_null::measure(), 0u);
        EXPECT_EQ(o_null::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, &byte, &byte)), 0u);
        EXPECT_EQ(o_null::__ref(&byte).getVersion(), 0);
        EXPECT_EQ(byte, 0xAB);

        // Nothing is stored but the u16 version.
        EXPECT_EQ(EmptyRecord::measure(), 2u);

        Bytes fixed(FixedRecord::measure(1u, 2u));
        const FixedRecord &record = FixedRecord::__new(fixed.data(), 1u, 2u);
        EXPECT_EQ(fixed, (Bytes{0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(record.sizeOf(), 12u);
        EXPECT_EQ(FixedRecord::safeSizeOf(fixed.data()), 12u);
        EXPECT_EQ(FixedRecord::safeSizeOf(boundedTo(fixed, 12)), 12u);
        // One byte short of the 12, which cuts into the last byte of m_b.
        testing::expectError<IOException>([&] { FixedRecord::safeSizeOf(boundedTo(fixed, 11)); },
                                          "Data decoding error: corrupt data detected");
    }

}
