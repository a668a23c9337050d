/*
 * Pins the 64-bit hashes that Python values get: plain values against exact numbers, memo objects
 * and types against their addresses, enum values against the hash of their names. Plain values are
 * written as Python source, evaluated in __main__ and hashed without a prefix; the memo and enum
 * tests open prefixes, because their answers depend on what is stored there. Two entry points are
 * set against each other: getPyHash, which may create a memo type's class, and getPyHashIfExists,
 * which answers empty instead and otherwise gives the hash together with a key object. A hash of
 * -1 can be a real result, so failure is told by the pending Python error.
 */
#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyHash.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <workspace/LangCacheView.hpp>
#include <workspace/Workspace.hpp>

#include "object_model/object/InitializerTestSupport.hpp"

namespace hvk::python::py_hash_test
{

    using testing::expectError;

    namespace
    {
        // Evaluates in the namespace that SetUp filled, so the sources can use names such as D, tz
        // and FOLDING. On failure the error is printed, which also clears it, and the result is
        // empty. The caller must hold the GIL.
        shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return shared_py_object(object);
        }

        std::int64_t murmurOfBytes(const std::vector<std::uint8_t> &bytes)
        {
            // The seed is 0 and the cast keeps all 64 bits, so a large unsigned hash shows up as a
            // negative number.
            return static_cast<std::int64_t>(murmurhash64A(bytes.data(), bytes.size(), 0));
        }
        std::int64_t murmurOf(const std::string &text)
        {
            return static_cast<std::int64_t>(murmurhash64A(text.data(), text.size(), 0));
        }

        // the packed forms, field by field
        constexpr std::int64_t naiveDateTime(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                             std::int64_t mi, std::int64_t s, std::int64_t us)
        {
            // Each field has just the bits its range needs: 20 for microseconds (999999 is below
            // 1048576), 6 each for seconds and minutes, 5 each for hour and day, 4 for the month,
            // and the year on top from bit 46. The fields cannot overlap, so OR joins them without
            // loss.
            return y << 46 | mo << 42 | d << 37 | h << 32 | mi << 26 | s << 20 | us;
        }
        constexpr std::int64_t utcDateTime(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                           std::int64_t mi, std::int64_t s, std::int64_t ms)
        {
            // Milliseconds take 10 bits from bit 8 on, and the low 8 bits stay zero. For 04:30 and
            // 1999 microseconds at offset -05:30 the instant is 10:00 UTC with 1 whole
            // millisecond, which adds 1 << 8 = 256; the other 999 microseconds are dropped.
            return y << 44 | mo << 40 | d << 35 | h << 30 | mi << 24 | s << 18 | ms << 8;
        }
        constexpr std::int64_t naiveTime(std::int64_t h, std::int64_t mi, std::int64_t s, std::int64_t us)
        {
            // The time fields sit at the same bits as in naiveDateTime, with no date above them.
            // An aware time is shifted to offset 0 first and wraps around midnight: 01:15 at +2 is
            // packed as 23:15.
            return h << 32 | mi << 26 | s << 20 | us;
        }
        constexpr std::int64_t decimal(bool negative, std::int64_t scale, std::int64_t mantissa)
        {
            // The sign takes bit 63, the scale the 6 bits from 57 on and the mantissa the bits
            // below. 1.25 and 1.250 both give scale 2 and mantissa 125, so (2 << 57) | 125. The
            // sign is shifted as an unsigned number, where reaching the top bit is well defined.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(negative) << 63) | scale << 57 | mantissa;
        }
    }

    class PyHashTest : public test::EmbeddedPythonTest
    {
    protected:
        void SetUp() override
        {
            GIL_Lock gil;
            // The script runs in __main__, the same module that eval reads. Folding gives offset 1
            // hour at fold 1 and 2 hours otherwise; FOLDING is one shared instance, because Python
            // ignores the offsets of two datetimes only when their tzinfo is the same object.
            ASSERT_EQ(PyRun_SimpleString("import datetime, decimal, json\n"
                                         "from datetime import timezone, timedelta\n"
                                         "D = decimal.Decimal\n"
                                         "def tz(hours, minutes=0): return timezone(timedelta(hours=hours, minutes=minutes))\n"
                                         "def top_level(): pass\n"
                                         "class Folding(datetime.tzinfo):\n"
                                         "    def utcoffset(self, value): return timedelta(hours=1 if value is not None and value.fold else 2)\n"
                                         "FOLDING = Folding()\n"),
                      0);
        }

        // Hashes with an empty fixture, so it suits only values that need no prefix. A source that
        // does not evaluate fails the test and gives 0.
        static std::int64_t hashOf(const std::string &source)
        {
            const shared_py_object object = eval(source);
            EXPECT_TRUE(object) << source;
            return object ? getPyHash({}, object.get()) : 0;
        }
    };

    // Each value hashes to a stable form, or alike with a value it equals: the same in every
    // process (the Python tests check two processes with different hash seeds).
    TEST_F(PyHashTest, ValuesHashToTheirStableForms)
    {
        GIL_Lock gil;
        struct Case
        {
            const char *m_value;
            // the value it must hash alike with, or null for m_expected
            const char *m_same_as;
            // Left at 0, and not read, in the rows that name m_same_as.
            std::int64_t m_expected;
        };
        // The int -1 hashes to -2, as in Python, while 2 ** 64 - 1 keeps its word and reads as -1.
        // Wider ints are hashed from their little-endian bytes: 2 ** 71 sets the top bit of the
        // ninth byte and needs a tenth zero byte for its sign, but -2 ** 71 fits in nine. For 1.5
        // Python works modulo 2 ** 61 - 1, where a half is 2 ** 60, so three halves give 2 ** 60 +
        // 1. The date is 2024 << 9 | 2 << 5 | 29 = 1036381. The tuple (1, 2) gives 1 ^ 2 = 3, in
        // either order.
        const Case cases[] = {
            {"None", nullptr, 0xFCA86420},
            // ints: unsigned words, signed values, wider ones by their shortest two's complement
            {"1", nullptr, 1},
            {"12345678901", nullptr, 12345678901},
            {"2 ** 64 - 1", nullptr, -1},
            {"2 ** 63", nullptr, INT64_MIN},
            {"-5", nullptr, -5},
            {"-1", nullptr, -2},
            {"-2 ** 63", nullptr, INT64_MIN},
            {"2 ** 64", nullptr, murmurOfBytes({0, 0, 0, 0, 0, 0, 0, 0, 1})},
            {"2 ** 71", nullptr, murmurOfBytes({0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0})},
            {"-2 ** 63 - 1", nullptr, murmurOfBytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff})},
            {"-2 ** 71", nullptr, murmurOfBytes({0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
            // bool and whole floats as the ints they equal; other floats by Python's hash
            {"True", nullptr, 1},
            {"False", nullptr, 0},
            {"1.0", nullptr, 1},
            {"-0.0", nullptr, 0},
            {"-1.0", nullptr, -2},
            {"-3.0", nullptr, -3},
            {"2.0 ** 64", "2 ** 64", 0},
            {"-2.0 ** 70", "-2 ** 70", 0},
            {"1.5", nullptr, 1152921504606846977},
            // Decimals: whole ones as ints, fractions packed without trailing zeros
            {"D('1.25')", nullptr, decimal(false, 2, 125)},
            {"D('1.250')", nullptr, decimal(false, 2, 125)},
            {"D('-0.50')", nullptr, decimal(true, 1, 5)},
            {"D('1.0')", nullptr, 1},
            {"D('-1')", nullptr, -2},
            {"D('0.00')", nullptr, 0},
            {"D('12E2')", nullptr, 1200},
            {"D('1E+30')", "10 ** 30", 0},
            {"D('Infinity')", "float('inf')", 0},
            // dates and times: naive ones packed, aware ones as the same instant at offset 0
            {"datetime.date(2024, 2, 29)", nullptr, 1036381},
            {"datetime.datetime(2024, 2, 29, 12, 30, 15, 250)", nullptr, naiveDateTime(2024, 2, 29, 12, 30, 15, 250)},
            {"datetime.time(7, 8, 9, 10)", nullptr, naiveTime(7, 8, 9, 10)},
            {"datetime.datetime(2024, 1, 1, 12, tzinfo=tz(2))", nullptr, utcDateTime(2024, 1, 1, 10, 0, 0, 0)},
            {"datetime.datetime(2024, 1, 1, 10, tzinfo=timezone.utc)", nullptr, utcDateTime(2024, 1, 1, 10, 0, 0, 0)},
            {"datetime.datetime(2024, 1, 1, 4, 30, 0, 1999, tzinfo=tz(-5, -30))", nullptr,
             utcDateTime(2024, 1, 1, 10, 0, 0, 1)},
            {"datetime.datetime(2024, 3, 1, 1, tzinfo=tz(2))", nullptr, utcDateTime(2024, 2, 29, 23, 0, 0, 0)},
            {"datetime.time(12, 0, 5, 7, tzinfo=tz(2))", nullptr, naiveTime(10, 0, 5, 7)},
            {"datetime.time(1, 15, tzinfo=tz(2))", nullptr, naiveTime(23, 15, 0, 0)},
            // equal to the value at fold 0 (one tzinfo: Python compares the fields), so hashed at fold 0
            {"datetime.datetime(2024, 1, 1, 12, fold=1, tzinfo=FOLDING)", nullptr, utcDateTime(2024, 1, 1, 10, 0, 0, 0)},
            // text and bytes up to the first zero byte
            {"'ab'", nullptr, murmurOf("ab")},
            {"'ab\\x00zz'", "'ab'", 0},
            {"b'ab\\x00cd'", "b'ab'", 0},
            {"b'ab'", nullptr, murmurOf("ab")},
            // functions, classes and modules by their qualified names
            {"top_level", nullptr, murmurOf("__main__.top_level")},
            {"decimal.Decimal", nullptr, murmurOf("decimal.Decimal")},
            {"json", nullptr, murmurOf("json")},
            // tuples: the XOR of their items
            {"()", nullptr, 0},
            {"(1, 2)", nullptr, 3},
            {"(2, 1)", "(1, 2)", 0},
            {"((), 'q')", "'q'", 0},
        };
        for (const Case &c : cases) {
            const std::int64_t expected = c.m_same_as ? hashOf(c.m_same_as) : c.m_expected;
            EXPECT_EQ(hashOf(c.m_value), expected) << c.m_value;
            // A hash of -1 is valid for 2 ** 64 - 1, so the absence of a pending error is checked
            // apart from the number.
            EXPECT_FALSE(PyErr_Occurred()) << c.m_value;
            // Keeps an error of one row from being reported again for the rows after it.
            PyErr_Clear();
        }
        // Unlike the items of a tuple, the characters of a text count in their order.
        EXPECT_NE(hashOf("'ab'"), hashOf("'ba'"));
        // The same clock fields must hash apart when one value is naive and the other aware; the
        // two packed forms put the year at different bits.
        EXPECT_NE(hashOf("datetime.datetime(2024, 1, 1, 10)"), hashOf("datetime.datetime(2024, 1, 1, 10, tzinfo=tz(0))"));
    }

    // A value without a hash gives -1 with its Python error pending, also as an item of a tuple
    // (whose later items are not hashed); kinds and callables the store cannot keep raise.
    TEST_F(PyHashTest, UnhashableAndUnsupportedValuesRaise)
    {
        GIL_Lock gil;
        // The failing item comes last, before a callable, or inside a nested tuple, so the error
        // must also pass out through the inner tuple.
        for (const char *source : {"[1]", "(1, [2])", "(1, [2], top_level)", "((1, {}), 3)"}) {
            EXPECT_EQ(hashOf(source), -1) << source;
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError)) << source;
            PyErr_Clear();
        }
        // The variant that returns a Python object reports the same failure as null, with the
        // error still pending.
        EXPECT_EQ(getPyHashAsPyObject({}, eval("(5, {})").get()), nullptr);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
        PyErr_Clear();
        // From here on the refusals are C++ exceptions and not pending Python errors.
        expectError<InputException>([] { hashOf("frozenset()"); }, "Type unsupported by halvek: frozenset");
        expectError<InputException>([] { hashOf("(1, frozenset())"); }, "Type unsupported by halvek: frozenset");
        expectError<InputException>([] { hashOf("lambda: 1"); }, "Lambda functions are not allowed as CALLABLE members");
        // With 17 digits after the point and exponent -60 the scale would be 77, while the 6 bits
        // of the packed form end at 63.
        expectError<InputException>([] { hashOf("D('1.23456789012345678E-60')"); }, "Decimal out of range.");
        // Here -1 is the true hash, so it must arrive as a Python int and not be taken for a
        // failure.
        const shared_py_object as_int(getPyHashAsPyObject({}, eval("2 ** 64 - 1").get()));
        ASSERT_TRUE(as_int);
        EXPECT_EQ(PyLong_AsLongLong(as_int.get()), -1);
    }

    // Memo objects and memo types of real memo types, stored through the object model.
    class MemoHashTest : public object_model::test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            object_model::registerCollectableTypes();
        }

        // Stores an empty object of the class and returns its address, which outlives the local
        // core object. The reference taken here is the one that a test gives back with
        // decRef(false) before it drops the instance.
        template <typename CoreT> UniqueAddress store(const std::shared_ptr<object_model::Class> &cls)
        {
            CoreT pending(cls);
            FixtureLock lock(m_fixture);
            pending.postInit(lock);
            pending.incRef(false);
            return pending.getUniqueAddress();
        }

        // Loads from m_fixture by address and instance id together, so the target must have been
        // stored in that prefix.
        shared_py_object unload(UniqueAddress target)
        {
            return PyToolkit::unloadObject(m_fixture, target.getAddress(), object_model::getClassFactory(*m_fixture),
                                           nullptr, target.getInstanceId(), {});
        }

        // A Python object of the memo type whose core object is pending, as its constructor
        // makes it.
        template <typename MemoT> static shared_py_object pending(PyTypeObject *type, const std::shared_ptr<object_model::Class> &cls)
        {
            // makeNew builds the core object inside the Python object just allocated. The cast is
            // unchecked, so MemoT must fit the kind of type passed in. Nothing calls postInit,
            // which is why the object has no address yet.
            shared_py_object object(MemoObjectStub_new(type));
            reinterpret_cast<MemoT *>(object.get())->makeNew(cls);
            return object;
        }
    };

    // The hash is the unique address, so it exists only once an object is stored. Both kinds are
    // stored, loaded back and compared with the address that store returned; then one pending
    // object of each kind must raise its own message. Last, the mutable object is deleted while
    // the test still holds its Python object.
    TEST_F(MemoHashTest, AStoredObjectOfEitherKindHashesToItsUniqueAddressAPendingOneRaises)
    {
        const object_model::TypeObjectSharedPtr frozen_type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> frozen = classIn(m_fixture, frozen_type.get());
        const UniqueAddress mutable_target = store<object_model::Object<PyToolkit>>(m_class);
        const UniqueAddress immutable_target = store<object_model::ObjectImmutableImpl<PyToolkit>>(frozen);
        const shared_py_object stored = unload(mutable_target);
        const shared_py_object stored_immutable = unload(immutable_target);
        EXPECT_EQ(getPyHash(m_fixture, stored.get()), static_cast<std::int64_t>(mutable_target.getValue()));
        EXPECT_EQ(getPyHash(m_fixture, stored_immutable.get()), static_cast<std::int64_t>(immutable_target.getValue()));
        // an object's hash does not depend on the prefix it is hashed for
        EXPECT_EQ(getPyHash(open("other"), stored.get()), static_cast<std::int64_t>(mutable_target.getValue()));
        {
            const shared_py_object object = pending<MemoRecord>(m_type.get(), m_class);
            expectError<InputException>([&] { getPyHash(m_fixture, object.get()); }, "Memo object is not initialized");
            const shared_py_object immutable = pending<MemoImmutableRecord>(frozen_type.get(), frozen);
            expectError<InputException>([&] { getPyHash(m_fixture, immutable.get()); },
                                        "Memo immutable object is not initialized");
        }
        // a deleted object keeps the hash it had
        auto &core = PyToolkit::extractMutableObject(stored.get());
        {
            // The prefix is locked for the whole deletion: the reference from store goes first,
            // then the instance itself.
            FixtureLock lock(m_fixture);
            core.decRef(false);
            core.dropInstance(lock);
        }
        // Takes the entry of the deleted address out of the prefix's cache; the Python object
        // lives on through the reference held in stored.
        m_fixture->getLangCacheView().erase(mutable_target.getAddress());
        EXPECT_EQ(getPyHash(m_fixture, stored.get()), static_cast<std::int64_t>(mutable_target.getValue()));
    }

    // A lookup writes nothing: a memo type without a class in the prefix (alone or in a tuple)
    // is answered empty, in a read-only prefix too, where the insertion hash is refused; an
    // insertion makes the class, and the lookup then finds its address.
    TEST_F(MemoHashTest, ALookupOfAMemoTypeWithoutAClassIsEmptyAndCreatesNothing)
    {
        PyObject *type = reinterpret_cast<PyObject *>(m_type.get());
        // A memo type hashes to the plain address of its class, whereas an instance hashes to its
        // unique address.
        const auto class_address = static_cast<std::int64_t>(m_class->getAddress().m_value);
        EXPECT_EQ(getPyHash(m_fixture, type), class_address);
        const auto found = getPyHashIfExists(m_fixture, type);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->first, class_address);
        // The second part of the answer is the key object, which for a memo type is the type
        // itself.
        EXPECT_EQ(found->second.get(), type);

        const shared_py_object seven(PyLong_FromLong(7));
        const shared_py_object tuple(PyTuple_Pack(2, seven.get(), type));
        // Declared outside the block because the hash is needed again after the prefix has been
        // closed and reopened.
        std::int64_t inserted = 0;
        {
            const swine_ptr<Fixture> fresh = open("fresh");
            EXPECT_FALSE(getPyHashIfExists(fresh, type));
            EXPECT_FALSE(getPyHashIfExists(fresh, tuple.get()));
            // Shows that the two lookups above left no class behind; it has to come before the
            // insertion hash, which makes one.
            EXPECT_FALSE(object_model::getClassFactory(*fresh).tryGetExistingType(m_type.get()));
            inserted = getPyHash(fresh, tuple.get());
            const auto made = object_model::getClassFactory(*fresh).tryGetExistingType(m_type.get());
            ASSERT_TRUE(made);
            // The tuple's hash is the XOR of its items: 7 for the int and the new class address
            // for the type.
            EXPECT_EQ(inserted, 7 ^ static_cast<std::int64_t>(made->getAddress().m_value));
            const auto looked_up = getPyHashIfExists(fresh, tuple.get());
            ASSERT_TRUE(looked_up);
            EXPECT_EQ(looked_up->first, inserted);
            // Without the commit the class would not be there when the prefix is opened again for
            // reading.
            EXPECT_TRUE(fresh->commit());
        }
        const object_model::TypeObjectSharedPtr other = makeType("Other");
        PyObject *other_type = reinterpret_cast<PyObject *>(other.get());
        // The block above has released its handle, so the prefix can be closed and opened in the
        // other mode.
        m_workspace->close(PrefixName("fresh"));
        const swine_ptr<Fixture> read_only = m_workspace->open("fresh", AccessType::READ_ONLY);
        EXPECT_FALSE(getPyHashIfExists(read_only, other_type));
        expectError<InputException>([&] { getPyHash(read_only, other_type); }, "Cannot modify read-only prefix: fresh");
        // XOR with 7 again cancels the int of the tuple and leaves the class address, as (7 ^ a) ^
        // 7 is a.
        EXPECT_EQ(getPyHashIfExists(read_only, type)->first, inserted ^ 7);
    }

    // Enum values and reprs of test objects that the hooks answer for, of types registered as
    // those kinds.
    class EnumHashTest : public object_model::test::InitializerTest
    {
    protected:
        using TypeId = bindings::TypeId;

        void SetUp() override
        {
            InitializerTest::SetUp();
            ObjectHooks hooks;
            // The hooks capture nothing and know no test instance, so they reach the test values
            // through static maps.
            hooks.m_enum_value = [](PyObject *o) -> const object_model::EnumValue * { return find(values(), o); };
            hooks.m_enum_value_repr = [](PyObject *o) -> const object_model::EnumValueRepr * { return find(reprs(), o); };
            // The hooks are shared by the process, so the earlier ones are kept for TearDown to
            // put back.
            m_saved_hooks = PyToolkit::setObjectHooks(hooks);
            // The order matters: make takes its kind as an index into m_types, 0 for values and 1
            // for reprs.
            for (const auto &[name, id] : {std::pair{"TestEnumValue", TypeId::HVK_ENUM_VALUE},
                                           std::pair{"TestEnumValueRepr", TypeId::HVK_ENUM_VALUE_REPR}}) {
                m_types.push_back(hvk::test::makeMemoType(name, "enumtests", ""));
                PyToolkit::getTypeManager().addStaticType(m_types.back().get(), id);
            }
        }

        // Undoes SetUp before the test types are released: the maps are emptied, the saved hooks
        // return, and the two type ids are given back to the module's own types. Only then may
        // m_types go, as the type manager was handed raw pointers to them.
        void TearDown() override
        {
            values().clear();
            reprs().clear();
            PyToolkit::setObjectHooks(m_saved_hooks);
            PyToolkit::getTypeManager().addStaticType(&PyEnumValueType, TypeId::HVK_ENUM_VALUE);
            PyToolkit::getTypeManager().addStaticType(&PyEnumValueReprType, TypeId::HVK_ENUM_VALUE_REPR);
            m_types.clear();
            InitializerTest::TearDown();
        }

        // The keys are bare pointers that own nothing, so an entry means something only while its
        // Python object is alive.
        template <typename T> using Objects = std::map<PyObject *, T>;
        static Objects<object_model::EnumValue> &values()
        {
            static Objects<object_model::EnumValue> objects;
            return objects;
        }
        static Objects<object_model::EnumValueRepr> &reprs()
        {
            static Objects<object_model::EnumValueRepr> objects;
            return objects;
        }
        template <typename T> static const T *find(const Objects<T> &objects, PyObject *object)
        {
            // An unknown object gives null. The pointer to a found value stays good while others
            // are added, since a map does not move its elements.
            const auto found = objects.find(object);
            return found == objects.end() ? nullptr : &found->second;
        }

        // A new object of the kind's test type that the hooks answer with the core value.
        template <typename T> shared_py_object make(std::size_t kind, Objects<T> &objects, T value)
        {
            shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(m_types[kind].get())));
            // Assigns over an existing entry, because a new object can get the address of one that
            // was already freed.
            objects.insert_or_assign(object.get(), std::move(value));
            return object;
        }

        static object_model::EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getResourceManager().select<object_model::EnumFactory>();
        }

        ObjectHooks m_saved_hooks;
        std::vector<object_model::TypeObjectSharedPtr> m_types;
    };

    // A value, its repr and the str of its name hash alike; a lookup of a repr finds the value of
    // the prefix's own enum, and answers empty (creating nothing) where the prefix lacks the
    // enum or the name.
    TEST_F(EnumHashTest, AValueAndItsReprHashAsTheNameALookupResolvesTheReprInThePrefix)
    {
        const object_model::EnumFullDef colors("Color", "paint", {"RED", "GREEN"});
        // Describes the enum without any prefix, so the reprs made from it can be looked up in
        // prefixes that lack the enum.
        const auto type_def = std::make_shared<object_model::EnumTypeDef>(colors, std::nullopt);
        std::shared_ptr<object_model::Enum> stored;
        {
            // The lock covers only the creation of the enum; the hashes and lookups below run
            // without it.
            FixtureLock lock(m_fixture);
            stored = factoryOf(m_fixture).tryGetOrCreateEnum(colors);
        }
        ASSERT_TRUE(stored);
        const shared_py_object value = make(0, values(), stored->get("RED"));
        const shared_py_object repr = make(1, reprs(), object_model::EnumValueRepr(type_def, "RED"));
        const shared_py_object text(PyUnicode_FromString("RED"));
        // The text is hashed with no prefix, which makes it a reference value that does not depend
        // on the stored enum.
        const std::int64_t red = getPyHash({}, text.get());
        EXPECT_EQ(getPyHash(m_fixture, value.get()), red);
        EXPECT_EQ(getPyHash(m_fixture, repr.get()), red);

        const auto resolved = getPyHashIfExists(m_fixture, repr.get());
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->first, red);
        const shared_py_object own(stored->getLangValue(std::string_view("RED")));
        // Identity is compared and not equality: the lookup must hand back the very object that
        // the prefix's enum gives for RED.
        EXPECT_EQ(resolved->second.get(), own.get());
        const auto itself = getPyHashIfExists(m_fixture, value.get());
        ASSERT_TRUE(itself);
        EXPECT_EQ(itself->second.get(), value.get());

        // The enum exists in this prefix but has no BLUE, so the name is what fails here; in the
        // other prefix below it is the enum.
        const shared_py_object missing = make(1, reprs(), object_model::EnumValueRepr(type_def, "BLUE"));
        EXPECT_FALSE(getPyHashIfExists(m_fixture, missing.get()));
        const swine_ptr<Fixture> other = open("other");
        EXPECT_FALSE(getPyHashIfExists(other, repr.get()));
        // A lookup that created the enum on its way would be found out here.
        EXPECT_FALSE(factoryOf(other).tryGetExistingEnum(colors));
    }

}
