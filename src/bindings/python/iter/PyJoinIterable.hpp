// The Python face of joins: the module function join, joinIn (which a snapshot's join shares),
// and the slots of the JoinIterable and JoinIterator types. A JoinIterable object shares the
// core join; a JoinIterator object holds the very pass JoinIterable::iter registered with the
// prefix's iterator pool, so that the pool detaches the pass that Python goes on with after a
// commit or refresh.
// Not thread-safe: every slot runs with the global lock held and under the API lock, the
// deallocations too (a background refresh detaches the pool's passes under the API lock).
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
    using JoinIteratorRecord = PySharedWrapper<object_model::JoinIterator>;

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

    // The records, slots and deallocations of the two types, set on their static type objects.
    void setJoinIterableSlots(PyTypeObject &type) noexcept;
    void setJoinIteratorSlots(PyTypeObject &type) noexcept;

}
