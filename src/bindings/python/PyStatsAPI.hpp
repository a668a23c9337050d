// The module functions that report the state of the workspace, its prefixes and memo classes as
// plain dicts: the page cache, the language-object cache, a prefix, its storage, a memo class and
// the slabs of the current prefix. None of them changes stored data (get_type_stats may refresh a
// read-only prefix first). Counts of different keys are read one after another and need not form
// one consistent picture.
// Thread-safety: each runs its body in the entry frame under the API lock (runSafe.hpp); the
// recycler, the language cache and the storage take their own locks while they count.
// Requires: the calling thread holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // {"size", "P_size": {"P0", "P1"}, "capacity", "deferred_free_count", "lang_cache_size"}.
    PyObject *PyAPI_getCacheStats(PyObject *, PyObject *);
    // {"size", "capacity"} of the language-object cache.
    PyObject *PyAPI_getLangCacheStats(PyObject *, PyObject *);
    // The optional "prefix" names an open prefix, else the current one.
    PyObject *PyAPI_getPrefixStats(PyObject *, PyObject *args, PyObject *kwargs);
    // "dp_size_uncommited" first, then what the storage reports; "dp_size_total" counts the
    // uncommitted bytes.
    PyObject *PyAPI_getStorageStats(PyObject *, PyObject *args, PyObject *kwargs);
    // The class of a memo type: in the named prefix (opened read-only when it is not open), else
    // in the type's own prefix or the current one, then in any other open prefix.
    // InputException "type must be a halvek memo type", "Class not found: " + type name.
    PyObject *PyAPI_getTypeStats(PyObject *, PyObject *args, PyObject *kwargs);
    // Slab number -> {"size", "admin_space_size", "remaining_capacity", "max_alloc_size"} of the
    // current prefix's meta allocator.
    PyObject *PyAPI_getSlabMetrics(PyObject *, PyObject *);

}
