/*
 * Checks the two Python enum objects, the value and its representation, from the toolkit call that
 * makes them to the hook that reads them back. Objects made by the toolkit carry their C++
 * content, are told apart by the type checks and are refused by the other kind's hook. Objects
 * made by calling the Python type carry none, and the tests fix how hashing, printing and
 * comparison treat that empty state.
 */
#include "bindings/python/EmbeddedPython.hpp"

#include <memory>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::python
{

    using object_model::EnumFullDef;
    using object_model::EnumTypeDef;
    using object_model::EnumValue;
    using object_model::EnumValue_UID;
    using testing::expectError;

    namespace
    {
        using PyEnumValueTest = test::EmbeddedPythonTest;

        std::string strOf(PyObject *object)
        {
            const shared_py_object text(PyObject_Str(object));
            Py_ssize_t size = 0;
            // The size is asked for because the text may contain a zero byte, where a plain C
            // string would end.
            const char *data = PyUnicode_AsUTF8AndSize(text.get(), &size);
            return std::string(data, static_cast<std::size_t>(size));
        }
    }

    // The toolkit's values and representations are the module's objects, which the hooks read
    // back; names keep every byte, a zero byte too, and both kinds hash by the name alone.
    TEST_F(PyEnumValueTest, ValuesAndRepresentationsHoldWhatTheyWereMadeOf)
    {
        GIL_Lock gil;
        // The explicit length 3 keeps the bytes after the zero; without it the name would be just
        // "A".
        const std::string name("A\0B", 3);
        const EnumValue value({}, EnumValue_UID(5, 9), name);
        const shared_py_object made = PyToolkit::makeEnumValue(value);
        EXPECT_TRUE(PyEnumValue_Check(made.get()) && !PyEnumValueRepr_Check(made.get()));
        EXPECT_EQ(PyToolkit::extractEnumValue(made.get()).getUID(), value.getUID());
        EXPECT_EQ(strOf(made.get()), name);

        const auto type_def = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "", {name}));
        const shared_py_object repr = PyToolkit::makeEnumValueRepr(type_def, name);
        EXPECT_TRUE(PyEnumValueRepr_Check(repr.get()));
        // The representation must refer to the very definition it was given, not to an equal copy.
        EXPECT_EQ(PyToolkit::extractEnumValueRepr(repr.get()).getEnumTypeDef(), type_def);
        EXPECT_EQ(strOf(repr.get()), name);
        const auto expected = static_cast<Py_hash_t>(murmurhash64A(name.data(), name.size(), 0));
        // Python reserves the hash -1 for reporting an error, so a name whose murmur hash is -1
        // must come out as -2.
        EXPECT_EQ(PyObject_Hash(repr.get()), expected == -1 ? -2 : expected);
        EXPECT_EQ(PyObject_Hash(made.get()), PyObject_Hash(repr.get()));

        expectError<InputException>([&] { PyToolkit::extractEnumValue(repr.get()); }, "Expected an EnumValue object");
        expectError<InputException>([&] { PyToolkit::extractEnumValueRepr(made.get()); },
                                    "Expected an EnumValueRepr object");
        EXPECT_FALSE(PyErr_Occurred());
    }

    // An instance made by calling the type holds nothing: the hooks do not read it, it hashes as
    // 0, prints its empty name and compares with nothing.
    TEST_F(PyEnumValueTest, AnInstanceOfTheBareTypeHoldsNothing)
    {
        GIL_Lock gil;
        for (PyTypeObject *type : {&PyEnumValueType, &PyEnumValueReprType}) {
            // A static type must be readied before it is called; readying it again does no harm.
            ASSERT_EQ(PyType_Ready(type), 0);
            const shared_py_object bare(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
            ASSERT_TRUE(bare);
            EXPECT_EQ(enumValueOf(bare.get()), nullptr);
            EXPECT_EQ(enumValueReprOf(bare.get()), nullptr);
            EXPECT_EQ(PyObject_Hash(bare.get()), 0);
            EXPECT_EQ(strOf(bare.get()), "");
            // PyObject_RichCompareBool answers for one and the same object by identity, without
            // asking the type's comparison. The next check therefore uses two distinct instances,
            // which do reach it.
            EXPECT_EQ(PyObject_RichCompareBool(bare.get(), bare.get(), Py_NE), 0) << "identity decides";
            const shared_py_object other(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
            EXPECT_EQ(PyObject_RichCompareBool(bare.get(), other.get(), Py_EQ), 0);
        }
        EXPECT_FALSE(PyErr_Occurred());
    }

}
