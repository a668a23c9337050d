/*
 * Checks how the type manager maps Python values and types to TypeIds and back, how it registers
 * memo types, enums and shadow types, and how it turns plain values into C++ ones. Sample values
 * come from Python expressions that eval runs in one namespace shared by the tests; makeClass and
 * plainDecoration supply what a registration needs. Lookups of plain values read the process-wide
 * manager through a const reference, while tests that call addMemoType or addEnum do so on a local
 * manager, so the registrations go away with it. Tests that touch Python objects take the global
 * lock before they make the first one.
 */
#include "bindings/python/EmbeddedPython.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/enum/EnumDef.hpp>

#include "bindings/python/FrameSupport.hpp"
#include "object_model/MemoTypeSupport.hpp"
#include "testing/ExpectError.hpp"

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // The value of a Python expression, evaluated in a namespace with datetime, decimal and
        // enum imported. Requires: the global lock.
        shared_py_object eval(const char *expression)
        {
            // Built on the first call and kept for the whole process, so classes such as Plain and
            // Colour are the same objects in every test that names them.
            static PyObject *const globals = [] {
                PyObject *dict = PyDict_New();
                PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
                // Py_file_input is needed because imports, classes and functions are statements.
                // The same dict serves as globals and locals, so the names defined here are
                // visible to the expressions evaluated later.
                PyRun_String("import datetime, decimal, enum, sys\n"
                             "class Colour(enum.IntEnum):\n"
                             "    RED = 1\n"
                             "class Text(str):\n"
                             "    pass\n"
                             "class Plain:\n"
                             "    pass\n"
                             "def function():\n"
                             "    pass\n",
                             Py_file_input, dict, dict);
                return dict;
            }();
            // Py_eval_input accepts a single expression only and gives back its value as a new
            // reference, which the holder takes over. A statement here would be a syntax error.
            shared_py_object value(PyRun_String(expression, Py_eval_input, globals, globals));
            // The streamed operands are evaluated only when the check fails, so takePyError runs
            // only after a failed evaluation. The test then goes on with an empty holder, so a
            // caller passes null to whatever it checks next.
            EXPECT_TRUE(value) << expression << ": " << test::takePyError().m_text;
            return value;
        }

        // A heap type made by a class statement. Requires: the global lock.
        shared_py_object makeClass(const char *name)
        {
            // The module is set explicitly because the manager's name keys contain it:
            // makeClass("Point") is later found as "cls:Point.pkg:shapes". The name is pasted
            // between single quotes as it is, so it must not contain a quote or a backslash.
            return eval((std::string("type('") + name + "', (), {'__module__': 'shapes'})").c_str());
        }

        // The decoration of a type wrapped with no keywords, in no module.
        MemoTypeDecoration plainDecoration()
        {
            // The added count gives the decoration a reference to None of its own to hold.
            Py_INCREF(Py_None);
            return MemoTypeDecoration(Py_None, PrefixName(nullptr), nullptr, nullptr, {}, {}, nullptr, {});
        }
    }

    // Each test that registers types has a manager of its own; the process-wide one is left as
    // start-up made it.
    using PyTypeManagerTest = test::EmbeddedPythonTest;

    // Runs one expression per row and compares the id of the resulting value. Some ids depend on
    // more than the Python type: a datetime or a time gets a different id once it has a tzinfo.
    // Others are finer than inheritance: True is BOOLEAN although bool derives from int, and a
    // datetime is not taken for a date. Functions, ordinary classes and modules share FUNCTION.
    TEST_F(PyTypeManagerTest, PlainValuesHaveTheirTypeIds)
    {
        // Declared first so that it is destroyed last: the holders below release their references
        // while the lock is still held. Moving it down would drop references without the lock.
        GIL_Lock gil;
        const PyTypeManager &manager = PyToolkit::getTypeManager();
        const struct
        {
            const char *expression;
            TypeId id;
        } cases[] = {
            {"None", TypeId::NONE},
            {"1", TypeId::INTEGER},
            {"1.5", TypeId::FLOAT},
            {"'s'", TypeId::STRING},
            {"[]", TypeId::LIST},
            {"{}", TypeId::DICT},
            {"set()", TypeId::SET},
            {"datetime.datetime(2024, 5, 1, 12)", TypeId::DATETIME},
            {"datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone.utc)", TypeId::DATETIME_TZ},
            {"datetime.date(2024, 5, 1)", TypeId::DATE},
            {"datetime.time(12, 30)", TypeId::TIME},
            {"datetime.time(12, 30, tzinfo=datetime.timezone.utc)", TypeId::TIME_TZ},
            {"()", TypeId::TUPLE},
            {"b''", TypeId::BYTES},
            {"True", TypeId::BOOLEAN},
            {"decimal.Decimal('1.5')", TypeId::DECIMAL},
            {"function", TypeId::FUNCTION},
            {"Plain", TypeId::FUNCTION},
            {"sys", TypeId::FUNCTION},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.expression);
            const shared_py_object value = eval(c.expression);
            EXPECT_EQ(manager.getTypeId(value.get()), c.id);
        }
        // The cast selects the overload for values, where null has an id of its own. The overload
        // for types throws on null instead.
        EXPECT_EQ(manager.getTypeId(static_cast<PyObject *>(nullptr)), TypeId::NULL_OBJECT);
        // Given as a type, ListObjectType yields the id that its instances have, with no instance
        // needed.
        EXPECT_EQ(manager.getTypeId(&ListObjectType), TypeId::HVK_LIST);
    }

    // The lookup goes by exact type, not by inheritance. Colour.RED is an int and Text('a') is a
    // str to Python, yet both are refused instead of passing as INTEGER or STRING, which would
    // lose their class. The other rows are built-in types that have no id.
    TEST_F(PyTypeManagerTest, SubclassesAndOtherTypesAreUnsupported)
    {
        GIL_Lock gil;
        const PyTypeManager &manager = PyToolkit::getTypeManager();
        for (const auto &[expression, name] : {std::pair{"Colour.RED", "Colour"}, std::pair{"Text('a')", "Text"},
                                               std::pair{"bytearray()", "bytearray"},
                                               std::pair{"frozenset()", "frozenset"}, std::pair{"1j", "complex"}}) {
            SCOPED_TRACE(expression);
            const shared_py_object value = eval(expression);
            testing::expectError<InputException>([&] { manager.getTypeId(value.get()); },
                                                 std::string("Type unsupported by halvek: ") + name);
            // The try form reports the same failure in the first member of its pair and does not
            // throw.
            EXPECT_FALSE(manager.tryGetTypeId(value.get()).first);
        }
        testing::expectError<InputException>([&] { manager.getTypeId(static_cast<PyTypeObject *>(nullptr)); },
                                             "Type unsupported by halvek: null");
    }

    // The reverse direction, from an id to a type object. The get form throws for an id it can't
    // resolve, while the try form answers None, not null, so its result is an object in both
    // cases.
    TEST_F(PyTypeManagerTest, TypeIdsResolveToTheirTypes)
    {
        GIL_Lock gil;
        const PyTypeManager &manager = PyToolkit::getTypeManager();
        // Not a round trip: functions and classes have the id FUNCTION too, but the id resolves to
        // the module type alone. The call returns a new reference, which the temporary holder
        // releases.
        EXPECT_EQ(shared_py_object(manager.getTypeObject(TypeId::FUNCTION)).get(),
                  reinterpret_cast<PyObject *>(&PyModule_Type));
        EXPECT_EQ(shared_py_object(manager.getTypeObject(TypeId::HVK_TAG)).get(),
                  reinterpret_cast<PyObject *>(&PyTagType));
        EXPECT_EQ(shared_py_object(manager.tryGetTypeObject(TypeId::BYTEARRAY)).get(), Py_None);
        for (const unsigned id : {16u, 50u, 122u, 0xFFFFu}) {
            SCOPED_TRACE(id);
            testing::expectError<InputException>([&] { manager.getTypeObject(static_cast<TypeId>(id)); },
                                                 "Type with id: " + std::to_string(id) + " could not be resolved");
            EXPECT_EQ(shared_py_object(manager.tryGetTypeObject(static_cast<TypeId>(id))).get(), Py_None);
        }
        // The codes 0, 1 and 2 stand for None, False and True; 3 is the first one refused.
        EXPECT_EQ(shared_py_object(manager.getLangConstant(0)).get(), Py_None);
        EXPECT_EQ(shared_py_object(manager.getLangConstant(1)).get(), Py_False);
        EXPECT_EQ(shared_py_object(manager.getLangConstant(2)).get(), Py_True);
        testing::expectError<InputException>([&] { manager.getLangConstant(3); }, "Invalid value code: 3");
        EXPECT_EQ(manager.getLangTypeName(&PyFloat_Type), "float");
    }

    // Walks through every id slot, not just the listed ones, so an id that wrongly joins or leaves
    // either group fails too. Whoever changes the membership of a group has to change the set here
    // as well.
    TEST_F(PyTypeManagerTest, SimpleAndModuleTypeIdSets)
    {
        GIL_Lock gil;
        const PyTypeManager &manager = PyToolkit::getTypeManager();
        const std::set<unsigned> simple = {0, 1, 2, 3, 7, 8, 9, 10, 11, 17, 18, 19};
        const std::set<unsigned> module = {13, 14, 101, 102, 103, 104, 107, 108, 109, 110,
                                           111, 112, 113, 114, 115, 116, 117, 120, 121};
        for (unsigned id = 0; id < bindings::TYPE_ID_SLOTS; ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(manager.isSimplePyTypeId(static_cast<TypeId>(id)), simple.count(id) == 1);
            EXPECT_EQ(manager.ishalvekTypeId(static_cast<TypeId>(id)), module.count(id) == 1);
        }
        EXPECT_FALSE(manager.isSimplePyTypeId(TypeId::NULL_OBJECT));
        EXPECT_TRUE(manager.isSimplePyType(eval("1.5").get()));
        // A complex number has no TypeId at all, so the question about its type throws instead of
        // answering false.
        EXPECT_THROW(manager.ishalvekType(eval("1j").get()), InputException);
    }

    // Follows a manager from empty to one with a memo base and then two competing types. Without a
    // base, the get form throws and the try form returns null. Each type is found under the id
    // given at registration as well as under a key made from its class name and module.
    TEST_F(PyTypeManagerTest, MemoBaseAndNameVariants)
    {
        GIL_Lock gil;
        PyTypeManager manager;
        testing::expectError<InternalException>([&] { manager.getMemoBaseType(); }, "MemoBase type not found");
        EXPECT_EQ(manager.tryGetMemoBaseType(), nullptr);

        const shared_py_object base = makeClass("MemoBase");
        auto *base_type = reinterpret_cast<PyTypeObject *>(base.get());
        manager.addMemoType(base_type, PyTypeManager::MEMO_BASE_TYPE_ID, plainDecoration());
        EXPECT_TRUE(manager.isMemoBase(base_type));
        EXPECT_EQ(shared_py_object(manager.getMemoBaseType()).get(), base.get());
        EXPECT_EQ(shared_py_object(manager.getTypeObject(TypeId::MEMO_OBJECT)).get(), base.get());
        EXPECT_TRUE(manager.ishalvekTypeId(TypeId::MEMO_OBJECT));
        // The registration passed only MEMO_BASE_TYPE_ID; this key comes from the class itself,
        // whose name is MemoBase and whose module is shapes.
        EXPECT_EQ(manager.findType("cls:MemoBase.pkg:shapes"), base_type);

        // a later type under the same id and the same class name replaces the first
        const shared_py_object first = makeClass("Point");
        const shared_py_object second = makeClass("Point");
        // Taken before the first registration, so the difference checked below is just what the
        // manager still holds. Both keys lead to the second type by then, and one reference to the
        // first one remains.
        const Py_ssize_t first_refs = Py_REFCNT(first.get());
        manager.addMemoType(reinterpret_cast<PyTypeObject *>(first.get()), "shapes/Point", plainDecoration());
        manager.addMemoType(reinterpret_cast<PyTypeObject *>(second.get()), "shapes/Point", plainDecoration());
        EXPECT_EQ(manager.findType("shapes/Point"), reinterpret_cast<PyTypeObject *>(second.get()));
        EXPECT_EQ(manager.findType("cls:Point.pkg:shapes"), reinterpret_cast<PyTypeObject *>(second.get()));
        EXPECT_EQ(Py_REFCNT(first.get()), first_refs + 1) << "the replaced type is held with its decoration";
        EXPECT_EQ(manager.findType("shapes/Circle"), nullptr);
        EXPECT_FALSE(manager.isMemoBase(reinterpret_cast<PyTypeObject *>(second.get())));
    }

    // A memo type object is MEMO_TYPE, an instance of a mutable one MEMO_OBJECT and of an
    // immutable one MEMO_IMMUTABLE_OBJECT; a memo type registered under the memo base id is
    // what MEMO_OBJECT resolves to.
    TEST_F(PyTypeManagerTest, MemoTypesAndTheirInstances)
    {
        GIL_Lock gil;
        const object_model::TypeObjectSharedPtr memo_type = test::makeMemoType("Spot", "shapes", "{}");
        // The flags value 4 is what makes this type immutable, as the ids expected in the table
        // below show.
        const object_model::TypeObjectSharedPtr frozen_type = test::makeMemoType("Ice", "shapes", "{'flags': 4}");
        ASSERT_TRUE(memo_type && frozen_type);
        const PyTypeManager &global = PyToolkit::getTypeManager();
        const struct
        {
            PyTypeObject *m_type;
            TypeId m_instances;
        } cases[] = {{memo_type.get(), TypeId::MEMO_OBJECT}, {frozen_type.get(), TypeId::MEMO_IMMUTABLE_OBJECT}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.m_type->tp_name);
            // The two overloads answer different questions about the same pointer. Cast to
            // PyObject, the type is looked up as a value and is MEMO_TYPE; passed as a
            // PyTypeObject, it yields the id of its instances.
            EXPECT_EQ(global.getTypeId(reinterpret_cast<PyObject *>(c.m_type)), TypeId::MEMO_TYPE);
            EXPECT_EQ(global.getTypeId(c.m_type), c.m_instances);
            // The instance has no stored object behind it. Its id follows from its type alone, so
            // no workspace is needed.
            const shared_py_object instance(MemoObjectStub_new(c.m_type));
            EXPECT_EQ(global.getTypeId(instance.get()), c.m_instances);
        }
        const shared_py_object plain_class = makeClass("Plain");
        EXPECT_EQ(global.getTypeId(plain_class.get()), TypeId::FUNCTION);

        PyTypeManager manager;
        manager.addMemoType(memo_type.get(), PyTypeManager::MEMO_BASE_TYPE_ID, plainDecoration());
        EXPECT_EQ(shared_py_object(manager.getTypeObject(TypeId::MEMO_OBJECT)).get(),
                  reinterpret_cast<PyObject *>(memo_type.get()));
        EXPECT_EQ(shared_py_object(manager.getMemoBaseType()).get(), reinterpret_cast<PyObject *>(memo_type.get()));
        EXPECT_EQ(manager.getTypeId(memo_type.get()), TypeId::MEMO_OBJECT);
    }

    // An Enum is found under each of its key variants and by a definition's; a second one of
    // the same name and module is refused with the first key they share and registers under no
    // key; close makes the enums forget their prefix and keeps them.
    TEST_F(PyTypeManagerTest, EnumsByKeyVariant)
    {
        GIL_Lock gil;
        // A static type has to be made ready before it can be called, and makeEnum calls it.
        // Readying it again is harmless if another test has done so.
        ASSERT_EQ(PyType_Ready(&PyEnumType), 0);
        const auto makeEnum = [](const char *type_id, std::vector<std::string> values) {
            // Calling the type gives an empty record; makeNew below then fills it in place with
            // the definition.
            shared_py_object made(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyEnumType)));
            EXPECT_TRUE(PyEnum_Check(made.get()));
            reinterpret_cast<PyEnumRecord *>(made.get())
                ->makeNew(std::make_shared<object_model::EnumTypeDef>(
                              object_model::EnumFullDef("Colour", "shapes", std::move(values), type_id)));
            return made;
        };
        PyTypeManager manager;
        const shared_py_object colour = makeEnum("shapes/Colour", {"RED", "GREEN"});
        // Counted before addEnum so that the later check sees only the manager's references: one
        // for each of the three keys.
        const Py_ssize_t refs = Py_REFCNT(colour.get());
        manager.addEnum(colour.get());
        // Computed by the toolkit's own function, as the third key ends in the hash of the values,
        // written in decimal.
        const std::uint32_t hash = object_model::getHashOf({"RED", "GREEN"});
        for (const std::string &key :
             {std::string("shapes/Colour"), std::string("enum:Colour.pkg:shapes"), "enum:Colour#:" + std::to_string(hash)}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(shared_py_object(manager.tryFindEnum(key)).get(), colour.get());
        }
        EXPECT_EQ(Py_REFCNT(colour.get()), refs + 3);
        // Name and module are enough here, as they match the key "enum:Colour.pkg:shapes". The
        // definition after it differs in both and finds nothing.
        EXPECT_EQ(shared_py_object(manager.tryFindEnum(object_model::EnumDef("Colour", "shapes", 1))).get(),
                  colour.get());
        EXPECT_EQ(manager.tryFindEnum(object_model::EnumDef("Color", "other", 1)), nullptr);

        // The type id and the values differ from those of the first enum, so the name with its
        // module is the key that collides.
        const shared_py_object other = makeEnum("shapes/Other", {"BLUE"});
        testing::expectError<InputException>([&] { manager.addEnum(other.get()); },
                                             "Enum with name 'enum:Colour.pkg:shapes' already exists");
        // The type id key was free, yet it must not have been taken: a refused enum leaves no
        // partial registration behind.
        EXPECT_EQ(manager.tryFindEnum("shapes/Other"), nullptr);

        manager.close();
        EXPECT_FALSE(reinterpret_cast<PyEnumRecord *>(colour.get())->ext().getResolvedUUID());
        EXPECT_EQ(shared_py_object(manager.tryFindEnum("shapes/Colour")).get(), colour.get());
    }

    namespace
    {
        // Counts the calls of makeShadow, which tells a remembered shadow from a newly made one.
        // It outlives a single test, so a test sets it to zero before counting.
        int shadows_made = 0;

        // A shadow type stand-in: a new reference to a fresh class.
        PyTypeObject *makeShadow(PyTypeObject *)
        {
            ++shadows_made;
            // The reference leaves the holder and passes to the caller; without release the new
            // class would lose it on return.
            return reinterpret_cast<PyTypeObject *>(makeClass("Shadow").release());
        }

        PyTypeObject *failToMakeShadow(PyTypeObject *) { return nullptr; }
    }

    // close() forgets the shadow types of the closing workspace and keeps the memo types.
    TEST_F(PyTypeManagerTest, CloseForgetsTheShadowTypesOnly)
    {
        GIL_Lock gil;
        PyTypeManager manager;
        const shared_py_object memo = makeClass("Point");
        auto *memo_type = reinterpret_cast<PyTypeObject *>(memo.get());
        manager.addMemoType(memo_type, "shapes/Point", plainDecoration());
        // A factory that fails leaves nothing remembered: the next request for the same memo type
        // calls its own factory and gets a shadow.
        EXPECT_EQ(manager.getEmbeddedMemoType(memo_type, failToMakeShadow), nullptr);
        shadows_made = 0;
        PyTypeObject *shadow = manager.getEmbeddedMemoType(memo_type, makeShadow);
        ASSERT_NE(shadow, nullptr);
        EXPECT_EQ(manager.getEmbeddedMemoType(memo_type, makeShadow), shadow);
        EXPECT_EQ(shadows_made, 1);
        manager.close();
        // Compared with null and not with the earlier pointer, since a new class may be placed at
        // the address of a freed one. The counter going from 1 to 2 is the proof that a new shadow
        // was made.
        EXPECT_NE(manager.getEmbeddedMemoType(memo_type, makeShadow), nullptr);
        EXPECT_EQ(shadows_made, 2);
        EXPECT_EQ(manager.findType("shapes/Point"), memo_type);
    }

    // A pooled string is a copy that belongs to the pool. The source is first overwritten with 64
    // characters and then destroyed, so a pointer into it would no longer read "halvek.Point".
    TEST_F(PyTypeManagerTest, PooledStringsOutliveTheirSource)
    {
        const char *first;
        {
            std::string text = "halvek.Point";
            first = PyTypeManager::getPooledString(text);
            text.assign(64, 'x');
        }
        const char *second = PyTypeManager::getPooledString("halvek.Point");
        EXPECT_STREQ(first, "halvek.Point");
        // Equal texts are not merged: each of the two calls returned its own copy. Pooled strings
        // must therefore be compared by content, not by pointer.
        EXPECT_NE(first, second);
        // Null passes through as null.
        EXPECT_EQ(PyTypeManager::getPooledString(static_cast<const char *>(nullptr)), nullptr);
    }

    // Covers the limits of each integer range from both sides: -2**63 and 2**64 - 1 convert, while
    // 2**63, -1 and 2**64 are refused. A bool is accepted as a signed integer but refused as an
    // unsigned one.
    TEST_F(PyTypeManagerTest, PlainValuesConvert)
    {
        GIL_Lock gil;
        const PyTypeManager &manager = PyToolkit::getTypeManager();
        EXPECT_EQ(manager.extractInt64(eval("-2**63").get()), INT64_MIN);
        EXPECT_EQ(manager.extractInt64(eval("True").get()), 1);
        EXPECT_EQ(manager.extractUInt64(eval("2**64 - 1").get()), UINT64_MAX);
        // dates, times and decimals give their stored forms
        EXPECT_EQ(manager.extractUInt64(eval("datetime.date(2024, 2, 29)").get()), 1036381u);
        // 1.25 is stored as the digits 125 with the count of decimal places, 2, from bit 57 up.
        EXPECT_EQ(manager.extractUInt64(eval("decimal.Decimal('1.25')").get()), (std::uint64_t(2) << 57) | 125);
        // Hour, minute and second start at bits 32, 26 and 20, and the microseconds lie below.
        // Twenty bits are enough for them, as 999999 is less than 2**20 = 1048576.
        EXPECT_EQ(manager.extractUInt64(eval("datetime.time(1, 2, 3, 4, tzinfo=None)").get()),
                  (std::uint64_t(1) << 32) | (2 << 26) | (3 << 20) | 4);
        EXPECT_STREQ(manager.extractString(eval("'zaż'").get()), "zaż");
        const auto [bytes, size] = manager.extractBytes(eval("b'a\\0b'").get());
        EXPECT_EQ(std::string(bytes, size), std::string("a\0b", 3));

        // Each row pairs a value with the operation that must refuse it and the exact text. The
        // doubled backslash lets Python, not C++, read the escape, which gives a lone surrogate
        // that has no UTF-8 form. The decimal 1E-64 fails for its 64 decimal places, not for its
        // digits.
        const struct
        {
            const char *expression;
            std::function<void(PyObject *)> extract;
            const char *text;
        } failures[] = {
            {"'x'", [&](PyObject *o) { manager.extractInt64(o); }, "Expected an integer object, got str"},
            {"2**63", [&](PyObject *o) { manager.extractInt64(o); }, "Integer out of range for Int64"},
            {"True", [&](PyObject *o) { manager.extractUInt64(o); }, "Unable to convert object of type bool to UInt64"},
            {"-1", [&](PyObject *o) { manager.extractUInt64(o); }, "Integer out of range for UInt64"},
            {"2**64", [&](PyObject *o) { manager.extractUInt64(o); }, "Integer out of range for UInt64"},
            {"decimal.Decimal('NaN')", [&](PyObject *o) { manager.extractUInt64(o); },
             "Unable to convert object of type decimal.Decimal to UInt64"},
            {"decimal.Decimal('1E-64')", [&](PyObject *o) { manager.extractUInt64(o); }, "Decimal out of range."},
            {"datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))",
             [&](PyObject *o) { manager.extractUInt64(o); }, "Unsupported UTC offset: 5:30:00"},
            {"'\\ud800'", [&](PyObject *o) { manager.extractString(o); }, "Unable to encode Python string as UTF-8"},
            {"b'x'", [&](PyObject *o) { manager.extractString(o); }, "Expected a string object, got bytes"},
            {"'x'", [&](PyObject *o) { manager.extractBytes(o); }, "Expected a bytes object, got str"},
        };
        for (const auto &c : failures) {
            SCOPED_TRACE(c.expression);
            const shared_py_object value = eval(c.expression);
            testing::expectError<InputException>([&] { c.extract(value.get()); }, c.text);
            // Some of these failures start as Python errors, such as the one for the surrogate.
            // The exception has to replace the error, because one left pending would show up in a
            // later, unrelated Python call.
            EXPECT_EQ(PyErr_Occurred(), nullptr) << "a Python error was left pending";
        }
    }

}
