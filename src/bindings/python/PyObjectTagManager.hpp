// PyObjectTagManager: the "halvek.Tags" object that tags(...) makes, a PyWrapper over an
// object_model::ObjectTagManager bound to memo objects and query iterables. Its add and remove
// methods and its + and - operators assign and withdraw tags on all of them at once; the
// operators return the manager itself, so that changes chain on one manager.
// Not thread-safe: used with the interpreter's global lock held; every slot and method takes the
// API lock, the mutating ones the atomic mutation scope first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <object_model/tags/ObjectTagManager.hpp>

namespace hvk::python
{

    using PyTagManager = PyWrapper<object_model::ObjectTagManager, false>;

    // The module function tags (fast call with keywords): a manager of the memo objects and
    // query iterables given, passive with a true "passive" keyword. A memo object still in its
    // initialiser is written first. InputException "Unknown keyword argument for halvek.tags",
    // "Unable to interpret passive argument as bool", "All arguments must be halvek memo
    // objects or object queries".
    PyObject *makeObjectTagManager(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames);

    // Slots and methods of "halvek.Tags"; the constructor gives an empty manager, which ignores
    // every add and remove.
    PyObject *PyObjectTagManager_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    void PyAPI_PyObjectTagManager_del(PyObject *self);
    PyObject *PyAPI_PyObjectTagManager_add_binary(PyObject *self, PyObject *tag);
    PyObject *PyAPI_PyObjectTagManager_remove_binary(PyObject *self, PyObject *tag);
    extern PyNumberMethods PyObjectTagManager_as_number;
    extern PyMethodDef PyObjectTagManager_methods[];

}
