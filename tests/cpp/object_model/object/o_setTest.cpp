/*
 * Checks the stored form of a set byte by byte and the lookups made on it. One helper writes
 * elements into a buffer and measures the result, another reads that buffer in place as a set. The
 * tests go from the layout (header, items, hash index, buckets) to membership by kind and value,
 * and end with cut and altered bytes that the bounded walk has to refuse. A set read this way is a
 * view, so its buffer has to outlive it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>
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
        // Measures the result twice, with the bounded walk and with the plain sizeOf, so a test
        // that writes through here also checks that both agree with the buffer's length.
        ExactBuffer writeSet(const o_set::ElementSet &elements)
        {
            ExactBuffer buffer = testing::write<o_set>(elements);
            EXPECT_EQ(o_set::safeSizeOf(buffer.bounded()), buffer.size());
            EXPECT_EQ(o_set::__const_ref(buffer.data()).sizeOf(), buffer.size());
            return buffer;
        }

        const o_set &setOf(const ExactBuffer &buffer) { return o_set::__const_ref(buffer.data()); }

        // Count 2, then 5 bytes of items: FD 01 for the integer and F7 01 61 for the string, whose
        // length stands before its text.
        const Bytes c_pair_tuple = {0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61}; // (1, "a")

        // Produces the same 7 bytes as c_pair_tuple, but only when called. The size passed along
        // with it has to be that 7, because an embedded tuple item stores the length ahead of the
        // tuple.
        void writePair(std::uint8_t *destination, const void *, EmbeddedObjectOffsetCollector *)
        {
            const std::vector<Element> elements = {Element::integer(1), Element::string("a")};
            o_tuple<false>::__new(destination, std::span<const Element>(elements));
        }
    }

    TEST(o_setTest, WritesTheStoredBytes)
    {
        struct Case
        {
            const char *name;
            o_set::ElementSet elements;
            Bytes bytes;
        };
        // The header holds the count, the byte size of the items and the byte size of the buckets.
        // For {1} that is 1, 2 and 0, then the item FD 01 and two 4-byte slots. A slot of 0 is
        // empty; slot 1 holds 1, the item's offset 0 plus one.
        const Case cases[] = {
            {"empty", {}, {0x00, 0x00, 0x00}},
            {"{1}: slot 1 of 2",
             {Element::integer(1)},
             {0x01, 0x02, 0x00, 0xFD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const ExactBuffer buffer = writeSet(c.elements);
            EXPECT_EQ(buffer.bytes(), c.bytes);
        }
        // These hashes decide the stored slots, so a changed hash changes the format. B3 ends in
        // the bits 11, which agrees with slot 1 of 2 above and slot 3 of 4 in the next test.
        EXPECT_EQ(o_set::elementHash(Element::integer(1)), 0x289178B3u);
        EXPECT_EQ(o_set::elementHash(Element::string("a")), 0xA4FA38D8u);
        // An empty set is three header bytes with no index behind them, so the lookup has to
        // answer without reading a slot.
        EXPECT_FALSE(setOf(writeSet({})).contains(Element::none()));
    }

    TEST(o_setTest, KeepsCollidingElementsInABucket)
    {
        // 1 and 3 fall into slot 3 of 4; the items keep the set's own order
        o_set::ElementSet elements{Element::integer(1), Element::integer(3)};
        Bytes items;
        for (const Element &element : elements) {
            items.insert(items.end(), {0xFD, std::uint8_t(element.intValue())});
        }
        // Two items in 4 bytes and 5 bytes of buckets. The last slot, 0x80000001, has the high bit
        // for a bucket and offset 0 plus one; the bucket is its own count 2 followed by copies of
        // both items. That makes 3 + 4 + 16 + 1 + 4 = 28 bytes.
        Bytes expected = {0x02, 0x04, 0x05};
        expected.insert(expected.end(), items.begin(), items.end());
        expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x01, 0x00, 0x00, 0x80, 0x02});
        expected.insert(expected.end(), items.begin(), items.end());
        const ExactBuffer buffer = writeSet(elements);
        EXPECT_EQ(buffer.size(), 28u);
        EXPECT_EQ(buffer.bytes(), expected);
        for (const std::int64_t value : {1, 3}) {
            EXPECT_TRUE(setOf(buffer).contains(Element::integer(value))) << value;
        }
        for (const std::int64_t value : {0, 2, 5, 7}) {
            EXPECT_FALSE(setOf(buffer).contains(Element::integer(value))) << value;
        }
    }

    TEST(o_setTest, SizesTheIndexByCount)
    {
        o_set::ElementSet elements;
        for (std::int64_t i = 0; i < 5; ++i) {
            // 0 packs into one byte and 1000 to 4000 into two, so the items differ in length and
            // the walk below has to step by each item's own size.
            elements.insert(Element::integer(i * 1000));
        }
        const ExactBuffer buffer = writeSet(elements);
        const o_set &set = setOf(buffer);
        // The counts used in these tests give 1 to 2 slots, 2 to 4 and 5 to 16, which fits the
        // smallest power of two not below twice the count. 16 slots of 4 bytes are the 64 bytes
        // checked next.
        EXPECT_EQ(o_set::hashIndexCapacity(5), 16u);
        EXPECT_EQ(set.beginOfBuckets() - set.beginOfHashIndex(), 64);
        EXPECT_EQ(set.size(), 5u);
        std::size_t seen = 0;
        for (const o_tuple_item &item : set) {
            EXPECT_TRUE(set.contains(item));
            ++seen;
        }
        EXPECT_EQ(seen, 5u);
    }

    TEST(o_setTest, MembershipFollowsKindsStrictly)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // INT64 kind 04 with 7 in eight little-endian bytes. The writer would pack a 7 as FD 07,
        // so this form has to be spelled out by hand.
        const Bytes int64_seven = {0x04, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        struct Case
        {
            const char *name;
            Element stored;
            Element probe;
            bool found;
        };
        // Equal values have to hash alike as well, or the lookup would start at another slot: 0.0
        // and -0.0 differ in their sign bit, and a deferred tuple has no bytes until its writer
        // runs.
        const Case cases[] = {
            {"0.0 finds -0.0", Element::floating(0.0), Element::floating(-0.0), true},
            {"-0.0 finds 0.0", Element::floating(-0.0), Element::floating(0.0), true},
            {"NaN is never found", Element::floating(nan), Element::floating(nan), false},
            {"1 is not True", Element::integer(1), Element::boolean(true), false},
            {"True is not 1", Element::boolean(true), Element::integer(1), false},
            {"1 is not 1.0", Element::integer(1), Element::floating(1.0), false},
            {"str is not bytes", Element::string("ab"), Element::bytes("ab", 2), false},
            {"a deferred tuple finds the stored one", Element::embeddedTuple(c_pair_tuple.data(), c_pair_tuple.size()),
             Element::embeddedTuple(c_pair_tuple.size(), writePair, nullptr, nullptr), true},
            {"a stored tuple finds the deferred one", Element::embeddedTuple(c_pair_tuple.size(), writePair, nullptr, nullptr),
             Element::embeddedTuple(c_pair_tuple.data(), c_pair_tuple.size()), true},
            {"a tuple is not a set", Element::embeddedTuple(c_pair_tuple.data(), c_pair_tuple.size()),
             Element::embeddedSet(c_pair_tuple.data(), c_pair_tuple.size()), false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The extra 100 gives the set a second element, so a probe is told apart from a
            // neighbour too.
            const ExactBuffer buffer = writeSet({c.stored, Element::integer(100)});
            EXPECT_EQ(setOf(buffer).contains(c.probe), c.found);
        }
        // a PACKED_INT32 7 is found by a stored INT64 7, which hashes alike
        const ExactBuffer buffer = writeSet({Element::integer(7)});
        const auto &probe = o_tuple_item::__const_ref(int64_seven.data());
        EXPECT_EQ(o_set::itemHash(probe), o_set::elementHash(Element::integer(7)));
        EXPECT_TRUE(setOf(buffer).contains(probe));
        const Bytes unknown = {0x03};
        expectError<InternalException>([&] { setOf(buffer).contains(o_tuple_item::__const_ref(unknown.data())); },
                                       "Unsupported set item kind");
    }

    TEST(o_setTest, BoundedWalkRefusesDamagedIndexes)
    {
        o_set::ElementSet elements{Element::integer(1), Element::integer(3), Element::string("x")};
        const ExactBuffer buffer = writeSet(elements);
        // The full length is left out, because it is the one prefix that is valid.
        for (std::uint64_t cut = 0; cut < buffer.size(); ++cut) {
            testing::expectCorrupt<o_set>(buffer.data(), cut);
        }
        // Three header bytes and items of 2, 2 and 3 bytes put the index at 10. Entries need not
        // be aligned there, hence the memcpy below.
        const std::uint64_t index_at = setOf(buffer).beginOfHashIndex() - buffer.data();
        // an entry naming the middle of an item, a pending entry, a bucket at a wrong offset
        for (const std::uint32_t entry : {0x00000002u, 0x80000000u, 0x80000003u}) {
            // Three elements have 8 slots.
            for (std::uint64_t slot = 0; slot < 8; ++slot) {
                // A fresh copy for each slot keeps the damage to one entry, so a refusal can be
                // put down to that entry.
                ExactBuffer damaged(buffer.data(), buffer.size());
                std::uint32_t before;
                std::memcpy(&before, damaged.data() + index_at + 4 * slot, 4);
                // Empty slots are left alone; only entries in use are replaced.
                if (before == 0) {
                    continue;
                }
                std::memcpy(damaged.data() + index_at + 4 * slot, &entry, 4);
                EXPECT_THROW(o_set::safeSizeOf(damaged.bounded()), IOException) << slot << " " << entry;
            }
        }
    }

}
