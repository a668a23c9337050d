/*
 * Checks how the Python toolkit turns enum values and their reprs into tuples, and how it finds a
 * registered enum type again from a bare definition. Each expected tuple is written as a Python
 * expression, evaluated in __main__ and compared with the object made. The lookup test fills a
 * registry that belongs to the toolkit and not to one test, so the fixture empties it after each
 * test. The made tuples are raw references that the test releases by hand.
 */
#include "bindings/python/EmbeddedPython.hpp"

#include <memory>
#include <string>

#include <bindings/python/PyEnumToolkit.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::python
{

    using object_model::EnumDef;
    using object_model::EnumFullDef;
    using object_model::EnumTypeDef;
    using testing::expectError;

    namespace
    {
        class PyEnumToolkitTest : public test::EmbeddedPythonTest
        {
        protected:
            void TearDown() override { PyEnumToolkit::clearEnumTypeDefs(); }

            // Whether the object equals the value that the Python expression gives.
            static bool equals(PyObject *object, const char *expression)
            {
                // This call and the next give borrowed references, so only the evaluated result is
                // released.
                PyObject *main = PyImport_AddModule("__main__");
                PyObject *globals = PyModule_GetDict(main);
                PyObject *expected = PyRun_String(expression, Py_eval_input, globals, globals);
                // The comparison gives -1 when it raises, so only an exact 1 counts as equal. A
                // failed evaluation is null and ends as false before the comparison.
                const bool result = expected && PyObject_RichCompareBool(object, expected, Py_EQ) == 1;
                Py_XDECREF(expected);
                return result;
            }
        };
    }

    // A value is the tuple ("EnumValue", name, 64-bit UID), a repr ("EnumValueRepr", enum name,
    // value name); names keep all their bytes, a zero byte too.
    TEST_F(PyEnumToolkitTest, MakesPlainTuplesForValuesAndReprs)
    {
        GIL_Lock gil;
        // The explicit length 3 keeps the zero byte; built from the bare literal, the name would
        // end after the A.
        const object_model::EnumValue value({}, object_model::EnumValue_UID(5, 9), std::string("A\0B", 3));
        PyObject *made = PyEnumToolkit::makeEnumValue(value);
        EXPECT_TRUE(equals(made, "('EnumValue', 'A\\x00B', (1 << 63) | (5 << 32) | 9)"));
        Py_DECREF(made);
        const auto type_def = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "paint", {"RED"}));
        PyObject *repr = PyEnumToolkit::makeEnumValueRepr(type_def, "RED");
        EXPECT_TRUE(equals(repr, "('EnumValueRepr', 'Color', 'RED')"));
        Py_DECREF(repr);
        EXPECT_FALSE(PyErr_Occurred());
    }

    // A registered type is found by the first key variant of a definition (0 to 3) that was
    // registered; the first registration of a key wins.
    TEST_F(PyEnumToolkitTest, FindsRegisteredTypesByTheirKeyVariants)
    {
        const auto colors = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "paint", {"RED", "GREEN"}));
        const auto typed = std::make_shared<EnumTypeDef>(EnumFullDef("Shade", "ink", {"DARK"}, "shade-id"));
        const auto later = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "paint", {"BLUE"}));
        PyEnumToolkit::addEnumTypeDef(colors);
        PyEnumToolkit::addEnumTypeDef(typed);
        // Shares name and module with colors but holds another value, so an overwritten key would
        // show in the lookups below.
        PyEnumToolkit::addEnumTypeDef(later);
        EXPECT_EQ(PyEnumToolkit::findEnumTypeDef(EnumDef("Color", "paint", 1)), colors);
        EXPECT_EQ(PyEnumToolkit::findEnumTypeDef(EnumDef("Color", "elsewhere", colors->getHash())), colors);
        // Neither name nor module was registered, so the type id alone must find the type.
        EXPECT_EQ(PyEnumToolkit::findEnumTypeDef(EnumDef("Other", "x", 0, std::string("shade-id"))), typed);
        EXPECT_EQ(PyEnumToolkit::findEnumTypeDef(EnumDef("Shade", "ink", 0, std::string("other-id"))), typed)
            << "an unknown type id falls back to the name keys";
        expectError<InputException>([&] { PyEnumToolkit::findEnumTypeDef(EnumDef("Color", "elsewhere", 1)); },
                                    "Enum type not found: EnumDef {Color, module_name: elsewhere}");
    }

}
