/*
 * Checks immutable object records, from pending Python-side objects through measuring and writing
 * to reading the bytes back in place. A record is a 12-byte base, a type-tag count, a root object
 * and an index of the offsets of nested objects. The root keeps fixed values in two tables and
 * variable ones, such as strings, containers and nested objects, in a field map. The tests cover
 * that layout, packed sub-slots, reference counts, nested offsets, values that must be refused
 * while measuring, and the agreement of measured and written sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/object/o_set.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model
{

    using hvk::testing::expectError;
    using python::shared_py_object;
    using testing::Bytes;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;
    using test::RecordHandle;

    namespace
    {
        // Adds readers over raw record bytes to the shared fixture.
        class o_immutable_objectTest : public test::ImmutableTest
        {
        protected:
            // The reference points into the buffer and is valid for as long as the buffer lives.
            static const o_immutable_object &recordIn(const ExactBuffer &buffer)
            {
                return o_immutable_object::__const_ref(buffer.data());
            }
            // Copies the offsets out, so the result may outlive the record, as when the buffer is
            // a temporary in the same expression.
            static std::vector<std::uint64_t> offsetsOf(const o_immutable_object &record)
            {
                const o_packed_offset_index &index = record.getOffsetIndex();
                return std::vector<std::uint64_t>(index.begin(), index.end());
            }
            // The payload of the field map's item of the index.
            static const std::uint8_t *payloadOf(const o_embedded_object &object, std::uint32_t index)
            {
                const o_tuple_item *item = object.variableValue(index);
                EXPECT_NE(item, nullptr) << "index " << index;
                // The failed expectation above does not stop the test, so a missing item gives
                // null here instead of being dereferenced.
                return item ? item->blobData() : nullptr;
            }
        };
    }

    TEST_F(o_immutable_objectTest, LaysOutObjectsOfFixedValues)
    {
        // base 12, type-tag count, root (class 1, empty PosVT, IndexVT and field map), index 01
        const Bytes empty = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01,
                             0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
        // Passed twice below, as both begin and end, this makes an empty range. The array has one
        // element because C++ has no arrays of length zero.
        const XValue none[1] = {};
        const ExactBuffer fixed =
            testing::write<o_immutable_object>(1u, o_immutable_object::RefCounts{0, 0}, std::uint8_t(1), PosVT::Data(),
                                               0u, none, none);
        EXPECT_EQ(fixed.bytes(), empty);
        // The 25 bytes are 12 for the base, 1 for the type-tag count, 11 for the root and 1 for
        // the empty index.
        EXPECT_EQ(o_immutable_object::safeSizeOf(fixed.bounded()), 25u);
        EXPECT_TRUE(recordIn(fixed).base().isImmutable());

        // a pending object without members writes the same record, its own class reference aside
        const shared_py_object memo = pending();
        const ExactBuffer written = writeRecord(memo.get());
        Bytes expected = empty;
        // A class reference below 128 keeps to one byte. A larger one would take more and shift
        // everything after it, so patching a single byte would not do.
        ASSERT_LT(m_class->getClassRef(), 128u);
        // Byte 13 is the first of the root, after the 12-byte base and the type-tag count.
        expected[13] = static_cast<std::uint8_t>(m_class->getClassRef());
        EXPECT_EQ(written.bytes(), expected);

        // fixed values read back from either table; a PACK_2 value by its sub-slots
        ImmutableObjectInitializer &initializer = initializerOf(memo.get());
        initializer.set({0, 0}, StorageClass::INT64, 42, 0);
        // Sub-slot 0 gets 4, a present None, and sub-slot 2 gets 6, a present True. Sub-slot 1
        // between them stays absent.
        initializer.set({1, 0}, StorageClass::PACK_2, (std::uint64_t(4) << 0) | (std::uint64_t(6) << 6), 0);
        // Index 200 lies far from 0 and 1, so that the values spread over both tables.
        initializer.set({200, 0}, StorageClass::FP_NUMERIC64, 7, 0);
        const ExactBuffer values = writeRecord(memo.get());
        const o_immutable_object &record = recordIn(values);
        EXPECT_EQ(o_immutable_object::safeSizeOf(values.bounded()), values.size());
        EXPECT_EQ(record.getClassRef(), m_class->getClassRef());
        EXPECT_EQ(record.fixedValue(0, 0)->getValue(), 42u);
        EXPECT_EQ(record.fixedValue(200, 0)->getStorageClass(), StorageClass::FP_NUMERIC64);
        // The second argument picks the sub-slot, and the result carries the unpacked class,
        // BOOLEAN or NONE, instead of PACK_2.
        EXPECT_EQ(record.fixedValue(1, 2)->getStorageClass(), StorageClass::BOOLEAN);
        EXPECT_EQ(record.fixedValue(1, 2)->getValue(), 1u);
        EXPECT_EQ(record.fixedValue(1, 0)->getStorageClass(), StorageClass::NONE);
        // The packed value exists at index 1, but its sub-slot 1 has no presence bit, so the read
        // comes back empty.
        EXPECT_FALSE(record.fixedValue(1, 1));
        EXPECT_FALSE(record.fixedValue(2, 0));
        // 199 is the neighbour of a stored index, so a search that settles for the nearest entry
        // would be caught here.
        EXPECT_FALSE(record.fixedValue(199, 0));
        EXPECT_EQ(record.field_map().size(), 0u);
    }

    TEST_F(o_immutable_objectTest, UnpacksPackedSubSlots)
    {
        struct Case
        {
            std::uint64_t bits;
            std::uint32_t offset;
            bool present;
            StorageClass storage_class;
            std::uint64_t value;
        };
        // Each sub-slot is three bits, a presence bit of 4 and a two-bit code. Three of them must
        // read as absent for different reasons: slot 3 is present with the unused code 3, slot 4
        // has a code but no presence bit, and slot 5 is all zero.
        const std::uint64_t slots = (std::uint64_t(4) << 0) | (std::uint64_t(5) << 3) | (std::uint64_t(6) << 6) |
                                    (std::uint64_t(7) << 9) | (std::uint64_t(2) << 12) | (std::uint64_t(6) << 60);
        const Case cases[] = {
            {slots, 0, true, StorageClass::NONE, 0},     {slots, 1, true, StorageClass::BOOLEAN, 0},
            {slots, 2, true, StorageClass::BOOLEAN, 1},  {slots, 3, false, StorageClass::UNDEFINED, 0},
            {slots, 4, false, StorageClass::UNDEFINED, 0}, {slots, 5, false, StorageClass::UNDEFINED, 0},
            {slots, 20, true, StorageClass::BOOLEAN, 1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("offset " + std::to_string(c.offset));
            const std::optional<FixedValue> value = FixedValue(StorageClass::PACK_2, c.bits).unpack2(c.offset);
            ASSERT_EQ(value.has_value(), c.present);
            if (c.present) {
                EXPECT_EQ(value->getStorageClass(), c.storage_class);
                EXPECT_EQ(value->getValue(), c.value);
            }
        }
        // Sub-slot 20 ends at bit 62. Sub-slot 21 would start at bit 63 and run past the end of
        // the word, so it must throw.
        expectError<InternalException>([&] { FixedValue(StorageClass::PACK_2, slots).unpack2(21); },
                                       "2-bit embedded value offset exceeds uint64 storage");
        // other classes come back as they are, whatever the offset
        EXPECT_EQ(FixedValue(StorageClass::INT64, 9).unpack2(40)->getValue(), 9u);
    }

    TEST_F(o_immutable_objectTest, CountsReferencesAboveTheTypeTags)
    {
        const XValue none[1] = {};
        ExactBuffer buffer =
            testing::write<o_immutable_object>(1u, o_immutable_object::RefCounts{0, 0}, std::uint8_t(3), PosVT::Data(),
                                               0u, none, none);
        // A mutable reference, because the counts are changed in place inside the buffer.
        o_immutable_object &record = o_immutable_object::__ref(buffer.data());
        EXPECT_FALSE(record.hasAnyRefs());
        // The record was written with a type-tag count of 3, and the argument true adds a tag
        // reference. Three of them just match the record's own tags, so they show in hasAnyRefs
        // but not in hasRefs.
        for (int i = 0; i < 3; ++i) {
            record.incRef(true);
        }
        EXPECT_FALSE(record.hasRefs());
        EXPECT_TRUE(record.hasAnyRefs());
        // The fourth tag reference exceeds the three type tags, so something else must refer to
        // the object.
        record.incRef(true);
        EXPECT_TRUE(record.hasRefs());

        // counts written with the record; one object reference is enough
        const ExactBuffer counted =
            testing::write<o_immutable_object>(1u, o_immutable_object::RefCounts{2, 1}, std::uint8_t(3), PosVT::Data(),
                                               0u, none, none);
        // The two tag references are below the tag count of 3, so it is the single object
        // reference that decides.
        EXPECT_TRUE(recordIn(counted).hasRefs());
        EXPECT_EQ(recordIn(counted).base().getHeader().getTagRefs(), 2u);
    }

    TEST_F(o_immutable_objectTest, WritesPendingValuesIntoTheFieldMap)
    {
        const shared_py_object memo = pending();
        // The zero byte in the middle shows that strings are stored by length and not cut at the
        // first null.
        const shared_py_object text = eval("'a\\0b'");
        const shared_py_object data = eval("b'\\x00\\x01'");
        const shared_py_object list = eval("[1, 'a']");
        const shared_py_object tuple = eval("(1, 'a')");
        const shared_py_object set = eval("{1, 3}");
        const shared_py_object dict = eval("{'a': 1}");
        setObject(memo.get(), 0, StorageClass::STRING_REF, text.get());
        setObject(memo.get(), 1, StorageClass::BYTES, data.get());
        setObject(memo.get(), 2, StorageClass::HVK_LIST, list.get());
        setObject(memo.get(), 3, StorageClass::HVK_TUPLE, tuple.get());
        setObject(memo.get(), 4, StorageClass::HVK_SET, set.get());
        setObject(memo.get(), 5, StorageClass::HVK_DICT, dict.get());
        // a string then a tombstone leaves no key; a later value replaces an earlier one
        setObject(memo.get(), 6, StorageClass::STRING_REF, text.get());
        // The tombstone comes after the value for the same index, and the later entry decides.
        initializerOf(memo.get()).appendObjectTombstone({6, 0});
        setObject(memo.get(), 7, StorageClass::STRING_REF, text.get());
        setObject(memo.get(), 7, StorageClass::BYTES, data.get());

        const ExactBuffer buffer = writeRecord(memo.get());
        EXPECT_EQ(o_immutable_object::safeSizeOf(buffer.bounded()), buffer.size());
        const o_immutable_object &record = recordIn(buffer);
        const o_embedded_object &root = record.getObject();
        // Eight indexes were set, 0 to 7, and the tombstone took index 6 away.
        EXPECT_EQ(root.field_map().size(), 7u);
        EXPECT_EQ(root.variableValue(6), nullptr);
        EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t *>(root.variableValue(0)),
                        reinterpret_cast<const std::uint8_t *>(root.variableValue(0)) + 5),
                  (Bytes{0xF7, 0x03, 0x61, 0x00, 0x62}));
        // Index 7 was given a string and then bytes, so the kind shows that the later write won.
        EXPECT_EQ(root.variableValue(7)->itemKind(), StorageClass::EMBEDDED_BYTES);
        EXPECT_EQ(root.variableValue(1)->blobSize(), 2u);
        // a list and a tuple of equal items are stored alike
        ASSERT_EQ(root.variableValue(2)->itemKind(), StorageClass::EMBEDDED_TUPLE);
        EXPECT_EQ(0, std::memcmp(root.variableValue(2), root.variableValue(3), root.variableValue(3)->sizeOf()));
        EXPECT_TRUE(o_set::__const_ref(payloadOf(root, 4)).contains(Element::integer(3)));
        EXPECT_NE(o_dict::__const_ref(payloadOf(root, 5)).get(Element::string("a")), nullptr);
        // Strings and containers of plain values add no offsets, since the index lists nested
        // objects alone.
        EXPECT_TRUE(offsetsOf(record).empty());
    }

    TEST_F(o_immutable_objectTest, ListsNestedObjectsByTheirOffsets)
    {
        // A holds B holds C
        const shared_py_object a = pending();
        const shared_py_object b = pending();
        const shared_py_object c = pending();
        const shared_py_object text = eval("'c'");
        setObject(c.get(), 0, StorageClass::STRING_REF, text.get());
        // C is attached as OBJECT_REF and B as EMBEDDED_OBJECT. Both classes must end up as
        // objects written inside the parent.
        setObject(b.get(), 1, StorageClass::OBJECT_REF, c.get());
        setObject(a.get(), 2, StorageClass::EMBEDDED_OBJECT, b.get());
        const ExactBuffer buffer = writeRecord(a.get());
        const o_immutable_object &record = recordIn(buffer);
        // Compared with the record's own size, not the buffer's, because the offset index may be
        // measured wider than it is written.
        EXPECT_EQ(o_immutable_object::safeSizeOf(buffer.bounded()), record.sizeOf());
        const std::vector<std::uint64_t> offsets = offsetsOf(record);
        ASSERT_EQ(offsets.size(), 2u);
        // offsets count from the record's first byte, the parent first
        EXPECT_EQ(buffer.data() + offsets[0], payloadOf(record.getObject(), 2));
        const o_embedded_object &nested_b = o_embedded_object::__const_ref(buffer.data() + offsets[0]);
        EXPECT_EQ(buffer.data() + offsets[1], payloadOf(nested_b, 1));
        const o_embedded_object &nested_c = o_embedded_object::__const_ref(buffer.data() + offsets[1]);
        EXPECT_EQ(nested_c.variableValue(0)->stringValue(), "c");
        EXPECT_TRUE(record.getOffsetIndex().contains(offsets[1]));
        // The root is not a nested object, so its offset must not be listed.
        EXPECT_FALSE(record.getOffsetIndex().contains(o_immutable_object::c_root_offset));

        // stored in the prefix, C is addressed inside the record with its instance id
        const RecordHandle in_prefix_record = storeRecord(a.get());
        const o_immutable_object &in_prefix = *in_prefix_record;
        // The comparison starts at byte 12 because the base before it holds state of the stored
        // record, such as its instance id, which the plain buffer does not share.
        EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t *>(&in_prefix) + 12,
                        reinterpret_cast<const std::uint8_t *>(&in_prefix) + in_prefix.sizeOf()),
                  Bytes(buffer.data() + 12, buffer.data() + record.sizeOf()));
        const std::uint16_t id = in_prefix.base().getInstanceId();
        // The unique address keeps the instance id in the low 14 bits and the byte address above
        // them. A record at 0x1000 with offset 0x20 and id 5 gives (0x1020 << 14) | 5, which is
        // 0x4080005.
        EXPECT_EQ(in_prefix.embeddedUniqueAddress(in_prefix_record.getAddress(), offsets[1]).getValue(),
                  ((in_prefix_record.getAddress().m_value + offsets[1]) << 14) | id);
    }

    TEST_F(o_immutable_objectTest, RecordsOffsetsOnlyWhenWritten)
    {
        // a tuple holding B holding a tuple holding C
        const shared_py_object b = pending();
        const shared_py_object c = pending();
        // Both calls return borrowed references, so nothing is released here.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "c", c.get());
        const shared_py_object inner = eval("(1, c)");
        setObject(b.get(), 0, StorageClass::HVK_TUPLE, inner.get());
        PyDict_SetItemString(globals, "b", b.get());
        const shared_py_object outer = eval("('x', b)");
        // Drops the names from the module once the tuples are built. The objects stay alive
        // through the tuple, B and the local handles.
        PyRun_SimpleString("del b, c");

        std::vector<std::uint64_t> offsets;
        // The first conversion has no collector and serves just to size the buffer. The buffer has
        // to exist before the collector, which is given its first byte as the base for offsets.
        ExactBuffer buffer(o_tuple_item::measure(elementFromPythonObject(outer.get(), nullptr, o_py_tuple::c_unsupported)));
        EmbeddedObjectOffsetCollector collector(buffer.data(), offsets);
        const Element element = elementFromPythonObject(outer.get(), &collector, o_py_tuple::c_unsupported);
        // Converting with the collector attached must leave the list empty, because offsets are
        // known once the item is placed in the buffer.
        EXPECT_TRUE(offsets.empty()) << "measuring recorded an offset";
        o_tuple_item::__new(buffer.data(), element);
        ASSERT_EQ(offsets.size(), 2u);
        // C lies inside B, so B starts first and has the smaller offset.
        EXPECT_LT(offsets[0], offsets[1]);
        EXPECT_EQ(o_tuple_item::safeSizeOf(buffer.bounded()), buffer.size());

        // bucket copies of nested objects are not listed: every offset lies in the items block
        const shared_py_object holder = pending();
        std::string source = "{";
        std::vector<shared_py_object> members;
        for (int i = 0; i < 12; ++i) {
            members.push_back(pending());
            // A different number in each member keeps their contents distinct, so the set has
            // twelve separate items.
            initializerOf(members.back().get()).set({0, 0}, StorageClass::INT64, std::uint64_t(i), 0);
            PyDict_SetItemString(globals, ("m" + std::to_string(i)).c_str(), members.back().get());
            source += "m" + std::to_string(i) + ", ";
        }
        // The source ends in a trailing comma, which Python accepts in a set literal.
        const shared_py_object set = eval(source + "}");
        PyRun_SimpleString("del m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11");
        setObject(holder.get(), 0, StorageClass::HVK_SET, set.get());
        const ExactBuffer record_buffer = writeRecord(holder.get());
        const o_immutable_object &record = recordIn(record_buffer);
        const o_set &members_set = o_set::__const_ref(payloadOf(record.getObject(), 0));
        // The checks below prove something just when a bucket exists, so the test stops here if no
        // two members shared a slot.
        ASSERT_NE(members_set.beginOfBuckets(),
                  reinterpret_cast<const std::uint8_t *>(&members_set) + members_set.sizeOf())
            << "no slot collided";
        const std::vector<std::uint64_t> listed = offsetsOf(record);
        // A member that collided is stored twice, in the items block and in a bucket, yet it must
        // be listed once.
        ASSERT_EQ(listed.size(), 12u);
        for (const std::uint64_t offset : listed) {
            // The items block ends where the hash index begins, so these two bounds exclude the
            // bucket copies.
            EXPECT_GE(record_buffer.data() + offset, members_set.beginOfItems());
            EXPECT_LT(record_buffer.data() + offset, members_set.beginOfHashIndex());
        }
    }

    TEST_F(o_immutable_objectTest, RefusesBeforeAnythingIsWritten)
    {
        // a stored object cannot be embedded
        const shared_py_object stored_source = pending();
        const RecordHandle stored_record = storeRecord(stored_source.get());
        const shared_py_object stored_memo = stored(stored_record.getAddress());
        const shared_py_object list_of_stored = eval("[None]");
        // PyList_SetItem takes over a reference, so one is added first. Otherwise the list and the
        // local handle would both release the same one.
        Py_INCREF(stored_memo.get());
        PyList_SetItem(list_of_stored.get(), 0, stored_memo.get());

        const shared_py_object self = pending();
        // The object now holds a reference to itself, which has to be undone at the end of the
        // test.
        setObject(self.get(), 0, StorageClass::OBJECT_REF, self.get());
        // The second argument is setup code. It leaves the name v in the module, and the last line
        // of the test removes it.
        const shared_py_object cycle = eval("v", "v = []\nv.append(v)");

        struct Case
        {
            const char *name;
            StorageClass storage_class;
            PyObject *value;
            const char *message;
        };
        // The index case reuses the list from the case before, yet expects a message about the
        // storage class, so the class must be refused before the contents are looked at. The
        // values are borrowed from the handles above, which must outlive this table.
        const Case cases[] = {
            {"stored object", StorageClass::OBJECT_REF, stored_memo.get(),
             "Only non-materialized immutable memo objects can be embedded"},
            {"stored object in a list", StorageClass::HVK_LIST, list_of_stored.get(),
             "Only non-materialized immutable memo objects can be embedded"},
            {"index class", StorageClass::HVK_INDEX, list_of_stored.get(),
             "Storage class cannot be stored in embedded field map: 22"},
            {"object embedding itself", StorageClass::OBJECT_REF, self.get(),
             "Embedded value nesting too deep; possible reference cycle"},
            {"list holding itself", StorageClass::HVK_LIST, cycle.get(),
             "Embedded value nesting too deep; possible reference cycle"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const shared_py_object memo = pending();
            setObject(memo.get(), 3, c.storage_class, c.value);
            ImmutableObjectInitializer &initializer = initializerOf(memo.get());
            // Measuring alone must already throw. A record is measured before it is written, so a
            // refusal here leaves nothing half written.
            expectError<InputException>(
                [&] { o_immutable_object::measure(m_class->getClassRef(), {0, 0}, 1, initializer); }, c.message);
            // The full store path has to fail with the same message as the measure.
            expectError<InputException>([&] { storeRecord(memo.get()); }, c.message);
        }
        // a chain of pending objects deeper than the limit
        std::vector<shared_py_object> chain{pending()};
        // Each new object holds the one before it, so chain[i] nests i objects. The last nests
        // 300, past the limit, while chain[3] nests three and is used afterwards to show that
        // writing still works.
        for (int i = 0; i < 300; ++i) {
            chain.push_back(pending());
            setObject(chain.back().get(), 0, StorageClass::OBJECT_REF, chain[chain.size() - 2].get());
        }
        expectError<InputException>([&] { storeRecord(chain.back().get()); },
                                    "Embedded value nesting too deep; possible reference cycle");
        // the guards unwound: a shallow chain writes
        EXPECT_EQ(offsetsOf(recordIn(writeRecord(chain[3].get()))).size(), 3u);
        // the object lets itself go
        initializerOf(self.get()).appendObjectTombstone({0, 0});
        // Together with the tombstone this ends the object's hold on itself. Left in place, that
        // reference would keep it alive after the test.
        initializerOf(self.get()).compactObjects();
        chain.clear();
        // Clearing the list breaks its reference to itself before the name goes away.
        PyRun_SimpleString("v.clear()\ndel v");
    }

    TEST_F(o_immutable_objectTest, MeasuresSetsAndDictsOfNestedValuesAsWritten)
    {
        // (0, 0) and (1, 1) collide in slot 1 of 4 as written: the measure must count that bucket
        const shared_py_object memo = pending();
        const shared_py_object set = eval("{(0, 0), (1, 1)}");
        const shared_py_object dict = eval("{(0, 0): 'a', (1, 1): 'b'}");
        // Repeats the colliding tuples one level down, in a set inside a list and split between a
        // dict key and a set that is its value, so nested measures are covered too.
        const shared_py_object nested = eval("[{(0, 0), (1, 1)}, {(0, 0): {(1, 1)}}]");
        setObject(memo.get(), 0, StorageClass::HVK_SET, set.get());
        setObject(memo.get(), 1, StorageClass::HVK_DICT, dict.get());
        setObject(memo.get(), 2, StorageClass::HVK_LIST, nested.get());
        const ExactBuffer buffer = writeRecord(memo.get());
        const o_immutable_object &record = recordIn(buffer);
        // nothing but the offset index is measured wider than written: here it is exact
        EXPECT_EQ(record.sizeOf(), buffer.size());
        const o_set &stored_set = o_set::__const_ref(payloadOf(record.getObject(), 0));
        ASSERT_EQ(stored_set.size(), 2u);
        // Reads the hash index as an array of entries, one per slot. Entry 1 has to point to a
        // bucket, which confirms that the collision this test depends on did happen.
        const auto *entries = reinterpret_cast<const EmbeddedHashIndex::Entry *>(stored_set.beginOfHashIndex());
        EXPECT_TRUE(entries[1].isBucket());
        const shared_py_object probe = eval("(1, 1)");
        // The probe is a separate tuple, so the match rests on its contents and not on identity.
        // No collector is passed, as a lookup writes nothing.
        EXPECT_TRUE(stored_set.contains(elementFromPythonObject(probe.get(), nullptr, o_py_tuple::c_unsupported)));
        const o_dict &stored_dict = o_dict::__const_ref(payloadOf(record.getObject(), 1));
        // Both keys share the slot, so getting 'b' shows that the bucket search compares the whole
        // key and does not return the first entry.
        EXPECT_EQ(stored_dict.get(elementFromPythonObject(probe.get(), nullptr, o_py_tuple::c_unsupported))
                      ->stringValue(),
                  "b");
    }

}
