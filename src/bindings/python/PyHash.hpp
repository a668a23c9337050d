// python::getPyHash: the 64-bit hash of a Python value that callers pass with every element or
// key to the persistent set, weak set and dict. For the kinds of its table the hash depends only
// on the value (or, for a memo type, on the prefix it is hashed for), so a hash entry written by
// one process is found by another: str and bytes by murmurhash64A (seed 0) of their bytes up to
// the first zero byte, a tuple by the XOR of its items' hashes (0 when empty), an int, date,
// time or decimal by its packed 64-bit form, a memo type by the address of its class record in
// the fixture (made there when missing). Any other kind falls back to Python's own hash; -1
// with a Python error pending means the value has no hash.
// The table is a function-local static of 122 entries by TypeId, filled on first use and never
// changed. Requires: the interpreter's global lock (and the API lock for a memo type).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using PyHashFunc = std::int64_t (*)(const swine_ptr<Fixture> &, PyObject *);

    // InputException "Type unsupported by halvek: " + type name for a type without a TypeId.
    // Requires: a non-null object.
    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *object);

    // getPyHash as a new Python int; null with the Python error set when the value has no hash.
    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *object);

    // Python's own hash (PyObject_Hash); not entered in the table.
    std::int64_t getPyHashDefaultImpl(const swine_ptr<Fixture> &fixture, PyObject *object);

    // The packed 64-bit form of an int, date, time or decimal.
    std::int64_t getPyHashImpl_for_simple_obj(const swine_ptr<Fixture> &fixture, PyObject *object);

    // The table by TypeId; empty entries fall back to Python's hash.
    const std::vector<PyHashFunc> &registerGetHashFunctions();

}
