// The module functions that look at one stored object or change it directly: a stored class's
// member renamed, a memo type's info, reference counts, the singleton test, addresses, the Python
// type of an object, attribute writes to many targets, and touching objects so that a commit
// counts them as modified. Embedded memo objects answer for their place in their root's record:
// their address is inside it and their counts are the root's.
// Not thread-safe: every body runs with the interpreter's global lock and the API lock held; the
// bodies that write (rename_field, touch, getrefcount's flush of pending tags) take a FixtureLock
// of the fixture they change and release it before they return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // Renames the member of the memo type's stored class in the type's prefix, opened
    // read-write (AccessTypeException "Unable to update the read-only prefix: " + name for one
    // open read-only). InputException "Class not found: " + type name when the prefix has no
    // class for the type, and the class's own refusals (an unknown member, a taken name).
    // Requires: a type object.
    shared_py_object tryRenameField(PyTypeObject *type, const char *from_name, const char *to_name);

    // A new dict filled by the memo type's info function; TypeError "Invalid argument type"
    // (set) for anything but a memo type.
    shared_py_object tryGetMemoTypeInfo(PyObject *type);

    // References to a stored object that keep it alive, by kind:
    // - a memo object: object references plus the tag references beyond its type tags (tags
    //   still queued are flushed first); a pending one answers from its initializer; an
    //   embedded one with its root's;
    // - a Class object: the tag and object references of its class record;
    // - a memo type: the sum of those of its class in every open prefix that has one (0 when
    //   none has);
    // - anything else: InputException "Unable to retrieve ref count for type: " + type name.
    // ReferenceError "Memo instance expired" (set) for an expired memo object.
    shared_py_object tryGetRefCount(PyObject *object);

    // Whether a mutable memo object's class is a singleton class; ReferenceError "Memo instance
    // expired" (set) for an expired one. Requires: a mutable memo object.
    shared_py_object TryPyAPI_isSingleton(PyObject *object);

    // The address as an unsigned int: an embedded memo object's inside its root's record, a
    // memo object's record's (InternalException "Object instance does not exist yet (did you
    // forget to use hvk.materialized(self) in constructor ?)" while pending). InputException
    // "Unable to retrieve address for type: " + type name for anything else.
    shared_py_object tryGetAddress(PyObject *object);

    // The Python type of a value; of a memo object, the type its stored class has in this process
    // (ClassNotFoundException "Could not find type: " + class name when none has been decorated).
    shared_py_object tryGetType(PyObject *object);

    // Sets every keyword's value as the attribute of its name on each target in turn (kwargs may
    // be null: nothing is set). RuntimeError "Failed to set attribute '" + name + "'" (set) for a
    // write that fails, which stops there: earlier writes stay. TypeError "Dictionary keys must
    // be strings" (set) for a name that is not a str. Requires: targets a tuple, kwargs a dict.
    shared_py_object tryAssign(PyObject *targets, PyObject *kwargs);

    // Marks each stored memo object as modified in the current transaction without changing it
    // (registered with the open atomic section first); pending objects are skipped, an expired
    // one stops the walk with ReferenceError "Memo instance expired" (set). InputException
    // "Invalid object type: " + type name + " (Memo expected)" for anything but a memo object
    // with its own record kind.
    shared_py_object tryTouch(PyObject *const *objects, Py_ssize_t count);

}
