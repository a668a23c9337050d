// PyTag and PyCompositeTag: the "halvek.Tag" and "halvek.CompositeTag" objects. A Tag holds one
// object_model::TagDef (a memo object, a memo type or an expired reference used as a tag), a
// CompositeTag one object_model::CompositeTagDef (its items, each kept alive). as_tag makes
// them; the tag managers and the queries read them through the object hooks.
// A Tag hashes and compares by its definition (a type tag by its type object); a CompositeTag
// by the identity of its items, in order.
// Not thread-safe: used with the interpreter's global lock held; the Tag's hash and
// deallocation take no API lock, every other slot does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/TagDef.hpp>

namespace hvk::python
{

    using PyTag = PyWrapper<object_model::TagDef, false>;
    using PyCompositeTag = PyWrapper<object_model::CompositeTagDef, false>;

    // The object's type is exactly the Tag (CompositeTag) type.
    bool PyTag_Check(PyObject *object) noexcept;

    // Slots of "halvek.Tag"; the constructor ignores its arguments and gives an empty tag.
    PyObject *PyTagDefault_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    Py_hash_t PyAPI_PyTag_hash(PyObject *self);
    PyObject *PyAPI_PyTag_richcompare(PyObject *self, PyObject *other, int op);
    void PyTag_del(PyObject *self);

    // Slots of "halvek.CompositeTag"; the constructor gives a composite of no items.
    PyObject *PyCompositeTagDefault_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    Py_hash_t PyAPI_PyCompositeTag_hash(PyObject *self);
    PyObject *PyAPI_PyCompositeTag_richcompare(PyObject *self, PyObject *other, int op);
    void PyCompositeTag_del(PyObject *self);

    // The module function as_tag (fast call): an object tag of a memo object or an expired
    // reference, a type tag of a memo type, a composite of a tuple's items or of two or more
    // arguments. TypeError "as_tag: Expected at least 1 argument" and "as_tag: Expected a memo
    // object"; InputException "as_tag: composite tag requires at least 2 items".
    PyObject *PyAPI_asTag(PyObject *, PyObject *const *args, Py_ssize_t count);

    // The hooks' extractors: what a Tag (CompositeTag) holds, or null for another object.
    object_model::TagDef *tagDefOf(PyObject *object) noexcept;
    const object_model::CompositeTagDef *compositeTagDefOf(PyObject *object) noexcept;

}
