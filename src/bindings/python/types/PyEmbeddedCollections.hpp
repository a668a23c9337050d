// The Python views of the tuples (and lists), sets and dicts stored inside an immutable record:
// "halvek.EmbeddedTuple", "halvek.EmbeddedSet" and "halvek.EmbeddedDict" (EmbeddedTupleType,
// EmbeddedSetType, EmbeddedDictType), each a record over the ref of its layout in the root's
// record, which it keeps alive. They copy nothing: their repr converts the stored items one at
// a time (PyToolkit::unloadEmbeddedInstance, nested containers and objects as views over the
// same root) and reads as Python's own: "(1, 'a')", "(1,)", "()", "{1, 2}", "set()", "{1: 'a'}",
// "{}". The tuple view offers length, items (a negative index counts from the end), count and
// index; the set view length, membership by Python's equality (a scan in layout order) and an
// iterator; the dict view length, membership, subscript and get by the key lookup of
// types/EmbeddedDictLookup.hpp, and one-pass iterators of its keys, values or items
// ("halvek.EmbeddedSetIterator", "halvek.EmbeddedDictIterator", types/EmbeddedIteratorRef.hpp).
// Every access converts items again; nothing is written. The views hash and compare by identity.
// Not thread-safe: every call holds the interpreter's global lock; the slots take the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/EmbeddedRef.hpp>

namespace hvk::python
{

    using EmbeddedTupleRecord = PyWrapper<EmbeddedTupleRef, false>;
    using EmbeddedSetRecord = PyWrapper<EmbeddedSetRef, false>;
    using EmbeddedDictRecord = PyWrapper<EmbeddedDictRef, false>;

    // New views holding a new reference to the root and the layout; null with the allocator's
    // error. Requires: the root is a stored immutable memo object whose record holds the layout.
    shared_py_object makeEmbeddedTuple(PyObject *root, const object_model::o_tuple<false> &layout);
    shared_py_object makeEmbeddedSet(PyObject *root, const object_model::o_set &layout);
    shared_py_object makeEmbeddedDict(PyObject *root, const object_model::o_dict &layout);

}
