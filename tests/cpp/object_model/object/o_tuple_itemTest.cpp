/*
 * Checks a single tuple item: the bytes written for a kind, reading them back, and refusing what
 * cannot be an item. An element is written, measured with and without bounds, then compared and
 * hashed through the set's functions, because sets rely on a stored item and its element agreeing.
 * Hand-made bytes cover the kinds the writer does not choose here, unknown kinds, cut items and
 * lengths that do not match their payload.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <testing/ExpectError.hpp>

#include "EmbeddedTestSupport.hpp"

namespace hvk::object_model::o_tuple_item_test
{

    using hvk::testing::expectError;
    using testing::Bytes;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        const Bytes c_pair_tuple = {0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}; // (1, "a")

        // Kept apart from the writer so that the elements are built anew on each call and need no
        // context pointer.
        std::vector<Element> pairElements() { return {Element::integer(1), Element::string("a")}; }

        // A deferred writer of the (1, "a") tuple.
        void writePair(std::uint8_t *destination, const void *, EmbeddedObjectOffsetCollector *)
        {
            const std::vector<Element> elements = pairElements();
            o_tuple<false>::__new(destination, std::span<const Element>(elements));
        }
    }

    TEST(o_tuple_itemTest, WritesEachKindAsItsBytes)
    {
        // The explicit length keeps the zero byte; built from the literal alone, the string would
        // end after "a".
        const std::string nul("a\0b", 3);
        const Bytes blob = {0x01, 0x02};
        struct Case
        {
            const char *name;
            Element element;
            Bytes bytes;
        };
        // Integers from 0 to 2^32-1 use kind FD, packed in 7-bit groups with the high group first:
        // 128 is 81 00, and 2^32-1 takes five bytes. One above that range or below zero switches
        // to kind 04 with eight little-endian bytes. A string has a packed length, while bytes and
        // tuples have a 4-byte one. Both tuple forms have to give the same bytes.
        const Case cases[] = {
            {"0", Element::integer(0), {0xFD, 0x00}},
            {"127", Element::integer(127), {0xFD, 0x7F}},
            {"128", Element::integer(128), {0xFD, 0x81, 0x00}},
            {"2^32-1", Element::integer(4294967295), {0xFD, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
            {"2^32", Element::integer(4294967296), {0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
            {"-1", Element::integer(-1), {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
            {"abc", Element::string("abc"), {0xF7, 0x03, 0x61, 0x62, 0x63}},
            {"a\\0b at full length", Element::string(nul), {0xF7, 0x03, 0x61, 0x00, 0x62}},
            {"empty string", Element::string(""), {0xF7, 0x00}},
            {"None", Element::none(), {0x01}},
            {"True", Element::boolean(true), {0x1C, 0x01}},
            {"1.5", Element::floating(1.5), {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
            {"bytes", Element::bytes(blob), {0xF8, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}},
            {"date", Element::date(5), {0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"decimal", Element::decimal(0x0102), {0x0C, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"tuple", Element::embeddedTuple(c_pair_tuple.data(), c_pair_tuple.size()),
             {0xF9, 0x07, 0x00, 0x00, 0x00, 0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}},
            {"deferred tuple", Element::embeddedTuple(c_pair_tuple.size(), writePair, nullptr, nullptr),
             {0xF9, 0x07, 0x00, 0x00, 0x00, 0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const ExactBuffer item = testing::write<o_tuple_item>(c.element);
            EXPECT_EQ(item.bytes(), c.bytes);
            const o_tuple_item &stored = o_tuple_item::__const_ref(item.data());
            // sizeOf reads the item as it is, safeSizeOf checks it against the end of the buffer;
            // on a whole item they have to agree.
            EXPECT_EQ(stored.sizeOf(), c.bytes.size());
            EXPECT_EQ(o_tuple_item::safeSizeOf(item.bounded()), c.bytes.size());
            // read back, it is the element again, and hashes alike
            EXPECT_TRUE(o_set::itemEqualsElement(stored, c.element) || std::isnan(c.element.doubleValue()));
            // A set places an item by elementHash and may be searched by itemHash, so a difference
            // here would make stored elements impossible to find.
            EXPECT_EQ(o_set::itemHash(stored), o_set::elementHash(c.element));
        }
    }

    TEST(o_tuple_itemTest, ReadsKindsTwoAndTwentyThreeAsTheirEmbeddedTwins)
    {
        // Laid out like kind F7, with a packed length 3 before the text. The writer gives strings
        // kind F7, so these bytes are made by hand.
        const Bytes string_ref = {0x02, 0x03, 0x61, 0x62, 0x63};
        // Laid out like kind F8: a 4-byte little-endian length of 2, then the payload.
        const Bytes bytes_ref = {0x17, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62};
        const auto &text = o_tuple_item::__const_ref(string_ref.data());
        EXPECT_EQ(text.sizeOf(), 5u);
        EXPECT_EQ(text.stringValue(), "abc");
        EXPECT_TRUE(o_set::itemEqualsElement(text, Element::string("abc")));
        EXPECT_EQ(o_set::itemHash(text), o_set::elementHash(Element::string("abc")));
        const auto &blob = o_tuple_item::__const_ref(bytes_ref.data());
        EXPECT_EQ(blob.sizeOf(), 7u);
        const Bytes ab = {0x61, 0x62};
        EXPECT_TRUE(o_set::itemEqualsElement(blob, Element::bytes(ab)));
        // The payload is the same two bytes, so only the kind can tell bytes from a string.
        EXPECT_FALSE(o_set::itemEqualsElement(blob, Element::string("ab")));
    }

    TEST(o_tuple_itemTest, RefusesUnknownKinds)
    {
        // The same kind is refused in two ways: reading the item directly raises an internal
        // error, with a message of its own for sizing and for hashing, while the bounded walk
        // reports corrupt data.
        const Bytes unknown = {0x03, 0x00};
        const auto &item = o_tuple_item::__const_ref(unknown.data());
        expectError<InternalException>([&] { (void)item.sizeOf(); }, "Unsupported tuple item kind");
        expectError<InternalException>([&] { (void)o_set::itemHash(item); }, "Unsupported set item kind");
        // stored bytes of an unknown kind are corrupt
        testing::expectCorrupt<o_tuple_item>(unknown.data(), unknown.size());
    }

    TEST(o_tuple_itemTest, BoundedWalkRefusesCutItems)
    {
        // One item for each way of finding the end: a packed integer, a fixed eight bytes, a
        // packed length, a 4-byte length, and a 4-byte length around a nested tuple.
        const Bytes items[] = {{0xFD, 0x81, 0x00},
                               {0x04, 0, 0, 0, 0, 0, 0, 0, 0},
                               {0xF7, 0x03, 0x61, 0x62, 0x63},
                               {0xF8, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02},
                               {0xF9, 0x07, 0x00, 0x00, 0x00, 0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}};
        for (const Bytes &item : items) {
            // Cut 0 leaves not even the kind byte; the last cut lacks a single byte of the
            // payload.
            for (std::size_t cut = 0; cut < item.size(); ++cut) {
                testing::expectCorrupt<o_tuple_item>(item.data(), cut);
            }
        }
        // a nested tuple shorter than its stored length
        const Bytes loose = {0xF9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        // The item claims 3 bytes, but the empty tuple inside ends after 2. The byte left over has
        // to be refused although it lies within the buffer.
        testing::expectCorrupt<o_tuple_item>(loose.data(), loose.size());
        // a packed length of more than five bytes
        const Bytes overlong = {0xF7, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
        // Five bytes of 7 bits already cover a 32-bit length, so the walk must give up at the
        // sixth instead of reading on while the high bit is set.
        testing::expectCorrupt<o_tuple_item>(overlong.data(), overlong.size());
    }

}
