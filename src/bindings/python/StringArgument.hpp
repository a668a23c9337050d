// parseStringLikeArgument: a function's str or bytes argument as text, for the functions that
// take a prefix or a serialised query either way.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // The UTF-8 text of a str, or the content of a bytes object (valid while the object lives);
    // null with TypeError "<function>() argument '<argument>' must be str or bytes, not <type>"
    // for anything else (or the encoding error of a str that has no UTF-8 form).
    const char *parseStringLikeArgument(PyObject *object, const char *function, const char *argument);

}
