// The keys, values and items views of a Dict: records of DictViewObjectType (named "Dict", as
// the dict type is), each holding an object_model::DictView, which keeps the Dict object alive.
// A view has len (the dict's size now) and iter (a new DictIterator of its kind, which goes on
// after the dict changes, as iter(d)'s does) and nothing else: membership walks it. The type is
// readied when the first view is made and is not in the types sub-module; called directly it
// gives an empty shell whose operations raise "no longer accessible".
// Not thread-safe: every slot runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/dict/Dict.hpp>

namespace hvk::python
{

    using DictViewRecord = PyWrapper<object_model::DictView<PyToolkit>, false>;

    // The slots of DictViewObjectType.
    void setDictViewSlots(PyTypeObject &type) noexcept;

    // A new view of the kind over the dict of the Dict object.
    shared_py_object makeDictView(PyObject *owner, object_model::IteratorType type);

}
