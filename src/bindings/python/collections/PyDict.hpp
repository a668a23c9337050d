// Dict: the Python type of a stored object_model::Dict (a DictRecord, CollectionRecords.hpp),
// used as Python code uses a dict: items read, assigned and deleted by key, len, in, get, pop,
// setdefault, update, clear, copy, fromkeys, the keys, values and items views (PyDictView.hpp),
// == with a Dict or a plain dict, and the repr of a plain dict. Entries are filed under the
// stable hash of their (migrated, PyDictKey.hpp) key and told apart by Python equality; a key
// equal to a stored one keeps the stored key and gets the new value. Its iterator type
// (halvek.DictIterator, the collection iterator family of PyIterator.hpp) walks keys, values or
// items in hash order and goes on after the dict changes. A Dict called directly is an empty
// shell whose operations raise "no longer accessible".
// Not thread-safe: every slot runs with the interpreter's global lock, under the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/ObjectLoad.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The slots and methods of the Dict and DictIterator types.
    void setDictSlots(PyTypeObject &type) noexcept;
    void setDictIteratorSlots(PyTypeObject &type) noexcept;

    // The object's type is exactly Dict.
    bool DictObject_Check(PyObject *object) noexcept;

    // The module function dict([mapping or pairs], **pairs): a new Dict in the current prefix.
    PyObject *PyAPI_makeDict(PyObject *, PyObject *args, PyObject *kwargs);

    // A new Dict in the fixture filled as update(*args, **kwargs) fills one (args a tuple,
    // kwargs a dict or null), cached under its address; null with the Python error set when
    // update fails (the new dict goes).
    shared_py_object tryMake_HVKDict(const swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                                     AccessFlags access);

    // The dict case of the recursive load: a new plain dict of the loaded keys and values.
    shared_py_object tryLoadDict(PyObject *dict, PyObject *kwargs, LoadPath &path);

}
