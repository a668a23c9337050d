// typeError: the refusal of a call's arguments that a body sets itself, outside the frame's
// exception mapping.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // None, with TypeError(text) set.
    inline shared_py_object typeError(const char *text)
    {
        PyErr_SetString(PyExc_TypeError, text);
        return {};
    }

}
