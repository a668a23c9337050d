// ClassFieldsObject: the "halvek.ClassFields" object that a memo type keeps under "__fields__",
// bound to the type, over an object_model::ClassFields.
// Not thread-safe: used with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <object_model/class/ClassFields.hpp>

namespace hvk::python
{

    using ClassFieldsObject = PyWrapper<object_model::ClassFields, false>;

    // A new ClassFields object bound to the memo type; null with the Python error, or the
    // ClassFields error (InputException "Expected Memo type object") for another type.
    PyObject *PyClassFields_create(PyTypeObject *memo_type);
    // A FieldDef for a member name of the type's stored class (resolved and kept on first use,
    // under the API lock); else, and where the class cannot be made (a read-only prefix or
    // section), Python's generic lookup answers, so other names raise AttributeError.
    PyObject *PyClassFields_getattro(PyObject *self, PyObject *name);
    void PyAPI_ClassFields_del(PyObject *self);

}
