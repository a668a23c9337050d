// JoinIterable: a join query (types.JoinIterable), a PySharedWrapper over a shared
// object_model::JoinIterable, counted, truth-tested and iterated any number of times, each
// iteration a JoinIterator (iter/PyJoinIterator.hpp). The module function join and joinIn (which
// a snapshot's join shares) make them. The type itself is PyJoinIterableType (Types.hpp).
// Not thread-safe: every slot runs in the entry frame (API lock, global lock); the deallocation
// takes the API lock too, as a background refresh reaches the prefix under it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/JoinIterable.hpp>

namespace hvk
{
    class Snapshot;
}

namespace hvk::python
{

    using JoinIterableRecord = PySharedWrapper<object_model::JoinIterable>;

    // join(*dimensions, on=..., prefix=None): a new JoinIterable. TypeError "join() missing 1
    // required keyword argument: 'on'" and a prefix that is no str or bytes are raised before the
    // API lock is taken; other keywords are ignored.
    PyObject *PyAPI_join(PyObject *, PyObject *args, PyObject *kwargs);

    // A new JoinIterable object over the join of the dimension arguments by the tags of the
    // objects of on, in the snapshot (a read-only prefix brought up to date first); a context
    // object (may be null) is kept alive with the join. Fails as object_model::getJoinParams.
    // Requires: the global lock and the API lock.
    shared_py_object joinIn(Snapshot &, PyObject *const *args, std::size_t count, PyObject *on, PyObject *context,
                            const char *prefix_name);

    // The record size, slots and deallocation of the type, set on its static type object.
    void setJoinIterableSlots(PyTypeObject &type) noexcept;

}
