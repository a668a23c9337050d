// What Python is shown of a stored class: its attribute pairs, its flags, its singleton's id and
// the 5-tuple of its type information, as the Class object's methods and the module's
// reflection functions give them.
// Not thread-safe: callers hold the API lock and the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/class/Class.hpp>

namespace hvk::python
{

    // The id text of the singleton of a singleton class whose instance exists; None otherwise.
    shared_py_object getSingletonUUID(const object_model::Class &cls);

    // A new list of (member name, 1 when the member has a field, else 0), in no particular order.
    shared_py_object tryGetClassAttributes(const object_model::Class &cls);

    // A new dict of the stored options, in this order: "singleton", "no_default_tags",
    // "immutable", "intern", "protect_fields", "access_control".
    shared_py_object tryGetTypeFlags(const object_model::Class &cls);

    // (type name, module name, class id text, type flags, singleton id text or None);
    // InternalException "Module name not found for class " + name without a module name.
    shared_py_object tryGetTypeInfo(const object_model::Class &cls);

    // The attribute pairs of the memo type's class in the type's prefix (for an unscoped type,
    // else in the first other open prefix that has it); InputException "Class not found: " +
    // type name when none has it. Requires: a memo type.
    shared_py_object tryGetAttributes(PyTypeObject *type);

}
