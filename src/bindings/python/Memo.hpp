// Memo objects: the Python objects whose attributes live in a prefix. A memo object is a
// PyWrapperWithDict record over its core object: object_model::Object for the mutable kind
// (MemoRecord), object_model::ObjectImmutableImpl for the immutable kind (MemoImmutableRecord).
// This header gives the two records, the slot functions of each kind that a memo type is built
// from, the tests that tell memo objects and memo types (by their deallocation slot, never by a
// flag or a name), the external reference count and the rule for plain attribute names.
// Not thread-safe: everything runs with the interpreter's global lock held.
// Invariant: a memo type's instances are records of exactly its kind; the record's dictionary
// pointer sits at DICT_OFFSET, where the type's instance-dictionary offset points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWrapper.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>

namespace hvk::python
{

    using MemoRecord = PyWrapperWithDict<object_model::Object<PyToolkit>, true>;
    using MemoImmutableRecord = PyWrapperWithDict<object_model::ObjectImmutableImpl<PyToolkit>, true>;

    // Slots, one instance per kind (MemoT is MemoRecord or MemoImmutableRecord).
    template <typename MemoT> PyObject *PyAPI_MemoObject_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    template <typename MemoT> void PyAPI_MemoObject_del(PyObject *self);
    template <typename MemoT> int PyAPI_MemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs);
    template <typename MemoT> PyObject *PyAPI_MemoObject_getattro(PyObject *self, PyObject *name);
    template <typename MemoT> int PyAPI_MemoObject_setattro(PyObject *self, PyObject *name, PyObject *value);
    template <typename MemoT> PyObject *PyAPI_MemoObject_dir(PyObject *self, PyObject *);
    template <typename MemoT> PyObject *PyAPI_MemoObject_get_dict(PyObject *self, void *);
    template <typename MemoT> PyObject *PyAPI_MemoObject_rq(PyObject *self, PyObject *other, int op);
    template <typename MemoT> PyObject *PyAPI_MemoObject_str(PyObject *self);
    template <typename MemoT> int MemoObject_traverse(PyObject *self, visitproc visit, void *arg);
    template <typename MemoT> int MemoObject_clear(PyObject *self);
    // Both kinds share these.
    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    Py_hash_t PyAPI_MemoHash(PyObject *self);

    // The slot table of a kind's memo types, terminated by a zero entry; the new slot is the
    // first entry (PyMemoType_FromSpec appends the one that wins).
    template <typename MemoT> const PyType_Slot *getCommonSlots() noexcept;

    // A new instance of a memo type from its allocator with no core object in it yet (the
    // unload code builds one); null with the allocator's error.
    PyObject *MemoObjectStub_new(PyTypeObject *type);

    template <typename MemoT> bool PyMemoType_Check(PyTypeObject *type) noexcept
    {
        return type && type->tp_dealloc == &PyAPI_MemoObject_del<MemoT>;
    }
    inline bool PyAnyMemoType_Check(PyTypeObject *type) noexcept
    {
        return PyMemoType_Check<MemoRecord>(type) || PyMemoType_Check<MemoImmutableRecord>(type);
    }
    template <typename MemoT> bool PyMemo_Check(PyObject *object) noexcept
    {
        return object && PyMemoType_Check<MemoT>(Py_TYPE(object));
    }
    inline bool PyAnyMemo_Check(PyObject *object) noexcept { return object && PyAnyMemoType_Check(Py_TYPE(object)); }
    // The type's constructor is the singleton one.
    inline bool PyMemoType_IsSingleton(PyTypeObject *type) noexcept
    {
        return PyAnyMemoType_Check(type) && type->tp_new == &PyAPI_MemoObject_new_singleton;
    }

    // The references of the store's own holders (the language cache, atomic contexts, pending
    // tag batches) to a memo object that has its core object; the default for any other object.
    std::uint32_t getExtRefcount(PyObject *object, std::uint32_t default_count = 1) noexcept;

    // Names beginning with "_X__" stay plain Python attributes, in the instance dictionary.
    inline bool isPersistentAttrName(const char *name) noexcept { return std::strncmp(name, "_X__", 4) != 0; }

}
