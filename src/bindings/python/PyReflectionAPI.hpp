// The module functions that tell Python which prefixes exist, which are open for writing, which
// prefix an object, type or query belongs to, which is current and which memo classes a prefix
// holds, and set_prefix, which moves a memo object being initialised to another prefix.
// A prefix is shown as its descriptor, the tuple (name, uuid). These calls never make a prefix
// file: a prefix they have to open is opened read-only, and a missing one is reported, not made.
// Requires: the interpreter's global lock; each entry takes the API lock itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // _get_prefix_of(object): the descriptor of the object's prefix; (None, uuid) for the id
    // text of an object whose prefix is not open; (name, 0) for a scoped memo type or Enum
    // whose prefix file does not exist; None for anything that belongs to no prefix (an invalid
    // id text, an unscoped type, a value of no prefix).
    PyObject *PyAPI_getPrefixOf(PyObject *, PyObject *args);
    // _get_current_prefix(): the current prefix's descriptor (positional arguments ignored).
    PyObject *PyAPI_getCurrentPrefix(PyObject *, PyObject *args);
    // set_prefix(object, prefix=None): for object None the prefix as given; a pending memo
    // object is moved to the prefix (opened read-write) and the name returned. TypeError
    // "Invalid object type" for anything else, "Unable to change scope of an existing singleton
    // instance" for a stored singleton.
    PyObject *PyAPI_setPrefix(PyObject *, PyObject *args, PyObject *kwargs);
    // _get_prefixes(): the descriptors of every prefix file under the root, open or not.
    PyObject *PyAPI_getPrefixes(PyObject *, PyObject *);
    // _get_mutable_prefixes(): the descriptors of the prefixes open read-write.
    PyObject *PyAPI_getMutablePrefixes(PyObject *, PyObject *);
    // _get_memo_class(object): the class information of a stored memo object. TypeError
    // "getMemoClass requires exactly 1 argument", "Invalid argument type"; RuntimeError "Memo
    // object has no instance" for a pending one, "Object instance inaccessible" once its prefix
    // is closed.
    PyObject *PyAPI_getMemoClass(PyObject *, PyObject *const *args, Py_ssize_t count);
    // _get_memo_classes(prefix_name=None, prefix_uuid=0): the class information of every class
    // of the prefix (the current one when neither is given), opened read-only when not open.
    // TypeError "Invalid argument type", "Invalid argument type: prefix_name", "Unable to
    // extract prefix name"; InputException "Prefix name and UUID mismatch".
    PyObject *PyAPI_getMemoClasses(PyObject *, PyObject *args, PyObject *kwargs);

    // A new list of the class information of every class of the fixture, in class-index order.
    shared_py_object getMemoClasses(const Fixture &fixture);

}
