/*
 * Converts Python Decimal objects to a packed 64-bit word and back, and sorts them into kinds for
 * hashing. Both conversions to a word take the sign, digits and exponent from as_tuple and share
 * one packing routine, which applies the limits on digits and scale. The hashing path first strips
 * trailing zeros from a fraction and the plain path does not, so their words for one value can
 * differ. The way back builds an integer Decimal and shifts its exponent.
 */
#include <bindings/python/types/PyDecimal.hpp>

#include <optional>

#include <bindings/python/types/BitField.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        constexpr unsigned MANTISSA_BITS = 57;
        constexpr unsigned SCALE_POSITION = 57;
        constexpr unsigned SCALE_BITS = 6;
        constexpr unsigned SIGN_POSITION = 63;
        constexpr long long MAX_SCALE = 63;
        // The largest 17-digit number, 99999999999999999, is below 2^57 = 144115188075855872,
        // while 18 digits could exceed the mantissa field.
        constexpr Py_ssize_t MAX_DIGITS = 17;

        [[noreturn]] void outOfRange() { THROWF_COLD(InputException, "Decimal out of range."); }

        // The first count digits of the tuple as an integer, most significant first.
        std::uint64_t readMantissa(PyObject *digits, Py_ssize_t count)
        {
            // pack asks for at most 17 digits, so the running product stays far below the limit of
            // 64 bits.
            std::uint64_t mantissa = 0;
            for (Py_ssize_t i = 0; i < count; ++i) {
                const long digit = PyLong_AsLong(PyTuple_GET_ITEM(digits, i));
                if (digit == -1 && PyErr_Occurred()) {
                    return 0;
                }
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(digit);
            }
            return mantissa;
        }
    }

    PyObject *getDecimalClass()
    {
        // Set once under the global lock; the import may let other threads run meanwhile.
        static PyObject *decimal_class = nullptr;
        if (!decimal_class) {
            shared_py_object module(PyImport_ImportModule("decimal"));
            if (!module) {
                return nullptr;
            }
            PyObject *found = PyObject_GetAttrString(module.get(), "Decimal");
            if (!found) {
                return nullptr;
            }
            // Another thread may have filled the pointer during the import. The first class is
            // kept and this reference dropped, so pointers already handed out stay valid.
            if (decimal_class) {
                Py_DECREF(found);
            } else {
                decimal_class = found;
            }
        }
        return decimal_class;
    }

    namespace
    {
        // What as_tuple gives of a Decimal; the exponent is none for a value that is not finite.
        struct Parts
        {
            // Owns the tuple from which the digits and the sign are borrowed, so a Parts must
            // outlive them.
            shared_py_object m_tuple;
            std::optional<long long> m_exponent;
        };

        // InputException "as_tuple failed"; an exponent that is no integer leaves none (the
        // Python error cleared only when clear_error).
        Parts partsOf(PyObject *decimal, bool clear_error)
        {
            Parts parts{shared_py_object(PyObject_CallMethod(decimal, "as_tuple", nullptr)), std::nullopt};
            PyObject *tuple = parts.m_tuple.get();
            if (!tuple || !PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 3) {
                PyErr_Clear();
                THROWF(InputException) << "as_tuple failed";
            }
            const long long exponent = PyLong_AsLongLong(PyTuple_GET_ITEM(tuple, 2));
            // -1 is also the ordinary exponent of a value like 0.5, so only a pending Python error
            // marks a failure. NaN and infinity have a letter as exponent and end up here.
            if (exponent == -1 && PyErr_Occurred()) {
                if (clear_error) {
                    PyErr_Clear();
                }
                return parts;
            }
            parts.m_exponent = exponent;
            return parts;
        }

        // The digits tuple; InputException "Invalid type of object. Tuple expected".
        PyObject *digitsOf(const Parts &parts)
        {
            PyObject *digits = PyTuple_GET_ITEM(parts.m_tuple.get(), 1);
            if (!PyTuple_Check(digits)) {
                THROWF(InputException) << "Invalid type of object. Tuple expected";
            }
            return digits;
        }

        // The packed form of the first count digits at the exponent; "Decimal out of range."
        // as the layout says, "as_tuple failed" for a sign that cannot be read.
        std::uint64_t pack(const Parts &parts, PyObject *digits, Py_ssize_t count, long long exponent)
        {
            // Tests the exponent before digits are dropped, so 20 digits at exponent -64 are
            // refused although dropping three would bring the scale to 61. It also bounds the
            // negation below.
            if (exponent < -MAX_SCALE) {
                outOfRange();
            }
            const int negative = PyObject_IsTrue(PyTuple_GET_ITEM(parts.m_tuple.get(), 0));
            if (negative < 0) {
                PyErr_Clear();
                THROWF(InputException) << "as_tuple failed";
            }
            long long scale = 0;
            std::uint64_t mantissa = 0;
            if (exponent > 0) {
                // the exponent goes into the mantissa: the stored scale has no sign
                if (count + exponent > MAX_DIGITS) {
                    outOfRange();
                }
                // 12E+3 has 2 digits and exponent 3, five in all, and is stored as mantissa 12000
                // with scale 0.
                mantissa = readMantissa(digits, count);
                for (long long i = 0; i < exponent; ++i) {
                    mantissa *= 10;
                }
            } else {
                scale = -exponent;
                if (count > MAX_DIGITS) {
                    // Each dropped digit takes one decimal place with it: 20 digits at exponent -5
                    // keep 17 digits and scale 2. At exponent -2 the scale would be -1, meaning 18
                    // digits before the point, and the value is refused.
                    scale -= count - MAX_DIGITS;
                    if (scale < 0) {
                        outOfRange();
                    }
                }
                mantissa = readMantissa(digits, count < MAX_DIGITS ? count : MAX_DIGITS);
            }
            std::uint64_t value = set_bytes(0, 0, MANTISSA_BITS, mantissa);
            value = set_bytes(value, SCALE_POSITION, SCALE_BITS, static_cast<std::uint64_t>(scale));
            return set_bytes(value, SIGN_POSITION, 1, negative ? 1 : 0);
        }

        // The type test comes first so that PyLong_AsLong cannot fail and leave a Python error
        // behind.
        bool isZeroDigit(PyObject *digit) { return PyLong_Check(digit) && PyLong_AsLong(digit) == 0; }
    }

    std::uint64_t pyDecimalToUint64(PyObject *decimal)
    {
        // The error is left pending on purpose of the contract: 0 is also the word of plain zero,
        // and only the error tells the two apart.
        const Parts parts = partsOf(decimal, false);
        if (!parts.m_exponent) {
            return 0;
        }
        PyObject *digits = digitsOf(parts);
        return pack(parts, digits, PyTuple_GET_SIZE(digits), *parts.m_exponent);
    }

    DecimalForm classifyDecimal(PyObject *decimal)
    {
        const Parts parts = partsOf(decimal, true);
        if (!parts.m_exponent) {
            return {DecimalForm::NOT_FINITE, 0};
        }
        PyObject *digits = digitsOf(parts);
        Py_ssize_t count = PyTuple_GET_SIZE(digits);
        long long exponent = *parts.m_exponent;
        // trailing zeros of a fraction carry no value: 1.250 is 1.25, 1.00 is 1
        while (exponent < 0 && count > 0 && isZeroDigit(PyTuple_GET_ITEM(digits, count - 1))) {
            --count;
            ++exponent;
        }
        // The count reaches 0 for a zero with decimal places: 0.00 has the single digit 0 at
        // exponent -2, which is stripped while the exponent is still -1.
        if (exponent >= 0 || count == 0) {
            return {DecimalForm::WHOLE, 0};
        }
        return {DecimalForm::FRACTION, pack(parts, digits, count, exponent)};
    }

    PyObject *uint64ToPyDecimal(std::uint64_t value)
    {
        PyObject *decimal_class = getDecimalClass();
        if (!decimal_class) {
            return nullptr;
        }
        if (value == 0) {
            shared_py_object zero(PyLong_FromLong(0));
            return zero ? PyObject_CallOneArg(decimal_class, zero.get()) : nullptr;
        }
        const auto mantissa = static_cast<long long>(get_bytes(value, 0, MANTISSA_BITS));
        const auto scale = static_cast<long>(get_bytes(value, SCALE_POSITION, SCALE_BITS));
        // The mantissa has at most 57 bits, so it fits a signed 64-bit integer and its negation
        // cannot overflow.
        shared_py_object number(PyLong_FromLongLong(get_bytes(value, SIGN_POSITION, 1) ? -mantissa : mantissa));
        if (!number) {
            return nullptr;
        }
        shared_py_object unscaled(PyObject_CallOneArg(decimal_class, number.get()));
        if (!unscaled) {
            return nullptr;
        }
        // Shifting the exponent keeps trailing zeros that a division could lose: mantissa 1250
        // with scale 3 gives 1.250. The "l" format reads a C long, so scale must keep that type.
        return PyObject_CallMethod(unscaled.get(), "scaleb", "l", -scale);
    }

}
