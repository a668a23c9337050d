// makeMemoType: plain Python classes carrying the memo decoration, as the tests of classes and
// their users make them until memo types exist.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <object_model/ClassFactory.hpp>

namespace hvk::test
{

    // type(name, (base or object,), {"__module__": module, "__hvk_memo__": memo}), made in
    // __main__; memo is the Python source of the decoration dict, none when empty. A Python
    // error is printed and gives a null type. Requires: the global lock.
    inline object_model::TypeObjectSharedPtr makeMemoType(const std::string &name, const std::string &module,
                                                          const std::string &memo, PyTypeObject *base = nullptr)
    {
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "_base", base ? reinterpret_cast<PyObject *>(base) : Py_None);
        std::string source = "type('" + name + "', (_base or object,), {'__module__': '" + module + "'";
        if (!memo.empty()) {
            source += ", '__hvk_memo__': " + memo;
        }
        source += "})";
        PyObject *type = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
        if (!type) {
            PyErr_Print();
        }
        return object_model::TypeObjectSharedPtr(reinterpret_cast<PyTypeObject *>(type));
    }

}
