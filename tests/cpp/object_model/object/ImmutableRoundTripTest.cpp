/*
 * Draws random nested Python values from a seed, stores them as members of a pending immutable
 * object, writes the object as a record into an exactly sized heap buffer and checks that the
 * record reads back equal to the Python values. Generator makes the values; expectMatches walks a
 * stored item and its Python source side by side, calling one helper for each container kind and
 * recursing through them. The first test also checks the index of nested object offsets, then cuts
 * the record short or changes one byte and expects the bounded size walk to reject the bytes or to
 * accept a layout that readAll can traverse. The second test concentrates on sets and dicts whose
 * elements and keys are themselves nested.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_py_set.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model::immutable_round_trip_test
{

    using python::shared_py_object;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        // Recursion limit of the generator. From this depth on value() draws scalars only, so a
        // value started at depth 1 can have containers at depths 1 to 4 and ends in scalars at
        // depth 5.
        constexpr unsigned c_max_depth = 5;

        // Random nested Python values; pending objects come from the factory, each with a unique
        // serial in fixed value 0 and maybe a nested value in member 1.
        class Generator
        {
        public:
            using Factory = std::function<shared_py_object()>;

            Generator(std::uint64_t seed, Factory factory) : m_rng(seed), m_factory(std::move(factory)) {}

            // Any value; hashable ones only where a set element or dict key is made.
            shared_py_object value(unsigned depth, bool hashable = false)
            {
                const unsigned scalars = 6;
                // The kinds are numbered so that a smaller range excludes the unwanted ones: 0 to
                // 5 are scalars, 6 is a tuple, 7 to 9 are list, set and dict, 10 is a pending
                // object. A plain draw covers 0 to 10, a hashable one 0 to 7. A new kind has to
                // keep this order or the ranges change meaning.
                const unsigned kinds = depth >= c_max_depth ? scalars : (hashable ? scalars + 2 : scalars + 5);
                unsigned kind = pick(kinds);
                // In a hashable draw, 7 would select a list, which Python cannot hash. It is moved
                // to 10, so the eight hashable kinds are the six scalars, a tuple and a pending
                // object.
                if (hashable && kind == scalars + 1) {
                    kind = scalars + 4; // a pending object
                }
                switch (kind) {
                case 0:
                    // None, True and False are shared singletons, so a reference is added. The
                    // other cases create a new object and hand over the reference they already
                    // own.
                    return shared_py_object::fromBorrowed(Py_None);
                case 1:
                    return shared_py_object::fromBorrowed(pick(2) ? Py_True : Py_False);
                case 2: {
                    // Values on both sides of the 32-bit limit, where the expected storage class
                    // changes, plus the extremes of the signed 64-bit range. One draw in three is
                    // an arbitrary 64-bit number instead. The pick(8) below must equal the number
                    // of entries.
                    const std::int64_t edges[] = {0, 127, 128, 4294967295, 4294967296, -1,
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max()};
                    const auto number = pick(3) == 0 ? static_cast<std::int64_t>(m_rng()) : edges[pick(8)];
                    return shared_py_object(PyLong_FromLongLong(number));
                }
                case 3: {
                    // Negative zero and NaN are here because ordinary comparison cannot check
                    // them: -0.0 equals 0.0 and NaN differs from itself. The pick(5) must equal
                    // the number of entries.
                    const double edges[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1.5,
                                            -std::numeric_limits<double>::infinity()};
                    return shared_py_object(PyFloat_FromDouble(edges[pick(5)]));
                }
                case 4: {
                    const std::string text = someText();
                    return shared_py_object(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
                }
                case 5: {
                    const std::string text = someText();
                    return shared_py_object(PyBytes_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
                }
                case 6: {
                    const unsigned n = pick(5);
                    shared_py_object tuple(PyTuple_New(n));
                    for (unsigned i = 0; i < n; ++i) {
                        // The macro takes over the reference, hence release(). The hashable flag
                        // is passed down because a tuple is hashable only if its items are.
                        PyTuple_SET_ITEM(tuple.get(), i, value(depth + 1, hashable).release());
                    }
                    return tuple;
                }
                case 7: {
                    const unsigned n = pick(5);
                    shared_py_object list(PyList_New(n));
                    for (unsigned i = 0; i < n; ++i) {
                        // List items need not be hashable, so the flag is dropped here and any
                        // kind may follow.
                        PyList_SET_ITEM(list.get(), i, value(depth + 1).release());
                    }
                    return list;
                }
                case 8: {
                    shared_py_object set(PySet_New(nullptr));
                    for (unsigned n = pick(6); n > 0; --n) {
                        // PySet_Add takes its own reference, so the temporary keeps and drops its
                        // own. Equal elements collapse: False, 0, 0.0 and -0.0 count as one, so
                        // the set can end up smaller than the number drawn.
                        PySet_Add(set.get(), value(depth + 1, true).get());
                    }
                    return set;
                }
                case 9: {
                    shared_py_object dict(PyDict_New());
                    for (unsigned n = pick(6); n > 0; --n) {
                        // A repeated key keeps the first key object and replaces the value. The
                        // checks therefore compare against the finished dict and not against what
                        // was drawn.
                        PyDict_SetItem(dict.get(), value(depth + 1, true).get(), value(depth + 1).get());
                    }
                    return dict;
                }
                default:
                    return memo(depth);
                }
            }

            // A pending object: its serial, and a nested value in member 1 when one is drawn.
            shared_py_object memo(unsigned depth)
            {
                shared_py_object object = m_factory();
                ImmutableObjectInitializer &initializer = getInitializer(object.get());
                // The serial is incremented before use, so it starts at 1 and differs for each
                // object of one generator. That lets a check tell two nested objects of the same
                // class apart.
                initializer.set({0, 0}, StorageClass::INT64, ++m_serial, 0);
                if (depth < c_max_depth) {
                    const shared_py_object nested = value(depth + 1);
                    // A nested None, bool, int or float has no storage class here and is dropped,
                    // leaving member 1 unset. expectObjectMatches expects a null member in that
                    // case.
                    if (const std::optional<StorageClass> storage_class = memberClassOf(nested.get())) {
                        initializer.setObject({1, 0}, *storage_class, 0, nested, 0);
                    }
                }
                return object;
            }

            // The storage class a member of the value is embedded under; none for a fixed value.
            static std::optional<StorageClass> memberClassOf(PyObject *value)
            {
                if (PyUnicode_Check(value)) {
                    return StorageClass::STRING_REF;
                }
                if (PyBytes_Check(value)) {
                    return StorageClass::BYTES;
                }
                if (PyTuple_Check(value)) {
                    return StorageClass::HVK_TUPLE;
                }
                if (PyList_Check(value)) {
                    return StorageClass::HVK_LIST;
                }
                if (PySet_Check(value)) {
                    return StorageClass::HVK_SET;
                }
                if (PyDict_Check(value)) {
                    return StorageClass::HVK_DICT;
                }
                if (python::PyToolkit::isMemoImmutableObject(value)) {
                    return StorageClass::OBJECT_REF;
                }
                return std::nullopt;
            }

        private:
            // Uniform enough for the small ranges used here. n must not be zero, as it is the
            // divisor.
            unsigned pick(unsigned n) { return static_cast<unsigned>(m_rng() % n); }

            // Zero to five characters, about a third of them zero bytes, so code that stops at a
            // terminator instead of using the length loses data. All characters are ASCII, which
            // keeps the bytes valid UTF-8 for the str case.
            std::string someText()
            {
                std::string text;
                for (unsigned n = pick(6); n > 0; --n) {
                    text.push_back(pick(3) == 0 ? '\0' : static_cast<char>('a' + pick(26)));
                }
                return text;
            }

            std::mt19937_64 m_rng;
            Factory m_factory;
            std::uint64_t m_serial = 0;
        };

        // True only for a bare float. A tuple that contains a NaN gives false, so the set and dict
        // checks expect to find it.
        bool isNaN(PyObject *value) { return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)); }

        // Builds the lookup key from the Python value and not from the stored item, so a
        // successful lookup shows that both sides yield the same element.
        Element elementOf(PyObject *value) { return elementFromPythonObject(value, nullptr, o_py_set::c_unsupported); }

        // Declared early because the container helpers and this function call each other. A failed
        // ASSERT in any of them leaves only that helper; its caller goes on with the next item.
        void expectMatches(const o_tuple_item &item, PyObject *value);

        void expectObjectMatches(const o_embedded_object &object, PyObject *value)
        {
            ImmutableObjectInitializer &initializer = getInitializer(value);
            EXPECT_EQ(object.getClassRef(), initializer.getClass().getClassRef());
            std::pair<StorageClass, std::uint64_t> serial;
            ASSERT_TRUE(initializer.tryGetAt({0, 0}, serial));
            ASSERT_TRUE(object.fixedValue(0, 0));
            EXPECT_EQ(object.fixedValue(0, 0)->getValue(), serial.second);
            python::shared_py_object nested;
            // The presence of member 1 must agree in both directions: a set member has to be
            // stored and match, an unset one must not appear in the object.
            if (initializer.tryGetObjectAt({1, 0}, nested)) {
                ASSERT_NE(object.variableValue(1), nullptr);
                expectMatches(*object.variableValue(1), nested.get());
            } else {
                EXPECT_EQ(object.variableValue(1), nullptr);
            }
        }

        void expectSequenceMatches(const o_tuple_item &item, PyObject *value)
        {
            // Lists and tuples share one embedded form, so the stored kind does not tell which of
            // them the value was.
            ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_TUPLE);
            const auto &tuple = o_tuple<false>::__const_ref(item.blobData());
            // Has to stop on a mismatch, since the item macro in the loop does not check its
            // index.
            ASSERT_EQ(tuple.size(), std::uint32_t(PySequence_Fast_GET_SIZE(value)));
            Py_ssize_t i = 0;
            for (const o_tuple_item &nested : tuple) {
                expectMatches(nested, PySequence_Fast_GET_ITEM(value, i++));
            }
        }

        void expectSetMatches(const o_tuple_item &item, PyObject *value)
        {
            ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_SET);
            const o_set &set = o_set::__const_ref(item.blobData());
            // Stored sets have their own order, so elements are not compared by position. Equal
            // size together with a lookup of each Python element takes the place of that.
            EXPECT_EQ(set.size(), std::uint32_t(PySet_GET_SIZE(value)));
            const shared_py_object iterator(PyObject_GetIter(value));
            while (PyObject *member = PyIter_Next(iterator.get())) {
                // PyIter_Next returns a new reference; the owner releases it at the end of each
                // pass.
                const shared_py_object owned(member);
                // A NaN equals nothing, itself included, so it counts towards the size but a
                // lookup must miss it.
                EXPECT_EQ(set.contains(elementOf(member)), !isNaN(member));
            }
        }

        void expectDictMatches(const o_tuple_item &item, PyObject *value)
        {
            ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_DICT);
            const o_dict &dict = o_dict::__const_ref(item.blobData());
            // The loop advances the stored iterator once per Python entry without testing for the
            // end, so the sizes must agree before it starts.
            ASSERT_EQ(dict.size(), std::uint32_t(PyDict_GET_SIZE(value)));
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *entry = nullptr;
            auto pair = dict.begin();
            while (PyDict_Next(value, &position, &key, &entry)) {
                // pairs in the dict's order
                expectMatches(pair->key(), key);
                expectMatches(pair->value(), entry);
                ++pair;
                // Each entry is checked twice: by position above and by key here. A NaN key is
                // stored and visited in order, yet cannot be found by lookup.
                const o_tuple_item *found = dict.get(elementOf(key));
                if (isNaN(key)) {
                    EXPECT_EQ(found, nullptr);
                } else {
                    ASSERT_NE(found, nullptr);
                    expectMatches(*found, entry);
                }
            }
        }

        void expectMatches(const o_tuple_item &item, PyObject *value)
        {
            if (value == Py_None) {
                EXPECT_EQ(item.itemKind(), StorageClass::NONE);
            } else if (PyBool_Check(value)) {
                // Tested ahead of the integer branch because a Python bool is also an int and
                // would be taken for one.
                ASSERT_EQ(item.itemKind(), StorageClass::BOOLEAN);
                EXPECT_EQ(item.boolValue(), value == Py_True);
            } else if (PyLong_Check(value)) {
                const std::int64_t number = PyLong_AsLongLong(value);
                // The upper 32 bits of the unsigned form decide. 4294967295 leaves zero and is
                // packed; 4294967296 leaves 1 and needs INT64; -1 has all upper bits set and needs
                // INT64 too.
                ASSERT_EQ(item.itemKind(), (std::uint64_t(number) >> 32) == 0 ? StorageClass::PACKED_INT32
                                                                             : StorageClass::INT64);
                EXPECT_EQ(item.intValue(), number);
            } else if (PyFloat_Check(value)) {
                ASSERT_EQ(item.itemKind(), StorageClass::FP_NUMERIC64);
                // Compares bit patterns, so a NaN matches itself and -0.0 is told apart from 0.0.
                EXPECT_EQ(item.uint64Value(), std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(value)));
            } else if (PyUnicode_Check(value)) {
                Py_ssize_t size = 0;
                const char *text = PyUnicode_AsUTF8AndSize(value, &size);
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_STRING);
                // Compared with explicit lengths because the text may contain zero bytes.
                EXPECT_EQ(item.stringValue(), std::string_view(text, std::size_t(size)));
            } else if (PyBytes_Check(value)) {
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_BYTES);
                EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(item.blobData()), item.blobSize()),
                          std::string_view(PyBytes_AS_STRING(value), std::size_t(PyBytes_GET_SIZE(value))));
            } else if (PyTuple_Check(value) || PyList_Check(value)) {
                expectSequenceMatches(item, value);
            } else if (PySet_Check(value)) {
                expectSetMatches(item, value);
            } else if (PyDict_Check(value)) {
                expectDictMatches(item, value);
            } else {
                // Whatever no earlier branch took is treated as a pending memo object, so a new
                // generator kind needs its own branch above this one.
                ASSERT_EQ(item.itemKind(), StorageClass::EMBEDDED_OBJECT);
                expectObjectMatches(o_embedded_object::__const_ref(item.blobData()), value);
            }
        }

        // Declared ahead because items and embedded objects can contain each other.
        void readAll(const o_embedded_object &object);

        // Reads every part of a layout that passed its bounded walk; a stray read shows under ASan.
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
                // Looking up each stored element also runs the hash search over the possibly
                // damaged table, beyond plain iteration. The result is ignored, as changed bytes
                // may well make it miss.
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
            case StorageClass::EMBEDDED_OBJECT:
                readAll(o_embedded_object::__const_ref(item.blobData()));
                break;
            default:
                (void)o_set::elementFromItem(item);
            }
        }

        void readAll(const o_embedded_object &object)
        {
            (void)object.getClassRef();
            const PosVT &pos_vt = object.pos_vt();
            // fixedValue takes an absolute member index, so the table's offset is added: with
            // offset 2 and size 3, members 2, 3 and 4 are read.
            for (std::uint32_t i = 0; i < pos_vt.size(); ++i) {
                (void)object.fixedValue(pos_vt.offset() + i, 0);
            }
            for (const XValue &entry : object.index_vt()) {
                (void)entry.getStorageClass();
            }
            // The map's integer key is the member index. Each member is reached both through
            // variableValue and through its map entry.
            for (const o_dict_pair &pair : object.field_map()) {
                (void)object.variableValue(std::uint32_t(pair.key().intValue()));
                readAll(pair.value());
            }
        }

        std::vector<std::uint64_t> seeds()
        {
            std::vector<std::uint64_t> list = {1, 2, 3, 4, 5, 6, 7, 8};
            const char *ci = std::getenv("CI");
            // Only the exact value "true" limits a run to the eight fixed seeds. Elsewhere a
            // random ninth is added, and the tests print each seed so that a failure can be
            // repeated.
            if (!ci || std::string(ci) != "true") {
                list.push_back(std::random_device()());
            }
            return list;
        }
    }

    // Adds nothing to the fixture; it gives these tests their own suite name.
    class ImmutableRoundTripTest : public test::ImmutableTest
    {
    };

    TEST_F(ImmutableRoundTripTest, NestedValuesReadBackFromRecords)
    {
        for (const std::uint64_t seed : seeds()) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::cout << "[ seed ] " << seed << std::endl;
            // One generator serves all rounds of a seed, so the values of a later round depend on
            // the draws before it. Repeating a failure means running the seed from round 0.
            Generator generator(seed, [this] { return pending(); });
            for (int round = 0; round < 12; ++round) {
                const shared_py_object root = pending();
                std::vector<std::pair<std::uint32_t, shared_py_object>> members;
                // One to five candidate members, for example three in round 7. Fixed values have
                // no storage class and are skipped, which can leave gaps in the indexes or no
                // members at all.
                for (std::uint32_t index = 0; index < 1 + std::uint32_t(round % 5); ++index) {
                    shared_py_object value = generator.value(1);
                    if (const std::optional<StorageClass> storage_class = Generator::memberClassOf(value.get())) {
                        setObject(root.get(), index, *storage_class, value.get());
                        members.emplace_back(index, std::move(value));
                    }
                }
                std::uint64_t nested = 0;
                for (const auto &member : members) {
                    // Counted from the Python values, independently of the record, to give the
                    // expected length of the offset index below.
                    nested += o_immutable_object::countEmbeddedMemoObjects(member.second.get());
                }

                const ExactBuffer buffer = writeRecord(root.get());
                const o_immutable_object &record = o_immutable_object::__const_ref(buffer.data());
                const std::uint64_t written = record.sizeOf();
                ASSERT_LE(written, buffer.size());
                // The bounded walk and the plain size must agree on an intact record; the damage
                // checks below rely on that walk.
                ASSERT_EQ(o_immutable_object::safeSizeOf(buffer.bounded()), written);
                for (const auto &[index, value] : members) {
                    ASSERT_NE(record.variableValue(index), nullptr);
                    expectMatches(*record.variableValue(index), value.get());
                }
                // every nested object listed once, in ascending order, where an object starts
                const o_packed_offset_index &offsets = record.getOffsetIndex();
                ASSERT_EQ(offsets.size(), nested);
                // Starting from 0 with a strict comparison excludes offset 0 as well as repeated
                // and descending offsets.
                std::uint64_t previous = 0;
                for (const std::uint64_t offset : offsets) {
                    EXPECT_GT(offset, previous);
                    previous = offset;
                    EXPECT_LT(offset, written);
                    EXPECT_EQ(o_embedded_object::__const_ref(buffer.data() + offset).getClassRef(),
                              m_class->getClassRef());
                }

                // cut and damaged copies of the written bytes
                std::mt19937_64 damage(seed * 1000 + round);
                // Starts with an empty buffer and advances by 1 to 5 bytes, always staying below
                // the full size, so each cut tried is a proper prefix.
                for (std::uint64_t cut = 0; cut < written; cut += 1 + damage() % 5) {
                    testing::expectCorrupt<o_immutable_object>(buffer.data(), cut);
                }
                for (int n = 0; n < 40; ++n) {
                    // A fresh copy for each attempt, so damage never accumulates beyond one byte.
                    // The block is exactly the record's size, so a read past its end leaves the
                    // allocation.
                    ExactBuffer copy(buffer.data(), written);
                    // The new byte can happen to equal the old one, so an accepted copy is a valid
                    // outcome.
                    copy.data()[damage() % written] = static_cast<std::uint8_t>(damage());
                    try {
                        // A changed byte may still describe a well-formed layout of another size.
                        // The size is therefore only bounded by the block, not compared for
                        // equality.
                        EXPECT_LE(o_immutable_object::safeSizeOf(copy.bounded()), written);
                    } catch (const IOException &) {
                        continue;
                    } catch (const InternalException &e) {
                        // the offset index reports a damaged group width on its own terms
                        EXPECT_EQ(e.getDesc(), "Packed offset width is invalid\n");
                        continue;
                    }
                    // Reached only when the walk accepted the copy. The contents may differ from
                    // the Python values, so they are read but not compared.
                    readAll(o_immutable_object::__const_ref(copy.data()).getObject());
                }
            }
        }
    }

    TEST_F(ImmutableRoundTripTest, SetsAndDictsOfNestedKeysFitTheirMeasure)
    {
        for (const std::uint64_t seed : seeds()) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::cout << "[ seed ] " << seed << std::endl;
            Generator generator(seed, [this] { return pending(); });
            // Container sizes come from their own engine, so drawing one does not advance the
            // generator.
            std::mt19937_64 sizes(seed);
            for (int round = 0; round < 20; ++round) {
                // elements and keys drawn as nested as they come: tuples, pending objects, scalars
                shared_py_object set(PySet_New(nullptr));
                shared_py_object dict(PyDict_New());
                // Two to thirteen draws for each container; duplicates can leave fewer entries.
                for (unsigned n = 2 + unsigned(sizes() % 12); n > 0; --n) {
                    // Elements and keys start at depth 2, because the containers themselves are
                    // members at depth 1.
                    PySet_Add(set.get(), generator.value(2, true).get());
                    PyDict_SetItem(dict.get(), generator.value(2, true).get(), generator.value(3).get());
                }
                const shared_py_object root = pending();
                setObject(root.get(), 0, StorageClass::HVK_SET, set.get());
                setObject(root.get(), 1, StorageClass::HVK_DICT, dict.get());
                const ExactBuffer buffer = writeRecord(root.get());
                const o_immutable_object &record = o_immutable_object::__const_ref(buffer.data());
                // The measured size is an upper bound: the record may be shorter than its buffer
                // but not longer.
                ASSERT_LE(record.sizeOf(), buffer.size());
                expectMatches(*record.variableValue(0), set.get());
                expectMatches(*record.variableValue(1), dict.get());
            }
        }
    }

}
