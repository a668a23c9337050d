// ObjectIterator: one pass over a query (types.ObjectIterator), a PySharedWrapper over a shared
// object_model::ObjectIterator, which the query's prefix keeps in its iterator pool while it
// lives, so that a commit or refresh detaches it and the pass goes on where it stood. Each step
// yields the next stored object, or a tuple of it and its decorations when the query has
// observers. The type itself is PyObjectIteratorType (Types.hpp).
// Not thread-safe: every slot runs in the entry frame (API lock, global lock); the deallocation
// takes the API lock too, as a commit or refresh walks the pool under it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/ObjectIterator.hpp>

namespace hvk::python
{

    using ObjectIteratorObject = PySharedWrapper<object_model::ObjectIterator>;

    // A new ObjectIterator sharing the pass (the caller registers it with the pool).
    // MemoryException "Unable to allocate ObjectIterator" when the allocator fails.
    shared_py_object makeObjectIterator(std::shared_ptr<object_model::ObjectIterator> iterator);

}
