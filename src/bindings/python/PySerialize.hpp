// serialize and deserialize: the module functions that keep queries, enum values and enum value
// representations as bytes and restore them in the current workspace. The bytes are the
// little-endian u16 TypeId of the value, then the body its own serializer writes.
// Not thread-safe: used with the interpreter's global lock held; both take the API lock first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The bytes of a query, an enum value or a representation: InputException "Unsupported or
    // non-serializable type: " + the TypeId for other halvek values, "Type unsupported by halvek: "
    // for values of no kind.
    shared_py_object trySerialize(PyObject *value);

    // Fast calls of one argument: TypeError "serialize requires exactly 1 argument"
    // ("deserialize ...").
    PyObject *PyAPI_serialize(PyObject *, PyObject *const *args, Py_ssize_t count);
    PyObject *PyAPI_deserialize(PyObject *, PyObject *const *args, Py_ssize_t count);

}
