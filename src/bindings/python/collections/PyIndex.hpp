// Index: the Python type of the persistent range index (types.Index), a PyWrapper over an
// object_model::Index of the real toolkit (IndexRecord): memo objects of its prefix entered
// under int, date, time, datetime or Decimal keys, or None. add and remove buffer a change;
// len, sort (a query's results ordered by key) and range or select (the objects of a key range)
// apply the buffer first, and so do flush and every commit; clear empties the index. The results
// of sort and range are new ObjectIterables. While the buffer holds changes the object holds a
// reference to itself (see holdWhileDirty in the source), which the index gives back when it
// reports itself flushed, so buffered changes never go with the last Python reference. The
// module function index and the toolkit's unload make them; a record made by calling the type
// holds nothing, and every operation on it raises the wrapper's "no longer accessible" error.
// Not thread-safe: every slot runs in the entry frame (API lock, global lock); add, remove,
// flush, clear and the creator open the atomic mutation scope before it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    // The slots and methods of the type, set on its static type object.
    void setIndexSlots(PyTypeObject &type) noexcept;

    // index(): a new empty Index in the current prefix. TypeError "Index object does not accept
    // arguments" for any argument.
    PyObject *PyAPI_makeIndex(PyObject *, PyObject *const *args, Py_ssize_t count);

    // Binds the range index's member operations to the module's toolkit; run at start-up.
    void bindIndexToolkit();

}
