// Set: the Python type of a stored object_model::Set (a SetRecord, CollectionRecords.hpp), used
// as Python code uses a set: len, membership, iteration in ascending hash order, add, remove,
// discard, pop, clear, update, the set algebra in its method, operator and in-place forms, the
// subset tests and comparisons with a Set, set or frozenset. A Set has no hash. The results of
// copy and union live in the set's own prefix, those of intersection and (symmetric) difference
// in the current one; a plain set on the left of an operator gives a plain set. Its iterator type
// (halvek.SetObjectIterator) is of the collection iterator family (PyIterator.hpp). A Set called
// directly is an empty shell whose operations raise "no longer accessible".
// Not thread-safe: every slot runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/swine_ptr.hpp>
#include <bindings/python/ObjectLoad.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::python
{

    // The slots and methods of SetObjectType and SetIteratorObjectType (Types.cpp).
    void setSetSlots(PyTypeObject &type) noexcept;
    void setSetIteratorSlots(PyTypeObject &type) noexcept;

    // Exactly a Set (no subtypes).
    bool SetObject_Check(PyObject *object) noexcept;

    // The module function set([iterable]): a new Set in the current prefix, made in the
    // mutation scope of the atomic sections. TypeError "set expected at most 1 argument, got N".
    PyObject *PyAPI_makeSet(PyObject *, PyObject *const *args, Py_ssize_t count);

    // A new Set in the fixture with the items of at most one iterable argument, each under its
    // stable hash, cached under its address; null with the Python error set when the argument
    // is not iterable or an item cannot be hashed or stored (the new set goes). The access
    // options are not passed on.
    shared_py_object tryMake_HVKSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t count,
                                    AccessFlags access);

    // The set case of the recursive load, for a Set or a plain set: a new plain list of the
    // loaded items in iteration order.
    shared_py_object tryLoadSet(PyObject *set, PyObject *kwargs, LoadPath &path);

}
