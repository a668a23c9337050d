// List: the Python type of a stored object_model::List (a ListRecord, CollectionRecords.hpp),
// used as Python code uses a list: items read by int, tuple of ints or slice, assigned and
// deleted by int; len, append, extend, pop, remove, clear, copy, count and index; membership
// by a walk of an iterator, reversed through iteration; + and * give new Lists in the list's prefix; == with a List
// or a plain list. Its iterator type (halvek.ListIterator) is of the collection iterator
// family (PyIterator.hpp). A List called directly is an empty shell whose operations raise
// "no longer accessible".
// Not thread-safe: every slot runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/ObjectLoad.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The slots and methods of the List and ListIterator types.
    void setListSlots(PyTypeObject &type) noexcept;
    void setListIteratorSlots(PyTypeObject &type) noexcept;

    // The object's type is exactly List.
    bool ListObject_Check(PyObject *object) noexcept;

    // The module function list([iterable]): a new List in the current prefix.
    PyObject *PyAPI_makeList(PyObject *, PyObject *const *args, Py_ssize_t count);

    // A new List in the fixture with the items of at most one iterable argument, cached under
    // its address; null with the Python error set when an item cannot be stored (the new
    // list goes). TypeError "extend() argument must be iterable." for another argument.
    shared_py_object tryMake_HVKListInternal(const swine_ptr<Fixture> &fixture, PyObject *const *args,
                                             Py_ssize_t count, AccessFlags access);

    // The list cases of the recursive load: a new plain list of the loaded items.
    shared_py_object tryLoadList(PyObject *list, PyObject *kwargs, LoadPath &path);
    shared_py_object tryLoadPyList(PyObject *list, PyObject *kwargs, LoadPath &path);

}
