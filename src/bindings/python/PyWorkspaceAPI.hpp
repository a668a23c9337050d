// The module functions that start, open, commit, close, drop, refresh and wait on the store and
// read its configuration: the entries of the function table (PyAPI.hpp) over the process's workspace
// holder (PyToolkit::m_py_workspace). Argument errors are raised before any lock or file is
// touched; the bodies run in the entry frame (runSafe.hpp).
// Requires: the calling thread holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    PyObject *PyAPI_init(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_open(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_commit(PyObject *, PyObject *args);
    // InputException "hvk.close cannot run inside an active hvk.atomic" for the workspace while
    // this thread has a section open, and for a read-write prefix while any is open.
    PyObject *PyAPI_close(PyObject *, PyObject *args);
    // The module's exit handler: cancels the sections this thread left open, closes the
    // initializers of objects still pending, then the workspace as close() does, so that
    // nothing of the store holds a Python object once the interpreter finalises.
    PyObject *closeAtExit(PyObject *, PyObject *);
    PyObject *PyAPI_drop(PyObject *, PyObject *args);
    PyObject *PyAPI_refresh(PyObject *, PyObject *args);
    PyObject *PyAPI_getStateNum(PyObject *, PyObject *args, PyObject *kwargs);
    // Blocks with the global lock and the API lock let go until the prefix, open or opened
    // read-only, reaches the state, or the timeout (ms; 0 for none) passes: whether it did.
    PyObject *PyAPI_wait(PyObject *, PyObject *args, PyObject *kwargs);
    // Registers an asyncio future to get None, on its loop's thread, once the open prefix
    // reaches the state; returns at once.
    PyObject *PyAPI_asyncWait(PyObject *, PyObject *args, PyObject *kwargs);
    // Resizes the page cache, which lets go of what no longer fits. ValueError for a negative size.
    PyObject *PyAPI_setCacheSize(PyObject *, PyObject *args);
    PyObject *PyAPI_getConfig(PyObject *, PyObject *);
    PyObject *PyAPI_clearCache(PyObject *, PyObject *);

}
