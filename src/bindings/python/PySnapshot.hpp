// Snapshot: the Python face of a read-only view of the workspace (types.Snapshot), a
// PySharedWrapper over a shared core Snapshot: normally a WorkspaceView, the Workspace itself
// when get_snapshot_of is given an object of the head. Objects fetched, tested and found
// through it show the state the view was taken at. The module functions snapshot and
// get_snapshot_of make them; __exit__ lets the view go, after which every use raises the
// wrapper's "no longer accessible" error. The type itself is PySnapshotObjectType (Types.hpp).
// Not thread-safe: every slot and method runs in the entry frame (API lock, global lock), the
// deallocation under the API lock too, since letting the last holder of a view go closes its
// prefixes.
// Invariant: a Snapshot object never closes the head workspace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::python
{

    using SnapshotRecord = PySharedWrapper<Snapshot>;

    // The object's type is exactly the Snapshot type.
    bool PySnapshot_Check(PyObject *object) noexcept;
    // A new Snapshot object sharing the view.
    shared_py_object makeSnapshot(std::shared_ptr<Snapshot> snapshot);

    // snapshot(state_num=None, prefix_state_nums=None, frozen=False): each of the first two an
    // int (the state of every prefix) or a dict of prefix name to int; anything else is ignored.
    // TypeError "Invalid arguments" when the arguments do not parse, "Duplicate state_num
    // argument", "Invalid argument type" (a dict key that is no str or value that is no int),
    // "Conflicting state numbers requested for the same prefix: " + name; InputException
    // "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be
    // requested)". With no state asked for, read-only prefixes are brought up to date first.
    PyObject *PyAPI_getSnapshot(PyObject *, PyObject *args, PyObject *kwargs);
    // get_snapshot_of(obj): the snapshot a memo object was read through. TypeError
    // "get_snapshot_of requires exactly 1 argument", "Invalid argument type (must be a memo
    // object)".
    PyObject *PyAPI_getSnapshotOf(PyObject *, PyObject *const *args, Py_ssize_t count);

    // The record size, slots, methods and deallocation of the type, set on its static type object.
    void setSnapshotSlots(PyTypeObject &type) noexcept;

}
