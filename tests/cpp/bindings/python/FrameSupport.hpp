// Helpers of the bindings' tests: the pending Python error taken as its type and text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::test
{

    struct PyError
    {
        // null when no error was pending
        PyObject *m_type = nullptr;
        std::string m_text;
    };

    // Takes the pending error (clearing it). Requires: the global lock.
    inline PyError takePyError()
    {
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyError error{type, {}};
        if (value) {
            python::shared_py_object text(PyObject_Str(value));
            const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            error.m_text = utf8 ? utf8 : "";
        }
        PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return error;
    }

}
