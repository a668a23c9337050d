// The function table of module halvek: its 89 functions in their order, each with its calling
// convention, argument parsing and doc string. A function whose body has not landed parses
// its arguments as the table fixes them, then raises NotImplementedError with its name.
// The table is static and read-only once the module exists.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // The table, ended by a null entry.
    PyMethodDef *moduleFunctions() noexcept;

}
