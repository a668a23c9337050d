// copy_prefix: writes the last committed state of a prefix's file into a new file, for a backup
// or a clone, through a read-only storage of its own, so the prefix may stay open and in use.
// The new file is made exclusively: a file at the output path, even one another process makes
// while the copy starts, is refused and never changed nor removed; a copy that fails after
// making its file removes it. Nothing in the workspace changes.
// Requires: the interpreter's global lock; the try* functions also the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include <core/storage/BDevStorage.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // copy_prefix(output, prefix=None, page_io_step_size=None, meta_io_step_size=None) -> None
    PyObject *PyAPI_copyPrefix(PyObject *, PyObject *args, PyObject *kwargs);

    // TypeError "Invalid output argument type", "Invalid page_io_step_size argument type",
    // "Invalid meta_io_step_size argument type"; InputException "Invalid argument type: expected
    // prefix name string"; PrefixNotFoundException "Prefix does not exist: " + name for a prefix
    // neither open nor in the catalogue. An open prefix is read with its own meta-IO step size.
    shared_py_object tryCopyPrefix(PyObject *output, PyObject *prefix, PyObject *page_io_step_size,
                                   PyObject *meta_io_step_size);

    // Copies the source into a new file at output. OSError "Output file path is empty", "Output
    // file points to a directory:  '" + output + "'", "Output file already exists:  '" + output
    // + "'". The step size defaults to the source's own when it has 2 blocks or more, else 4 MiB.
    // The storage layer's exceptions pass through.
    shared_py_object tryCopyPrefixImpl(BDevStorage &source, const std::string &output,
                                       std::optional<std::uint64_t> page_io_step_size);

}
