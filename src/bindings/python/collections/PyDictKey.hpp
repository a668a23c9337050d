// migratedKey: the key a persistent Dict files and finds an entry under. An enum value of another
// prefix stands for the value of the same name in the dict's prefix's enum of the same
// definition, a tuple that holds one (at any depth) for a new tuple of its migrated items; any
// other key is itself. So a key made in one prefix finds the entry that the equivalent key of
// the dict's own prefix was filed under.
// Not thread-safe: callers hold the interpreter's global lock and the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    enum class KeyUse : bool
    {
        // finding an entry, which writes nothing
        LOOKUP,
        // filing one
        STORE
    };

    // The key as the dict's fixture knows it (a new reference; the key itself when nothing needs
    // migrating). STORE finds the equivalent enum or, in a writable prefix, creates it under a
    // FixtureLock it takes (its refusals; InputException "Unable to migrate EnumValue: " + the
    // value + " to prefix: " + name when it can be had neither way). LOOKUP creates nothing: null
    // when the fixture lacks the enum or its value, as no entry can then be filed under the key.
    // InputException "Object no longer available" when a value's own prefix is closed.
    shared_py_object migratedKey(const swine_ptr<Fixture> &fixture, PyObject *key, KeyUse use);

}
