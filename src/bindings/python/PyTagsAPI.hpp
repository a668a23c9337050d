// TagSet: the "TagSet" object that no(...) makes, a negated group of tags for a query argument
// (a PyWrapper over object_model::TagSet, which keeps its tags alive). The type has no
// constructor: Python code gets tag sets from no alone.
// Not thread-safe: used with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <object_model/tags/TagSet.hpp>

namespace hvk::python
{

    using PyTagSet = PyWrapper<object_model::TagSet, false>;

    // The object's type is the TagSet type or a subtype.
    bool TagSet_Check(PyObject *object) noexcept;
    // The hooks' extractor: what a TagSet holds, or null for another object.
    const object_model::TagSet *tagSetOf(PyObject *object) noexcept;

    // The module function no (fast call): a negated TagSet of the arguments, in order, which
    // are not examined here.
    PyObject *negTagSet(PyObject *, PyObject *const *args, Py_ssize_t count);
    // The TagSet type's deallocation: the held references go.
    void PyTagSet_del(PyObject *self);

}
