/*
 * Checks tuples in their two layouts, the builder that fills them and the depth limit on nested
 * ones. Expected bytes are written out by hand and compared with what the writer produces, then
 * the same buffer is read back through size, iteration and indexed access. The later tests cover
 * the builder's size arithmetic and its element count, and build nested tuples on both sides of
 * the limit for the bounded walk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>
#include <testing/ExpectError.hpp>

#include "EmbeddedTestSupport.hpp"

namespace hvk::object_model::o_tuple_test
{

    using hvk::testing::expectError;
    using testing::Bytes;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        const Bytes c_pair_tuple = {0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}; // (1, "a")
    }

    TEST(o_tupleTest, WritesBothLayouts)
    {
        const std::vector<Element> pair = {Element::integer(1), Element::string("a")};
        // A default span has no data pointer, so the empty cases also cover writing from null with
        // length 0.
        const std::span<const Element> none;
        struct Case
        {
            const char *name;
            bool compact;
            std::span<const Element> elements;
            Bytes bytes;
        };
        // The full layout stores the count, the byte size of the items and the items; the compact
        // one leaves out the byte size. (1, "a") therefore takes 7 bytes or 6, and an empty tuple
        // 2 or 1.
        const Case cases[] = {
            {"full (1, a)", false, pair, c_pair_tuple},
            {"compact (1, a)", true, pair, {0x02, 0xFD, 0x01, 0xF7, 0x01, 0x61}},
            {"full empty", false, none, {0x00, 0x00}},
            {"compact empty", true, none, {0x00}},
        };
        // Generic because o_tuple<true> and o_tuple<false> are separate types that share only the
        // names of their methods.
        const auto check = [](const auto &tuple, const Case &c, const ExactBuffer &buffer) {
            EXPECT_EQ(buffer.bytes(), c.bytes);
            EXPECT_EQ(tuple.size(), c.elements.size());
            EXPECT_EQ(tuple.empty(), c.elements.empty());
            EXPECT_EQ(tuple.sizeOf(), c.bytes.size());
            // The end iterator stands just past the last item, which for a tuple alone in its
            // buffer is the buffer's end.
            EXPECT_EQ(static_cast<std::size_t>(tuple.end().position() - buffer.data()), c.bytes.size());
            // Count and byte size are below 128 here and pack into one byte each, so the header to
            // subtract is 1 or 2 bytes.
            EXPECT_EQ(tuple.elementsByteSize(), c.compact ? c.bytes.size() - 1 : c.bytes.size() - 2);
            std::size_t i = 0;
            for (const o_tuple_item &item : tuple) {
                EXPECT_TRUE(o_set::itemEqualsElement(item, c.elements[i]));
                // Compares addresses: indexed access has to land on the stored item the iterator
                // is at, not on an equal one.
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
                // For the 7-byte tuple the cuts run from 0 to 6, so they fall in the header,
                // between items and inside them.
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
        // A first item needs no bucket, so it costs 0. The second creates one: a count byte, the 5
        // bytes already there and the new 3 make 9. The third adds only its 3 bytes. Going from
        // 127 to 128 items widens the packed count by one byte, so a 2-byte item costs 3.
        const Case cases[] = {{0, 0, 5, 0}, {1, 5, 3, 9}, {2, 8, 3, 3}, {127, 500, 2, 3}};
        for (const Case &c : cases) {
            EXPECT_EQ(o_tuple<true>::Builder::measureGrowth(c.count, c.bytes, c.item), c.growth) << c.count;
        }
        // The first call overflows the count by one, the second the byte total by one.
        expectError<InternalException>([] { o_tuple<true>::Builder::measureGrowth(0xFFFFFFFF, 0, 1); },
                                       "Tuple builder growth exceeds uint32 range");
        expectError<InternalException>([] { o_tuple<true>::Builder::measureGrowth(2, 0xFFFFFFFF, 1); },
                                       "Tuple builder growth exceeds uint32 range");
    }

    TEST(o_tupleTest, BuilderRefusesAShortCount)
    {
        ExactBuffer buffer(16);
        // Two elements are announced and one is added, so finish has to throw instead of leaving a
        // count in the header that the items do not match.
        o_tuple<false>::Builder builder(buffer.data(), 2, 2);
        builder.add(Element::integer(1));
        expectError<InternalException>([&] { builder.finish(); }, "Tuple builder received unexpected element count");
    }

    TEST(o_tupleTest, BoundedWalkRefusesNestingPastTheLimit)
    {
        // depth levels of one-item tuples around an empty one, as the payload of an item
        const auto nest = [](unsigned depth) {
            // An empty tuple in the full layout. Each level wraps it in 8 more bytes, 3 of tuple
            // header and 5 of item header, so the size is 2 + 8 * depth.
            Bytes inner = {0x00, 0x00};
            for (unsigned level = 0; level < depth; ++level) {
                const auto n = static_cast<std::uint32_t>(inner.size());
                // Only the low two bytes of the 4-byte length are filled in, so inner has to stay
                // below 65536 bytes.
                Bytes item = {0xF9, std::uint8_t(n), std::uint8_t(n >> 8), 0x00, 0x00};
                item.insert(item.end(), inner.begin(), inner.end());
                const auto ebs = static_cast<std::uint32_t>(item.size());
                Bytes outer = {0x01};
                // The byte size is packed in 7-bit groups, high group first, and takes two bytes
                // even when one would do: 7 becomes 80 07. This holds for sizes below 16384.
                outer.push_back(std::uint8_t(0x80 | (ebs >> 7)));
                outer.push_back(std::uint8_t(ebs & 0x7F));
                outer.insert(outer.end(), item.begin(), item.end());
                inner = outer;
            }
            return inner;
        };
        // The outermost tuple does not count as a level, so this has exactly c_max_embedded_depth
        // tuples embedded in one another below it.
        const Bytes deepest = nest(c_max_embedded_depth);
        const ExactBuffer ok(deepest.data(), deepest.size());
        EXPECT_EQ(o_tuple<false>::safeSizeOf(ok.bounded()), deepest.size());
        const Bytes too_deep = nest(c_max_embedded_depth + 1);
        testing::expectCorrupt<o_tuple<false>>(too_deep.data(), too_deep.size());
    }

}
