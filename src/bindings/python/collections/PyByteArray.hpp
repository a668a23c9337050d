// ByteArray: the Python type of the persistent byte array (types.ByteArray), a PyWrapper over an
// object_model::ByteArray of the real toolkit (ByteArrayRecord). Length, item read and
// assignment, append, extend, insert and count of its own; 37 methods of bytes run on a bytes
// copy of the content, those that make bytes giving a new ByteArray in the current prefix. No
// hash, iteration or containment slot: the interpreter walks the item slot up to its IndexError.
// The module function bytearray, the toolkit's unload and the byte-making methods create them;
// a record made by calling the type holds nothing, and every operation on it raises the
// wrapper's "no longer accessible" error.
// Not thread-safe: every slot runs in the entry frame (API lock, global lock); the mutators and
// the creators open the atomic mutation scope before it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // bytearray(b): a new ByteArray in the current prefix holding a copy of the bytes object b.
    // TypeError "make_bytearray() takes exacly 1 arguments" for another count, "bytearray()
    // argument needs to be bytearray" when b is no bytes object.
    PyObject *PyAPI_makeByteArray(PyObject *, PyObject *const *args, Py_ssize_t count);

    // Whether the object is exactly a ByteArray.
    bool ByteArrayObject_Check(PyObject *object) noexcept;

    // The slots and methods of the type, set on its static type object.
    void setByteArraySlots(PyTypeObject &type) noexcept;

}
