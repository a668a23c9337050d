// Helpers of the frame tests: the pending Python error taken as its type and text, Python
// function objects made at run time over a frame-wrapped body, as a module function would be,
// and calls of the module's own functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <string>

#include <bindings/python/PyAPI.hpp>
#include <bindings/python/runSafe.hpp>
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

    // The body of an entry point made at run time: takes the call's argument tuple, returns a
    // new reference (or sets an error).
    using EntryBody = std::function<PyObject *(PyObject *args)>;

    // A Python function that runs body through the entry frame (runLocked), as a module function
    // does; body must outlive it. Requires: the global lock.
    inline python::shared_py_object makeEntryPoint(EntryBody &body)
    {
        static PyMethodDef definition = {
            "entry",
            [](PyObject *self, PyObject *args) -> PyObject * {
                auto &body = *static_cast<EntryBody *>(PyCapsule_GetPointer(self, nullptr));
                return python::runLocked([&] { return body(args); });
            },
            METH_VARARGS, nullptr};
        python::shared_py_object capsule(PyCapsule_New(&body, nullptr, nullptr));
        return python::shared_py_object(capsule ? PyCFunction_New(&definition, capsule.get()) : nullptr);
    }

    // The module function of that name called with the argument tuple: its result, or null with
    // its error pending (also for a name the table does not hold). Requires: the global lock.
    inline python::shared_py_object callModuleFunction(const std::string &name, PyObject *args)
    {
        for (PyMethodDef *def = python::moduleFunctions(); def->ml_name; ++def) {
            if (name == def->ml_name) {
                const python::shared_py_object function(PyCFunction_New(def, nullptr));
                return python::shared_py_object(function ? PyObject_Call(function.get(), args, nullptr) : nullptr);
            }
        }
        PyErr_SetString(PyExc_KeyError, name.c_str());
        return {};
    }

}
