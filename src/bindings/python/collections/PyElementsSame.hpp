// The element-wise equality of a stored List or Tuple with another sequence, which their
// comparisons share.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

namespace hvk::python
{

    // Whether the collection's items (through its own iteration) and what the other iterator
    // yields are pairwise equal and as many; none with the Python error set when a comparison
    // or a step fails. InputException "argument must be an iterable" when the collection
    // cannot be iterated.
    std::optional<bool> has_all_elements_same(PyObject *collection, PyObject *other_iterator);

}
