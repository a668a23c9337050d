// The Python iterators of the stored collections: one record per core iterator type (a
// PySharedWrapper of the core's iterator, which holds a reference to the collection's object),
// with the slots every such iterator type shares. A record made by calling the type directly
// holds no iterator; next on it raises the wrapper's "no longer accessible" error.
// IteratorT needs: isAccessible(), bool is_end() (re-positioning first when marked) and
// ObjectSharedPtr next(). A step once the collection's prefix is closed raises "Object instance
// inaccessible".
// Not thread-safe: slots run with the interpreter's global lock, next under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyCollection.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    template <typename IteratorT> using IteratorRecord = PySharedWrapper<IteratorT>;

    // tp_new: an empty record; the arguments are ignored.
    template <typename IteratorT> PyObject *IteratorObject_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        return type->tp_alloc(type, 0);
    }

    template <typename IteratorT> PyObject *PyAPI_IteratorObject_iter(PyObject *self)
    {
        Py_INCREF(self);
        return self;
    }

    // The iterator's next item, or null at the end.
    template <typename IteratorT> shared_py_object stepIterator(IteratorT &iterator)
    {
        if (!iterator.isAccessible()) {
            throwInaccessible();
        }
        if (iterator.is_end()) {
            return {};
        }
        return iterator.next();
    }

    // The next item, or null with StopIteration set (without a value) at the end.
    template <typename IteratorT> shared_py_object tryIteratorObject_iternext(PyObject *self)
    {
        shared_py_object item = stepIterator(reinterpret_cast<IteratorRecord<IteratorT> *>(self)->modifyExt());
        if (!item) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        return item;
    }

    template <typename IteratorT> PyObject *PyAPI_IteratorObject_iternext(PyObject *self)
    {
        return runLocked([self] { return tryIteratorObject_iternext<IteratorT>(self); });
    }

    template <typename IteratorT> void IteratorObject_del(PyObject *self)
    {
        deallocWrapper<IteratorRecord<IteratorT>, true>(self);
    }

    // A new object of the iterator type holding the core iterator.
    template <typename IteratorT>
    shared_py_object tryMakeIterator(PyTypeObject &type, std::shared_ptr<IteratorT> iterator)
    {
        shared_py_object object = allocateStatic(type);
        reinterpret_cast<IteratorRecord<IteratorT> *>(object.get())->m_ext = std::move(iterator);
        return object;
    }

    // The slots of an iterator type over IteratorT.
    template <typename IteratorT> void setIteratorSlots(PyTypeObject &type) noexcept
    {
        type.tp_basicsize = sizeof(IteratorRecord<IteratorT>);
        type.tp_new = IteratorObject_new<IteratorT>;
        type.tp_dealloc = IteratorObject_del<IteratorT>;
        type.tp_iter = PyAPI_IteratorObject_iter<IteratorT>;
        type.tp_iternext = PyAPI_IteratorObject_iternext<IteratorT>;
    }

}
