// ObjectIterable: the Python face of a query (types.ObjectIterable), a PySharedWrapper over a
// shared object_model::ObjectIterable. Counted, truth-tested, indexed by a tuple of positions,
// sliced, compared, signed and iterated any number of times; a predicate-only query refuses the
// first four with PermissionError. The type called directly gives an empty one, whose use
// raises. The type itself is PyObjectIterableType (Types.hpp).
// Not thread-safe: every slot runs in the entry frame (API lock, global lock), and the query
// goes under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/ObjectIterable.hpp>

namespace hvk::python
{

    using ObjectIterableObject = PySharedWrapper<object_model::ObjectIterable>;

    // A new ObjectIterable sharing the query. MemoryException "Unable to allocate ObjectIterable"
    // when the allocator fails.
    shared_py_object makeObjectIterable(std::shared_ptr<object_model::ObjectIterable> iterable);
    // The object's type is exactly the ObjectIterable type.
    bool PyObjectIterable_Check(PyObject *object) noexcept;
    // The query an ObjectIterable holds (InternalException when it holds none); null for any
    // other object. The toolkit's hook for query objects.
    const object_model::ObjectIterable *tryGetObjectIterable(PyObject *object);

    // The data-filter step of a query about to be used: nothing when it already has its
    // data-filter predicates, else what the step collects for its prefix and class is added.
    // Raises the step's PermissionException.
    void ensureDataFilterPredicates(object_model::ObjectIterable &iterable);

}
