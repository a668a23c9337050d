// The module functions that derive a query from another one: split_by (each result with the
// tag it carries), _select_mod_candidates (the results that may have changed between two
// states) and _split_by_snapshots (each result as it is in several snapshots at once).
// Each runs under the API lock in the entry frame, its argument checks included; the new query
// is over the given one's prefix and keeps its Python filters.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // split_by(tags, query, exclusive=True): yields (object, tag, ...) per result, the tag being
    // the item of tags whose branch matched (exclusive: each object once, else once per tag).
    // InputException "Invalid argument type" for a query that is no ObjectIterable; the tag
    // index's refusals of the tags pass through.
    PyObject *PyAPI_splitBy(PyObject *, PyObject *args, PyObject *kwargs);
    // _select_mod_candidates(query, scope): scope is (from state, to state or None: the last
    // committed one). InputException "Invalid argument type" for another query or scope,
    // "Invalid state range: " + from + " - " + to when to is below from.
    PyObject *PyAPI_selectModCandidates(PyObject *, PyObject *args, PyObject *kwargs);
    // _split_by_snapshots(query, snapshot, snapshot, ...): yields per result the tuple of its
    // object in each snapshot, in argument order; the query holds the snapshots. TypeError
    // "splitBySnapshots requires at least 3 arguments", "Invalid argument type" for an argument
    // past the first that is no Snapshot; InputException "Invalid argument type" for a first
    // that is no ObjectIterable, "Prefix: " + UUID + " not found" for a snapshot without the
    // query's prefix.
    PyObject *PyAPI_splitBySnapshots(PyObject *, PyObject *const *args, Py_ssize_t count);

}
