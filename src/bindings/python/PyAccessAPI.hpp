// The module functions of access control: the data-masking and data-filter bindings
// (_init_data_masking, _init_data_filter) and the protected-field rights of a memo class
// (set_field_access, get_field_access, reset_protect_fields). A binding, once made, is kept:
// repeating it with the same settings passes, any other settings are refused.
// Entry points: each runs in the entry-point frame; the three field-access functions, which
// may write the class, hold the atomic mutation scope before the API lock.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    PyObject *PyAPI_initDataMasking(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_initDataFilter(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_setFieldAccess(PyObject *, PyObject *args);
    PyObject *PyAPI_getFieldAccess(PyObject *, PyObject *args);
    PyObject *PyAPI_resetProtectFields(PyObject *, PyObject *args);

}
