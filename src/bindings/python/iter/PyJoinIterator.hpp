// JoinIterator: one pass over a join (types.JoinIterator), a PySharedWrapper over the very
// object_model::JoinIterator that JoinIterable::iter registered with the prefix's iterator pool,
// so that a commit or refresh detaches it and the pass goes on where it stood. Each step yields
// the next tuple of one object per dimension. The type itself is PyJoinIteratorType (Types.hpp).
// Not thread-safe: every slot runs in the entry frame (API lock, global lock); the deallocation
// takes the API lock too, as a commit or refresh walks the pool under it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/JoinIterable.hpp>

namespace hvk::python
{

    using JoinIteratorRecord = PySharedWrapper<object_model::JoinIterator>;

    // A new JoinIterator holding the pass; MemoryException "Unable to allocate JoinIterator" when
    // the allocator fails.
    shared_py_object makeJoinIterator(std::shared_ptr<object_model::JoinIterator> pass);

    // The record size, slots and deallocation of the type, set on its static type object.
    void setJoinIteratorSlots(PyTypeObject &type) noexcept;

}
