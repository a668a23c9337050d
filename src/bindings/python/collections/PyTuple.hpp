// Tuple (types.Tuple): the Python face of a persistent tuple, a TupleRecord holding one
// object_model::Tuple, written once while it is built and only read afterwards. It reads by
// index, iterates (types.TupleIterator, the collection iterator family), compares equal to a
// Tuple or a plain tuple of equal items, and hashes as the plain tuple of its items does (TypeError when an item is unhashable). A record made by calling the type
// directly holds nothing: its operations raise the wrapper's "no longer accessible" error.
// Not thread-safe: every slot and method runs in the entry frame (API lock, global lock).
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

    // The slots and methods of TupleObjectType and TupleIteratorObjectType (Types.cpp).
    void setTupleSlots(PyTypeObject &type) noexcept;
    void setTupleIteratorSlots(PyTypeObject &type) noexcept;

    // Exactly a Tuple (no subtypes).
    bool TupleObject_Check(PyObject *object) noexcept;

    // Module function tuple([iterable]): a new Tuple in the current prefix, made in the mutation
    // scope of the atomic sections.
    PyObject *PyAPI_makeTuple(PyObject *, PyObject *const *args, Py_ssize_t nargs);

    // A new Tuple in the fixture from at most one iterable, cached under its address. A plain
    // tuple or list gives its items at once, any other iterable is run to its end first, so the
    // stored size is the number of items there are. TypeError "tuple() expected at most 1
    // argument"; a failure while storing the items frees the new record (and what its stored
    // items hold) under the same fixture lock. Null with the Python error set on failure.
    shared_py_object tryMake_HVKTuple(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                                      AccessFlags access_mode);

    // The plain tuple of the loaded items of a Tuple, or of a plain tuple (load); null with the
    // error of the first item that fails.
    shared_py_object tryLoadTuple(PyObject *tuple, PyObject *kwargs, LoadPath &path);
    shared_py_object tryLoadPyTuple(PyObject *tuple, PyObject *kwargs, LoadPath &path);

}
