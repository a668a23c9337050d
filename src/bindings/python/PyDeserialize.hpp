// tryDeserialize: a value restored from the byte form that serialize gives (a u16 TypeId, then
// the value's own body) in a snapshot: a query (13) over the snapshot's prefixes, an enum value
// (111) or an enum value representation (114), with the snapshot's current prefix as its
// context. Bytes after the body are ignored. Shared by deserialize and Snapshot.deserialize.
// Not thread-safe: callers hold the interpreter's global lock and the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk
{
    class Snapshot;
}

namespace hvk::python
{

    // TypeError "Invalid argument type (expected bytes)" for anything but bytes (subtypes too);
    // InternalException "Not enough bytes to read" for fewer than two bytes, InputException
    // "Unsupported serialized type id: " + the id for another id; the body readers' refusals.
    shared_py_object tryDeserialize(Snapshot &snapshot, PyObject *data);

}
