// The module functions that make queries: find, predicate (a query that serves data filters
// only) and filter (a query narrowed by a Python callable), and findIn, which builds the query
// of find's arguments over a snapshot for them and for Snapshot.find.
// Requires: the interpreter's global lock; the module functions take the API lock themselves.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include <bindings/python/shared_py_object.hpp>

namespace hvk
{
    class Snapshot;
}

namespace hvk::python
{

    // A new ObjectIterable over the arguments' prefix in the snapshot (the named one, else the
    // one the arguments bind, else the current one), holding the context object (may be null)
    // as long as it lives. Without skip_data_filter the data-filter step runs first (its
    // PermissionException passes through). Requires: the API lock.
    shared_py_object findIn(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *context,
                            const char *prefix_name, bool skip_data_filter, bool predicate_only);

    // find(*args, prefix=None) and predicate(*args, prefix=None): TypeError "<name>() argument
    // 'prefix' must be str or bytes, not <type>" for another prefix; other keywords are ignored.
    PyObject *PyAPI_find(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_predicate(PyObject *, PyObject *args, PyObject *kwargs);
    // filter(callable, query), both positional: InputException "Invalid filter object" for
    // something that cannot be called, "Invalid query object" for anything but an ObjectIterable.
    PyObject *PyAPI_filter(PyObject *, PyObject *args, PyObject *kwargs);

}
