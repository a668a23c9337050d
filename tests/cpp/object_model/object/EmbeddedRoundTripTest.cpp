/*
 * Builds random nested values as plain Model trees, writes them through the tuple, set and dict
 * layouts, and compares what is read back with the model. Generator makes the tree, elementOf
 * turns it into an Element whose nested parts are written later by callbacks, and expectMatches
 * walks layout and model side by side. The same bytes are then cut short or altered to check that
 * the bounded walk either rejects them or leaves something readAll can traverse. Elements point
 * into the Model tree, so the tree must neither move nor change until writing is done.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

#include "EmbeddedTestSupport.hpp"

namespace hvk::object_model
{

    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        // The plain model of a nested value; a dict keeps keys and values alternating in items.
        struct Model
        {
            // The order matters: Generator casts a random number to Kind and, at the depth limit,
            // draws from the first six only. A new scalar kind belongs before Tuple, with both
            // counts in value raised.
            enum class Kind { None, Bool, Int, Float, Str, Bytes, Tuple, Set, Dict } kind = Kind::None;
            // Holds the value of both Bool and Int; in the same way text serves both Str and
            // Bytes.
            std::int64_t i = 0;
            double d = 0;
            std::string text;
            std::vector<Model> items;
        };

        // The root tuple sits at depth 0 and its items at 1, so containers occur down to depth 4
        // and anything at depth 5 is a scalar. This is what ends the recursion in value.
        constexpr unsigned c_max_depth = 5;

        class Generator
        {
        public:
            explicit Generator(std::uint64_t seed) : m_rng(seed) {}

            Model value(unsigned depth)
            {
                const unsigned kinds = depth >= c_max_depth ? 6 : 9;
                Model v;
                v.kind = static_cast<Model::Kind>(pick(kinds));
                switch (v.kind) {
                case Model::Kind::Bool:
                    v.i = pick(2);
                    break;
                case Model::Kind::Int: {
                    const std::int64_t edges[] = {0, 127, 128, 4294967295, 4294967296, -1,
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max()};
                    // About one draw in three is a random 64-bit number, the rest come from the
                    // list. The 8 must match the length of edges, as the 5 must for the floats
                    // below.
                    v.i = pick(3) == 0 ? static_cast<std::int64_t>(m_rng()) : edges[pick(8)];
                    break;
                }
                case Model::Kind::Float: {
                    // These include values for which == misleads: NaN differs from itself, and 0.0
                    // equals -0.0 although the bits differ.
                    const double edges[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1.5,
                                            -std::numeric_limits<double>::infinity()};
                    v.d = edges[pick(5)];
                    break;
                }
                case Model::Kind::Str:
                case Model::Kind::Bytes:
                    // Lengths run from 0 to 5, so empty texts occur. About a third of the
                    // characters are NUL, which exposes code that treats the text as a C string.
                    for (unsigned n = pick(6); n > 0; --n) {
                        v.text.push_back(pick(3) == 0 ? '\0' : static_cast<char>('a' + pick(26)));
                    }
                    break;
                case Model::Kind::Tuple:
                case Model::Kind::Set:
                    for (unsigned n = pick(5); n > 0; --n) {
                        // Nothing prevents equal items here, so a Set model may list a member
                        // twice and the stored set may be smaller than items.
                        v.items.push_back(value(depth + 1));
                    }
                    break;
                case Model::Kind::Dict:
                    for (unsigned n = pick(5); n > 0; --n) {
                        // The key has to be pushed before its value, because mapOf and
                        // expectDictMatches take even positions as keys and the position after
                        // each as its value.
                        v.items.push_back(uniqueKey(depth + 1));
                        v.items.push_back(value(depth + 1));
                    }
                    break;
                default:
                    break;
                }
                return v;
            }

        private:
            // n must not be zero. A plain remainder is used with mt19937_64, whose sequence the
            // standard fixes, so a seed yields the same values on any standard library; the std
            // distributions don't promise that.
            unsigned pick(unsigned n) { return static_cast<unsigned>(m_rng() % n); }

            // Keys that no other key of any dict equals.
            Model uniqueKey(unsigned depth)
            {
                Model key;
                const std::int64_t serial = ++m_serial;
                switch (pick(3)) {
                case 0:
                    key.kind = Model::Kind::Int;
                    key.i = serial;
                    break;
                case 1:
                    key.kind = Model::Kind::Str;
                    // The serial comes after the NUL on purpose of the check: if texts were cut
                    // there, every such key would become "k" and they would collide.
                    key.text = std::string("k\0", 2) + std::to_string(serial);
                    break;
                default:
                    key.kind = Model::Kind::Tuple;
                    key.items.push_back(Model{Model::Kind::Int, serial, 0, {}, {}});
                    // The depth passed is at least max(depth, 4) + 1 = 5, so this item is a scalar
                    // even when the dict sits near the root, and tuple keys stay one level deep.
                    key.items.push_back(value(std::max(depth, c_max_depth - 1) + 1));
                }
                return key;
            }

            std::mt19937_64 m_rng;
            // Counts on for the generator's whole life, so keys also differ between the dicts of
            // different rounds.
            std::int64_t m_serial = 0;
        };

        // Declared ahead because elementOf and the three collecting helpers below call one
        // another, one round for each nesting level.
        Element elementOf(const Model &v);

        std::vector<Element> elementsOf(const Model &v)
        {
            std::vector<Element> elements;
            // The loop variable must be a reference: for nested items elementOf keeps the address
            // of its argument, and a copy would be gone after the iteration.
            for (const Model &item : v.items) {
                elements.push_back(elementOf(item));
            }
            return elements;
        }

        o_set::ElementSet setOf(const Model &v)
        {
            o_set::ElementSet set;
            for (const Model &item : v.items) {
                // Equal elements collapse here, so the set that is measured and written may have
                // fewer members than the model.
                set.insert(elementOf(item));
            }
            return set;
        }

        o_dict::ElementMap mapOf(const Model &v)
        {
            o_dict::ElementMap map;
            for (std::size_t k = 0; k < v.items.size(); k += 2) {
                map.emplace(elementOf(v.items[k]), elementOf(v.items[k + 1]));
            }
            return map;
        }

        // The pointer must be the Model address that elementOf stored in the element, since the
        // cast cannot check it.
        const Model &valueAt(const void *source) { return *static_cast<const Model *>(source); }

        void writeTuple(std::uint8_t *at, const void *source, EmbeddedObjectOffsetCollector *)
        {
            // The elements are built again from the same unchanged Model that elementOf measured,
            // so the bytes written fit the room reserved for them. The set and dict writers rely
            // on the same thing.
            const std::vector<Element> elements = elementsOf(valueAt(source));
            o_tuple<false>::__new(at, std::span<const Element>(elements));
        }
        void writeSet(std::uint8_t *at, const void *source, EmbeddedObjectOffsetCollector *)
        {
            o_set::__new(at, setOf(valueAt(source)));
        }
        void writeDict(std::uint8_t *at, const void *source, EmbeddedObjectOffsetCollector *)
        {
            o_dict::__new(at, mapOf(valueAt(source)));
        }

        // Nested values are deferred: measured here, written in place by their writers.
        Element elementOf(const Model &v)
        {
            switch (v.kind) {
            case Model::Kind::None:
                return Element::none();
            case Model::Kind::Bool:
                return Element::boolean(v.i != 0);
            case Model::Kind::Int:
                return Element::integer(v.i);
            case Model::Kind::Float:
                return Element::floating(v.d);
            case Model::Kind::Str:
                return Element::string(v.text);
            case Model::Kind::Bytes:
                return Element::bytes(v.text.data(), v.text.size());
            case Model::Kind::Tuple: {
                const std::vector<Element> elements = elementsOf(v);
                // Only the size, the writer and the address of v go into the Element. The local
                // elements vector can therefore die on return, but v must outlive the write.
                return Element::embeddedTuple(o_tuple<false>::measure(std::span<const Element>(elements)), writeTuple,
                                              &v, nullptr);
            }
            case Model::Kind::Set:
                return Element::embeddedSet(o_set::measure(setOf(v)), writeSet, &v, nullptr);
            default:
                return Element::embeddedDict(o_dict::measure(mapOf(v)), writeDict, &v, nullptr);
            }
        }

        // Looks at the value itself only. A tuple that contains a NaN doesn't count, and the set
        // checks expect such a tuple to be found.
        bool isNaN(const Model &v) { return v.kind == Model::Kind::Float && std::isnan(v.d); }

        void expectMatches(const o_tuple_item &item, const Model &v);

        void expectSetMatches(const o_set &set, const Model &v)
        {
            // An upper bound is all that can be asked, as duplicates collapse: a model listing 0.0
            // and -0.0 has two items for one member.
            EXPECT_LE(set.size(), v.items.size());
            for (const Model &member : v.items) {
                // A bare NaN equals nothing, itself included, so it must not be found even though
                // it was inserted.
                EXPECT_EQ(set.contains(elementOf(member)), !isNaN(member));
            }
            std::size_t walked = 0;
            for (const o_tuple_item &stored : set) {
                ++walked;
                // Probing with the stored item itself checks the lookup from the layout's side,
                // with the same exception for NaN.
                EXPECT_EQ(set.contains(stored), !(stored.itemKind() == StorageClass::FP_NUMERIC64 &&
                                                  std::isnan(stored.doubleValue())));
            }
            EXPECT_EQ(walked, set.size());
        }

        void expectDictMatches(const o_dict &dict, const Model &v)
        {
            // Items alternate between key and value, so 6 items mean 3 pairs. Equality can be
            // demanded here because the generated keys are unique.
            EXPECT_EQ(dict.size(), v.items.size() / 2);
            for (std::size_t k = 0; k < v.items.size(); k += 2) {
                const o_tuple_item *value = dict.get(elementOf(v.items[k]));
                // Guards the dereference below. A failed ASSERT leaves only this function, so the
                // callers go on with their remaining checks.
                ASSERT_NE(value, nullptr);
                expectMatches(*value, v.items[k + 1]);
            }
            std::size_t walked = 0;
            for (const o_dict_pair &pair : dict) {
                ++walked;
                EXPECT_NE(dict.get(pair.key()), nullptr);
            }
            EXPECT_EQ(walked, dict.size());
        }

        void expectMatches(const o_tuple_item &item, const Model &v)
        {
            switch (v.kind) {
            case Model::Kind::None:
                EXPECT_EQ(item.itemKind(), StorageClass::NONE);
                break;
            case Model::Kind::Bool:
                ASSERT_EQ(item.itemKind(), StorageClass::BOOLEAN);
                EXPECT_EQ(item.boolValue(), v.i != 0);
                break;
            case Model::Kind::Int:
                // Integers whose upper 32 bits are zero use the packed form. 4294967295 >> 32 is 0
                // and is packed, 4294967296 >> 32 is 1 and is not, and -1 becomes a huge unsigned
                // number and takes INT64.
                ASSERT_EQ(item.itemKind(), (static_cast<std::uint64_t>(v.i) >> 32) == 0 ? StorageClass::PACKED_INT32
                                                                                        : StorageClass::INT64);
                EXPECT_EQ(item.intValue(), v.i);
                break;
            case Model::Kind::Float:
                ASSERT_EQ(item.itemKind(), StorageClass::FP_NUMERIC64);
                // Comparing bits lets a NaN match itself and tells -0.0 from 0.0; comparing
                // doubles would get both wrong.
                EXPECT_EQ(item.uint64Value(), std::bit_cast<std::uint64_t>(v.d));
                break;
            case Model::Kind::Str:
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_STRING);
                EXPECT_EQ(item.stringValue(), v.text);
                break;
            case Model::Kind::Bytes:
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_BYTES);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(item.blobData()), item.blobSize()), v.text);
                break;
            case Model::Kind::Tuple: {
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_TUPLE);
                const auto &tuple = o_tuple<false>::__const_ref(item.blobData());
                // Must be fatal, since the loop below indexes v.items by the number of stored
                // items and would run past its end if there were more.
                ASSERT_EQ(tuple.size(), v.items.size());
                std::size_t i = 0;
                for (const o_tuple_item &nested : tuple) {
                    expectMatches(nested, v.items[i++]);
                }
                break;
            }
            case Model::Kind::Set:
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_SET);
                expectSetMatches(o_set::__const_ref(item.blobData()), v);
                break;
            case Model::Kind::Dict:
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_DICT);
                expectDictMatches(o_dict::__const_ref(item.blobData()), v);
                break;
            }
        }

        // Reads every part of a layout that passed its bounded walk; any stray read shows under ASan.
        void readAll(const o_tuple_item &item)
        {
            switch (item.itemKind()) {
            case StorageClass::EMBEDDED_TUPLE:
                for (const o_tuple_item &nested : o_tuple<false>::__const_ref(item.blobData())) {
                    readAll(nested);
                }
                break;
            case StorageClass::EMBEDDED_SET: {
                const o_set &set = o_set::__const_ref(item.blobData());
                // The lookup result is discarded because altered bytes may put an item in a slot
                // where it can't be found. What counts is that hashing and comparing stay inside
                // the buffer.
                for (const o_tuple_item &nested : set) {
                    (void)set.contains(nested);
                    readAll(nested);
                }
                break;
            }
            case StorageClass::EMBEDDED_DICT: {
                const o_dict &dict = o_dict::__const_ref(item.blobData());
                for (const o_dict_pair &pair : dict) {
                    (void)dict.get(pair.key());
                    readAll(pair.key());
                    readAll(pair.value());
                }
                break;
            }
            default:
                (void)o_set::elementFromItem(item);
            }
        }

        std::vector<std::uint64_t> seeds()
        {
            std::vector<std::uint64_t> list = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            const char *ci = std::getenv("CI");
            // Adds a fresh seed to the fixed twelve unless CI is exactly "true", so runs there
            // repeat. Any other value, such as "1", still gets the random seed.
            if (!ci || std::string(ci) != "true") {
                list.push_back(std::random_device()());
            }
            return list;
        }
    }

    TEST(EmbeddedRoundTripTest, NestedValuesReadBackThroughTheLayouts)
    {
        for (const std::uint64_t seed : seeds()) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            // Printed so that a failure under a random seed can be repeated by adding that number
            // to the list.
            std::cout << "[ seed ] " << seed << std::endl;
            Generator generator(seed);
            for (int round = 0; round < 20; ++round) {
                // the root: a tuple item of values nested up to the depth limit
                Model root;
                root.kind = Model::Kind::Tuple;
                // The root has 1 to 6 items, cycling with the round: round 0 gives 1, round 5
                // gives 6 and round 6 starts again at 1.
                for (int n = 1 + round % 6; n > 0; --n) {
                    root.items.push_back(generator.value(1));
                }
                const Element element = elementOf(root);
                const std::uint64_t measured = o_tuple_item::measure(element);
                const ExactBuffer buffer = testing::write<o_tuple_item>(element);
                const o_tuple_item &item = o_tuple_item::__const_ref(buffer.data());
                // The measured size only has to be sufficient, so the bounded walk below is
                // compared with the item's own size and not with this one.
                ASSERT_GE(measured, item.sizeOf());
                ASSERT_EQ(o_tuple_item::safeSizeOf(buffer.bounded()), item.sizeOf());
                expectMatches(item, root);

                // A separate engine keeps the damage from shifting the values generated for later
                // rounds. With 20 rounds and a factor of 1000 no two rounds share a seed: seed 3,
                // round 7 gives 3007.
                std::mt19937_64 damage(seed * 1000 + round);
                // Starts with an empty buffer and moves on by 1 to 7 bytes, always stopping short
                // of the full length, so each prefix tried lacks at least one byte.
                for (std::uint64_t cut = 0; cut < buffer.size(); cut += 1 + damage() % 7) {
                    testing::expectCorrupt<o_tuple_item>(buffer.data(), cut);
                }
                for (int n = 0; n < 30; ++n) {
                    ExactBuffer copy(buffer.data(), buffer.size());
                    // Assignment evaluates its right side first, so the new byte is drawn before
                    // its position. The byte may equal the old one, which is why the walk is
                    // allowed to succeed.
                    copy.data()[damage() % copy.size()] = static_cast<std::uint8_t>(damage());
                    try {
                        // Acceptance is a valid outcome as well, but the size reported must then
                        // lie within the buffer. Only such accepted copies go on to readAll, whose
                        // unbounded reads depend on this walk.
                        EXPECT_LE(o_tuple_item::safeSizeOf(copy.bounded()), copy.size());
                    } catch (const IOException &) {
                        continue;
                    }
                    readAll(o_tuple_item::__const_ref(copy.data()));
                }
            }
        }
    }

}
