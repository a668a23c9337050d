/*
 * Checks the stored form of a dict, which is written from a map of elements into a buffer of the
 * measured size and then read in place. Lookups go through a hash index, and keys that share a
 * slot are found in a bucket holding copies of their keys and values. The tests cover the exact
 * bytes, colliding keys, key equality across kinds and encodings, iteration order, and the size
 * arithmetic of buckets with its refusals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_set.hpp>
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
        // The tests build their dicts here, so each one also checks that the bounded size check
        // and the plain sizeOf agree with the measured buffer size.
        ExactBuffer writeDict(const o_dict::ElementMap &pairs)
        {
            ExactBuffer buffer = testing::write<o_dict>(pairs);
            EXPECT_EQ(o_dict::safeSizeOf(buffer.bounded()), buffer.size());
            EXPECT_EQ(o_dict::__const_ref(buffer.data()).sizeOf(), buffer.size());
            return buffer;
        }

        // The reference points into the buffer, so the buffer must outlive it.
        const o_dict &dictOf(const ExactBuffer &buffer) { return o_dict::__const_ref(buffer.data()); }
    }

    TEST(o_dictTest, WritesTheStoredBytes)
    {
        const ExactBuffer empty = writeDict({});
        EXPECT_EQ(empty.bytes(), (Bytes{0x00, 0x00, 0x00}));
        // An empty dict must answer a lookup with null.
        EXPECT_EQ(dictOf(empty).get(Element::none()), nullptr);
        const ExactBuffer one = writeDict({{Element::string("a"), Element::integer(1)}});
        EXPECT_EQ(one.bytes(), (Bytes{0x01, 0x05, 0x00, 0xF7, 0x01, 0x61, 0xFD, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00}));
        const o_tuple_item *value = dictOf(one).get(Element::string("a"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->intValue(), 1);
    }

    TEST(o_dictTest, KeepsCollidingKeysInABucket)
    {
        // two integer keys of one slot of 4
        std::int64_t second = 2;
        // Compares the low two bits of the hashes, the slot number in a table of four. Searching
        // for the second key keeps the collision whatever values the hash gives.
        while ((o_dict::ElementHash()(Element::integer(second)) & 3) != (o_dict::ElementHash()(Element::integer(1)) & 3)) {
            ++second;
        }
        const o_dict::ElementMap pairs{{Element::integer(1), Element::string("one")},
                                       {Element::integer(second), Element::string("two")}};
        const ExactBuffer buffer = writeDict(pairs);
        const o_dict &dict = dictOf(buffer);
        // the bucket: both keys, then both values, in pairs-block order
        std::vector<Element> keys, values;
        // The order is taken from the dict itself, so that the bucket rebuilt below lists its
        // entries in the same order as the stored one.
        for (const o_dict_pair &pair : dict) {
            keys.push_back(o_set::elementFromItem(pair.key()));
            values.push_back(o_set::elementFromItem(pair.value()));
        }
        const ExactBuffer bucket = testing::write<o_dict_bucket>(std::span<const Element>(keys),
                                                                 std::span<const Element>(values));
        // Everything from the first bucket to the buffer's end is compared, so a second bucket or
        // stray trailing bytes would fail the test.
        const Bytes stored(dict.beginOfBuckets(), buffer.data() + buffer.size());
        EXPECT_EQ(stored, bucket.bytes());
        EXPECT_EQ(stored[0], 0x02);
        for (const auto &[key, value] : pairs) {
            const o_tuple_item *found = dict.get(key);
            ASSERT_NE(found, nullptr);
            EXPECT_TRUE(o_set::itemEqualsElement(*found, value));
            // The pairs block comes before the buckets, so the address shows which copy of the
            // value was returned.
            EXPECT_GE(reinterpret_cast<const std::uint8_t *>(found), dict.beginOfBuckets()) << "the bucket's copy";
        }
        EXPECT_EQ(dict.get(Element::integer(second + 4096)), nullptr);
    }

    TEST(o_dictTest, LooksKeysUpByStrictKinds)
    {
        const Bytes int64_five = {0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        const ExactBuffer buffer = writeDict({{Element::integer(5), Element::string("five")},
                                              {Element::boolean(true), Element::string("true")},
                                              {Element::floating(-0.0), Element::string("zero")}});
        const o_dict &dict = dictOf(buffer);
        // The key is looked up as a stored item in an encoding given by hand, and it must match
        // the key written from Element::integer(5).
        ASSERT_NE(dict.get(o_tuple_item::__const_ref(int64_five.data())), nullptr);
        EXPECT_EQ(dict.get(o_tuple_item::__const_ref(int64_five.data()))->stringValue(), "five");
        EXPECT_EQ(dict.get(Element::boolean(true))->stringValue(), "true");
        // Python treats True, 1 and 1.0 as the same key, but here the kind is part of the key, so
        // neither number finds the boolean.
        EXPECT_EQ(dict.get(Element::integer(1)), nullptr);
        EXPECT_EQ(dict.get(Element::floating(1.0)), nullptr);
        // The key was written as -0.0. The two zeros compare equal, so they must also hash alike
        // to meet in one slot.
        ASSERT_NE(dict.get(Element::floating(0.0)), nullptr);
        EXPECT_EQ(dict.get(Element::floating(0.0))->stringValue(), "zero");
        // The same rule from the other side: a stored integer 1 is not found by true.
        const ExactBuffer one = writeDict({{Element::integer(1), Element::none()}});
        EXPECT_FALSE(dictOf(one).contains(Element::boolean(true)));
        const Bytes unknown = {0x03};
        // An item of an unsupported kind must throw, not pass for a key that is absent.
        expectError<InternalException>([&] { dict.get(o_tuple_item::__const_ref(unknown.data())); },
                                       "Unsupported dict item kind");
    }

    TEST(o_dictTest, IteratesPairsInWritingOrder)
    {
        o_dict::ElementMap pairs;
        for (std::int64_t i = 0; i < 40; ++i) {
            pairs.emplace(Element::integer(i * 7), Element::integer(i));
        }
        const ExactBuffer buffer = writeDict(pairs);
        // The map's own iteration order is the expected one, so the map must not change between
        // the write and this walk.
        auto expected = pairs.begin();
        std::size_t seen = 0;
        for (const o_dict_pair &pair : dictOf(buffer)) {
            EXPECT_TRUE(o_set::itemEqualsElement(pair.key(), expected->first));
            EXPECT_TRUE(o_set::itemEqualsElement(pair.value(), expected->second));
            // Uses the stored key item for the lookup, so hashing an item and hashing an element
            // have to agree.
            EXPECT_TRUE(o_set::itemEqualsElement(*dictOf(buffer).get(pair.key()), expected->second));
            ++expected;
            ++seen;
        }
        EXPECT_EQ(seen, pairs.size());
        EXPECT_EQ(dictOf(buffer).size(), 40u);
    }

    TEST(o_dictTest, BucketsRefuseMismatchAndOverflow)
    {
        const std::vector<Element> two = {Element::none(), Element::none()};
        const std::vector<Element> one = {Element::none()};
        expectError<InternalException>(
            [&] { o_dict_bucket::measure(std::span<const Element>(two), std::span<const Element>(one)); },
            "Dict bucket key/value count mismatch");
        // The first pair of a slot costs nothing, as a lone pair needs no bucket.
        EXPECT_EQ(o_dict_bucket::measureGrowth(0, 0, 0, 3, 4), 0u);
        // The second pair creates the bucket, which pays for both pairs: keys 2 + 3 and values 3 +
        // 4, with one more byte for each group, 14 in all.
        EXPECT_EQ(o_dict_bucket::measureGrowth(1, 2, 3, 3, 4), (1u + 5) + (1u + 7));
        // From the third pair on, just the new key and value are added, 3 + 4.
        EXPECT_EQ(o_dict_bucket::measureGrowth(2, 4, 4, 3, 4), 7u);
        // The same layout from totals: (1 + 4) + (1 + 6).
        EXPECT_EQ(o_dict_bucket::measureForBytes(2, 4, 6), 12u);
        // The count is already the largest uint32, so one more pair must throw instead of wrapping
        // to a small size.
        expectError<InternalException>([] { o_dict_bucket::measureGrowth(0xFFFFFFFF, 0, 0, 1, 1); },
                                       "Dict bucket growth exceeds uint32 range");
    }

}
