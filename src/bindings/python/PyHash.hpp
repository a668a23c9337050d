// python::getPyHash: the 64-bit hash of a Python value that callers pass with every element or
// key to the persistent set, weak set and dict. For the kinds of its table the hash depends only
// on the value (or, for stored objects and memo types, on where they are stored), so a hash
// entry written by one process is found by another, whatever the interpreter's hash seed:
//   None                  0xFCA86420
//   int                   0 to 2^64-1: the value as an unsigned 64-bit word; -2^63 to -1: the
//                         value itself (-1 gives -2); any other: murmurhash64A (seed 0) of its
//                         shortest little-endian two's-complement bytes
//   float                 a whole number: as the int of its value; any other: Python's hash
//   Decimal               a whole number: as the int of its value; a fraction: its packed form
//                         after the trailing zeros of its digits are dropped (1.250 as 1.25);
//                         not finite: Python's hash
//   date, naive datetime, naive time   their packed forms
//   aware datetime, time  the packed form of the same instant at offset 0
//   str, bytes            murmurhash64A (seed 0) of the bytes up to the first zero byte
//   function, class, module   murmurhash64A (seed 0) of the fully qualified name
//   tuple                 the XOR of its items' hashes (0 when empty)
//   persistent tuple      the same over its stored items
//   enum value or repr    murmurhash64A (seed 0) of the value's name
//   memo object           its unique address once stored (an embedded one: its embedded
//                         unique address)
//   memo type             the address of its class record in the fixture
// Any other kind falls back to Python's own hash (bool among them: 0 and 1, as the ints).
// -1 with a Python error pending means that the value has no hash.
// The table is a function-local static of 122 entries by TypeId, filled on first use and never
// changed. Requires: the interpreter's global lock (and the API lock for memo objects and types).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using PyHashFunc = std::int64_t (*)(const swine_ptr<Fixture> &, PyObject *);

    // The hash of None.
    inline constexpr std::int64_t NONE_HASH = 0xFCA86420;

    // The hash for an insertion: a memo type without a class in the fixture gets one, under a
    // FixtureLock (refused in a read-only context or prefix); a scoped memo type raises
    // InputException "Unable to access scoped type from a different prefix: " + its name in
    // another prefix. InputException "Type unsupported by halvek: " + type name for a type
    // without a TypeId; "Memo object is not initialized" ("Memo immutable object is not
    // initialized") for a memo object not stored yet, InternalException "Object is no longer
    // accessible" for a stored one whose prefix is closed; the errors of the packed forms and
    // of the qualified names. Requires: a non-null object.
    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *object);

    // The hash for a lookup, which writes nothing: empty when the value cannot be in a
    // collection of the fixture (a memo type without a class there, a tuple holding one, an
    // enum value repr whose enum the fixture lacks), else the hash with the object to compare
    // by (a new reference): the fixture's own enum value for a repr, else the object itself.
    // The errors of getPyHash. Requires: a non-null object.
    std::optional<std::pair<std::int64_t, shared_py_object>> getPyHashIfExists(const swine_ptr<Fixture> &fixture,
                                                                                PyObject *object);

    // getPyHash as a new Python int; null with the Python error set when the value has no hash.
    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *object);

    // The body of the module function hash: getPyHashAsPyObject against the current prefix
    // (InternalException "halvek: no default prefix exists" when none is open).
    PyObject *tryHash(PyObject *object);

    // Python's own hash (PyObject_Hash); not entered in the table.
    std::int64_t getPyHashDefaultImpl(const swine_ptr<Fixture> &fixture, PyObject *object);

    // The table by TypeId; empty entries fall back to Python's hash.
    const std::vector<PyHashFunc> &registerGetHashFunctions();

}
