// FieldDefObject: the "halvek.FieldDef" object, a field of a stored class (class UID, member and
// name) that queries and tag operations take as a field reference. The type called directly
// gives an empty one, which names no field.
// Not thread-safe: used with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/class/FieldDef.hpp>

namespace hvk::python
{

    using FieldDefObject = PyWrapper<object_model::FieldDef, false>;

    // A new FieldDef object holding the field. MemoryException "Unable to allocate
    // halvek.FieldDef" when the allocator fails.
    shared_py_object makeFieldDef(object_model::FieldDef field);
    // The object's type is exactly the FieldDef type.
    bool PyFieldDef_Check(PyObject *object) noexcept;
    // The field a FieldDef object holds; null for another object or an empty one.
    const object_model::FieldDef *PyFieldDef_field(PyObject *object) noexcept;
    void PyFieldDef_del(PyObject *self) noexcept;

}
