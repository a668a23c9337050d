/*
 * Checks the conversion between Python Decimal objects and a 64-bit word in both directions. A
 * text becomes a Decimal, pyDecimalToUint64 packs it, uint64ToPyDecimal turns the word back, and
 * the str of the result is compared with the expected text. Failure takes two forms: an
 * InputException with no Python error pending, or a returned 0 with a Python error pending. Each
 * test takes the GIL before it touches an object.
 */
#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <string>

#include <bindings/python/types/PyDecimal.hpp>
#include <bindings/python/shared_py_object.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    using testing::expectError;

    class PyDecimalTest : public test::EmbeddedPythonTest
    {
    protected:
        static shared_py_object decimal(const std::string &text)
        {
            shared_py_object result(PyObject_CallFunction(getDecimalClass(), "s", text.c_str()));
            EXPECT_TRUE(result) << text;
            return result;
        }

        static std::string textOf(PyObject *object)
        {
            shared_py_object text(PyObject_Str(object));
            // The UTF-8 buffer belongs to the str object, so it is copied into the returned string
            // before text drops its reference.
            return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
        }
    };

    // The scale sits in bits 57 to 62, below the sign in bit 63, which makes 63 the largest scale.
    // The digits take the 57 bits below: 1.25 is 125 with scale 2.
    constexpr std::uint64_t SCALE(std::uint64_t scale) { return scale << 57; }
    constexpr std::uint64_t NEGATIVE = std::uint64_t(1) << 63;

    // The stored words and the decimals they read back as.
    TEST_F(PyDecimalTest, packsToTheStoredWordAndReadsBack)
    {
        GIL_Lock gil;
        struct Case
        {
            const char *text;
            std::uint64_t word;
            const char *read_back;
        };
        const Case cases[] = {
            {"1.25", SCALE(2) | 125, "1.25"},
            {"-0.5", NEGATIVE | SCALE(1) | 5, "-0.5"},
            // a zero keeps its places; only the word 0 is the plain zero
            {"0.00", SCALE(2), "0.00"},
            {"0", 0, "0"},
            {"99999999999999999", 99999999999999999ull, "99999999999999999"},
            {"1E-63", SCALE(63) | 1, "1E-63"},
            // 20 digits at exponent -10 keep their first 17 and scale 7
            {"1234567890.1234567891", SCALE(7) | 12345678901234567ull, "1234567890.1234567"},
            // a positive exponent is multiplied out at scale 0
            {"1E+5", 100000, "100000"},
            {"1.5E+3", 1500, "1500"},
            {"-7E+16", NEGATIVE | 70000000000000000ull, "-70000000000000000"},
            {"0E+5", 0, "0"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            const std::uint64_t word = pyDecimalToUint64(decimal(c.text).get());
            // A returned 0 is also the word of a plain zero, so only the pending error tells a
            // failure from a value.
            ASSERT_FALSE(PyErr_Occurred());
            EXPECT_EQ(word, c.word);
            shared_py_object back(uint64ToPyDecimal(word));
            ASSERT_TRUE(back) << test::takePyError().m_text;
            EXPECT_EQ(textOf(back.get()), c.read_back);
        }
    }

    // Values the word cannot hold as themselves are refused, never stored as other numbers.
    TEST_F(PyDecimalTest, refusesValuesOutOfRange)
    {
        GIL_Lock gil;
        // The limit is 17 digits, not the 57 bits: 123456789012345678 is below 2^57 =
        // 144115188075855872 and is still refused. In the last case, cutting 20 digits to 17 would
        // move the exponent from -2 to +1.
        const char *refused[] = {
            "1E-64",
            "9E+20",
            "1E+17",
            "123456789012345678",
            // 20 digits at exponent -2 would need a negative scale
            "123456789012345678.90",
        };
        for (const char *text : refused) {
            SCOPED_TRACE(text);
            shared_py_object value = decimal(text);
            expectError<InputException>([&] { pyDecimalToUint64(value.get()); }, "Decimal out of range.");
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyDecimalTest, badInputLeavesAnError)
    {
        GIL_Lock gil;
        // a special value's exponent is no integer: its Python error is left pending
        for (const char *text : {"NaN", "Infinity", "-sNaN"}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(pyDecimalToUint64(decimal(text).get()), 0u);
            EXPECT_EQ(test::takePyError().m_type, PyExc_TypeError);
        }
        shared_py_object number(PyLong_FromLong(5));
        expectError<InputException>([&] { pyDecimalToUint64(number.get()); }, "as_tuple failed");
        EXPECT_FALSE(PyErr_Occurred());
        // The digits come as a list where a tuple is expected, so as_tuple itself succeeds and the
        // check of its result is what throws.
        ASSERT_TRUE(runPython("class Odd:\n    def as_tuple(self): return (0, [1, 2], -1)\n"));
        // Both calls return borrowed references, so globals is not wrapped in an owning pointer.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        shared_py_object odd(PyRun_String("Odd()", Py_eval_input, globals, globals));
        expectError<InputException>([&] { pyDecimalToUint64(odd.get()); }, "Invalid type of object. Tuple expected");
    }

}
