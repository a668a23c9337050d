// The per-kind operations of Python objects, each a table of functions indexed by the object's
// bindings::TypeId (TYPE_ID_SLOTS entries, a function-local static filled on first use and never
// changed): the fixture an object belongs to, its id text, and its deletion. An object whose type
// has no TypeId raises the type manager's InputException "Type unsupported by halvek: " + name
// before any table is asked.
// Kinds with entries: memo objects of both kinds (100, 119), enum values (111), queries (13),
// expired-reference placeholders (117, ids only) and the stored lists, dicts, tuples, sets and
// indexes (fixtures only). Thread-safe to fill; every call holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // The object's fixture; empty for a kind without an entry (weak sets and byte arrays among
    // them). A memo object that has lost its fixture raises InternalException "Object is no
    // longer accessible"; an enum value whose prefix is closed InputException "Object no longer
    // available"; a collection record that holds nothing InternalException "Instance of type:
    // ... is no longer accessible".
    swine_ptr<Fixture> getFixtureOf(PyObject *object);

    // The object's id text as a new str: a memo object's ObjectId {prefix UUID, unique address,
    // OBJECT_REF} (a pending one is written first; null with the Python error when that fails),
    // a placeholder's the same of the object it stood for, a query's the 52-character text of
    // its signature. InputException "Unable to generate UUID for: " + type name + " type" for
    // any other kind.
    shared_py_object tryGetUUID(PyObject *object);

    // Deletes the object by its kind: a mutable memo object as MemoObject_drop does; nothing
    // for the kinds without an entry.
    void dropInstance(bindings::TypeId type_id, PyObject *object);

}
