// WeakSet: the Python type of a stored object_model::WeakSet (a WeakSetRecord,
// CollectionRecords.hpp): weak references to memo objects of any prefix, filed under the
// objects' stable hashes. len, membership, iteration (halvek.WeakSetObjectIterator, of the
// collection iterator family) and str see only the objects that still exist; add, remove,
// discard, clear and copy are as for Set (PySetFamily.hpp). It compares and hashes by identity.
// A WeakSet called directly is an empty shell whose operations raise "no longer accessible".
// Not thread-safe: every slot runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/swine_ptr.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::python
{

    // The slots and methods of WeakSetObjectType and WeakSetIteratorObjectType (Types.cpp).
    void setWeakSetSlots(PyTypeObject &type) noexcept;
    void setWeakSetIteratorSlots(PyTypeObject &type) noexcept;

    // Exactly a WeakSet (no subtypes).
    bool WeakSetObject_Check(PyObject *object) noexcept;

    // The module function weak_set([iterable]): a new WeakSet in the current prefix, made in the
    // mutation scope of the atomic sections. TypeError "weak_set expected at most 1 argument,
    // got N".
    PyObject *PyAPI_makeWeakSet(PyObject *, PyObject *const *args, Py_ssize_t count);

    // A new WeakSet in the fixture holding the memo objects of at most one iterable argument,
    // cached under its address; null with the Python error set when the argument is not
    // iterable or an item cannot be hashed, RuntimeError "weak_set only accepts memo object
    // instances" for an item that is no memo object (the new weak set goes). The access options
    // are not passed on.
    shared_py_object tryMake_HVKWeakSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t count,
                                        AccessFlags access);

}
