// The stored form of a Python Decimal: one u64 of a 57-bit mantissa (bits 0-56, at most 17
// decimal digits), a 6-bit scale (bits 57-62; the value is mantissa x 10^-scale) and the sign
// (bit 63). The word 0 stands for the plain decimal zero; a zero with decimal places keeps
// its scale. A positive exponent is folded into the mantissa at scale 0 while the product
// keeps at most 17 digits; past that, or past 17 digits before the point, or a scale above
// 63, the value is refused. Digits past the seventeenth are dropped from the fraction.
// Requires: the calling thread holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace hvk::python
{

    // The class Decimal of module "decimal", imported on first use and kept for the process's
    // life (borrowed). Null with a Python error set when the import fails.
    PyObject *getDecimalClass();

    // The packed form of decimal. InputException "as_tuple failed", "Decimal out of range.",
    // "Invalid type of object. Tuple expected"; for a value that is not finite (its exponent is
    // no integer) 0 with the Python error left pending, which the caller must check.
    std::uint64_t pyDecimalToUint64(PyObject *decimal);

    // What a Decimal is for hashing: a whole number (hashed as the int of its value), a value
    // that is not finite, or a fraction with m_packed its packed form after the trailing zeros
    // of its digits are dropped, so that equal fractions (1.250 and 1.25) give one word. The
    // errors of pyDecimalToUint64 (no Python error left pending).
    struct DecimalForm
    {
        enum Kind
        {
            WHOLE,
            NOT_FINITE,
            FRACTION,
        };
        Kind m_kind;
        std::uint64_t m_packed;
    };
    DecimalForm classifyDecimal(PyObject *decimal);

    // A new Decimal of the packed value, or null with a Python error set.
    PyObject *uint64ToPyDecimal(std::uint64_t value);

}
