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

namespace hvk::object_model
{

    using hvk::testing::expectError;
    using testing::Bytes;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        const Bytes c_pair_tuple = {0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}; // (1, "a")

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
        const std::string nul("a\0b", 3);
        const Bytes blob = {0x01, 0x02};
        struct Case
        {
            const char *name;
            Element element;
            Bytes bytes;
        };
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
            EXPECT_EQ(stored.sizeOf(), c.bytes.size());
            EXPECT_EQ(o_tuple_item::safeSizeOf(item.bounded()), c.bytes.size());
            // read back, it is the element again, and hashes alike
            EXPECT_TRUE(o_set::itemEqualsElement(stored, c.element) || std::isnan(c.element.doubleValue()));
            EXPECT_EQ(o_set::itemHash(stored), o_set::elementHash(c.element));
        }
    }

    TEST(o_tuple_itemTest, ReadsKindsTwoAndTwentyThreeAsTheirEmbeddedTwins)
    {
        const Bytes string_ref = {0x02, 0x03, 0x61, 0x62, 0x63};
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
        EXPECT_FALSE(o_set::itemEqualsElement(blob, Element::string("ab")));
    }

    TEST(o_tuple_itemTest, RefusesUnknownKinds)
    {
        const Bytes unknown = {0x03, 0x00};
        const auto &item = o_tuple_item::__const_ref(unknown.data());
        expectError<InternalException>([&] { (void)item.sizeOf(); }, "Unsupported tuple item kind");
        expectError<InternalException>([&] { (void)o_set::itemHash(item); }, "Unsupported set item kind");
        // stored bytes of an unknown kind are corrupt
        testing::expectCorrupt<o_tuple_item>(unknown.data(), unknown.size());
    }

    TEST(o_tuple_itemTest, BoundedWalkRefusesCutItems)
    {
        const Bytes items[] = {{0xFD, 0x81, 0x00},
                               {0x04, 0, 0, 0, 0, 0, 0, 0, 0},
                               {0xF7, 0x03, 0x61, 0x62, 0x63},
                               {0xF8, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02},
                               {0xF9, 0x07, 0x00, 0x00, 0x00, 0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}};
        for (const Bytes &item : items) {
            for (std::size_t cut = 0; cut < item.size(); ++cut) {
                testing::expectCorrupt<o_tuple_item>(item.data(), cut);
            }
        }
        // a nested tuple shorter than its stored length
        const Bytes loose = {0xF9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        testing::expectCorrupt<o_tuple_item>(loose.data(), loose.size());
        // a packed length of more than five bytes
        const Bytes overlong = {0xF7, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
        testing::expectCorrupt<o_tuple_item>(overlong.data(), overlong.size());
    }

    TEST(o_tupleTest, WritesBothLayouts)
    {
        const std::vector<Element> pair = pairElements();
        const std::span<const Element> none;
        struct Case
        {
            const char *name;
            bool compact;
            std::span<const Element> elements;
            Bytes bytes;
        };
        const Case cases[] = {
            {"full (1, a)", false, pair, c_pair_tuple},
            {"compact (1, a)", true, pair, {0x02, 0xFD, 0x01, 0xF7, 0x01, 0x61}},
            {"full empty", false, none, {0x00, 0x00}},
            {"compact empty", true, none, {0x00}},
        };
        const auto check = [](const auto &tuple, const Case &c, const ExactBuffer &buffer) {
            EXPECT_EQ(buffer.bytes(), c.bytes);
            EXPECT_EQ(tuple.size(), c.elements.size());
            EXPECT_EQ(tuple.empty(), c.elements.empty());
            EXPECT_EQ(tuple.sizeOf(), c.bytes.size());
            EXPECT_EQ(static_cast<std::size_t>(tuple.end().position() - buffer.data()), c.bytes.size());
            EXPECT_EQ(tuple.elementsByteSize(), c.compact ? c.bytes.size() - 1 : c.bytes.size() - 2);
            std::size_t i = 0;
            for (const o_tuple_item &item : tuple) {
                EXPECT_TRUE(o_set::itemEqualsElement(item, c.elements[i]));
                EXPECT_EQ(&tuple.item(static_cast<std::uint32_t>(i)), &item);
                ++i;
            }
            EXPECT_EQ(i, c.elements.size());
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.compact) {
                const ExactBuffer buffer = testing::write<o_tuple<true>>(c.elements);
                check(o_tuple<true>::__const_ref(buffer.data()), c, buffer);
                EXPECT_EQ(o_tuple<true>::safeSizeOf(buffer.bounded()), c.bytes.size());
            } else {
                const ExactBuffer buffer = testing::write<o_tuple<false>>(c.elements);
                check(o_tuple<false>::__const_ref(buffer.data()), c, buffer);
                EXPECT_EQ(o_tuple<false>::safeSizeOf(buffer.bounded()), c.bytes.size());
                for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
                    testing::expectCorrupt<o_tuple<false>>(buffer.data(), cut);
                }
            }
        }
    }

    TEST(o_tupleTest, MeasuresBucketGrowth)
    {
        struct Case
        {
            std::uint32_t count, bytes, item;
            std::uint64_t growth;
        };
        const Case cases[] = {{0, 0, 5, 0}, {1, 5, 3, 9}, {2, 8, 3, 3}, {127, 500, 2, 3}};
        for (const Case &c : cases) {
            EXPECT_EQ(o_tuple<true>::Builder::measureGrowth(c.count, c.bytes, c.item), c.growth) << c.count;
        }
        expectError<InternalException>([] { o_tuple<true>::Builder::measureGrowth(0xFFFFFFFF, 0, 1); },
                                       "Tuple builder growth exceeds uint32 range");
        expectError<InternalException>([] { o_tuple<true>::Builder::measureGrowth(2, 0xFFFFFFFF, 1); },
                                       "Tuple builder growth exceeds uint32 range");
    }

    TEST(o_tupleTest, BuilderRefusesAShortCount)
    {
        ExactBuffer buffer(16);
        o_tuple<false>::Builder builder(buffer.data(), 2, 2);
        builder.add(Element::integer(1));
        expectError<InternalException>([&] { builder.finish(); }, "Tuple builder received unexpected element count");
    }

    TEST(o_tupleTest, BoundedWalkRefusesNestingPastTheLimit)
    {
        // depth levels of one-item tuples around an empty one, as the payload of an item
        const auto nest = [](unsigned depth) {
            Bytes inner = {0x00, 0x00};
            for (unsigned level = 0; level < depth; ++level) {
                const auto n = static_cast<std::uint32_t>(inner.size());
                Bytes item = {0xF9, std::uint8_t(n), std::uint8_t(n >> 8), 0x00, 0x00};
                item.insert(item.end(), inner.begin(), inner.end());
                const auto ebs = static_cast<std::uint32_t>(item.size());
                Bytes outer = {0x01};
                outer.push_back(std::uint8_t(0x80 | (ebs >> 7)));
                outer.push_back(std::uint8_t(ebs & 0x7F));
                outer.insert(outer.end(), item.begin(), item.end());
                inner = outer;
            }
            return inner;
        };
        const Bytes deepest = nest(c_max_embedded_depth);
        const ExactBuffer ok(deepest.data(), deepest.size());
        EXPECT_EQ(o_tuple<false>::safeSizeOf(ok.bounded()), deepest.size());
        const Bytes too_deep = nest(c_max_embedded_depth + 1);
        testing::expectCorrupt<o_tuple<false>>(too_deep.data(), too_deep.size());
    }

}
