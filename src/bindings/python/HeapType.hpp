// newHeapType: a heap type made from a type layout with one base, the shared step of the memo
// types and their embedded-view shadow types.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The new type; empty, with the Python error set, when the bases tuple or the type cannot
    // be made.
    inline basic_shared_py_object<PyTypeObject *> newHeapType(PyType_Spec &layout, PyTypeObject *base)
    {
        const shared_py_object bases(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
        if (!bases) {
            return {};
        }
        return basic_shared_py_object<PyTypeObject *>(
            reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&layout, bases.get())));
    }

}
