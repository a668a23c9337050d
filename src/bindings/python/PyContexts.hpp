// The Python atomic and locked contexts and the entry points that open them: begin_atomic and
// begin_async_atomic open an atomic section (halvek.AtomicContext, ended by close or cancel),
// begin_locked a locked section (halvek.LockedContext, whose close reports the prefixes changed
// inside it), and commit commits every read-write prefix unless the caller is inside its own
// atomic section.
// Each takes its section's mutex with the interpreter lock let go, then the API mutex, in the
// workspace's lock order (autocommit and locked-section mutexes, atomic mutex, API mutex,
// interpreter lock). Called from user code inside another halvek call (the caller holds the API
// mutex), they only try their mutexes, since whoever holds one may be waiting for the API mutex:
// a busy one raises InputException name + " cannot wait inside another halvek call: the store is
// busy".
// Called on a Python thread that holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/LockedContext.hpp>

namespace hvk
{
    class Workspace;
}

namespace hvk::python
{

    // The records of halvek.AtomicContext and halvek.LockedContext (PyAtomicType, PyLockedType),
    // their methods and deallocations. A record holds its context in place from its begin_ call
    // on. Dropping an atomic context that is still active cancels it (the changes made inside go,
    // and the atomic mutex with them, so that no other thread waits for an end that cannot come);
    // dropping an open locked context ends its section unreported. A context belongs to the
    // thread that opened it: its close and cancel on another thread raise the core's refusal,
    // and dropped open on another thread it waits for its own thread's next call, which ends
    // it (DroppedContexts).
    using PyAtomicContext = PyWrapper<AtomicContext, false>;
    using PyLockedContext = PyWrapper<LockedContext, false>;
    extern PyMethodDef PyAtomic_methods[];
    extern PyMethodDef PyLocked_methods[];
    void PyAtomic_dealloc(PyObject *self) noexcept;
    void PyLocked_dealloc(PyObject *self) noexcept;

    // Module functions (fast call). begin_atomic / begin_async_atomic: TypeError "beginAtomic
    // requires no arguments"; InputException "hvk.atomic is synchronous; use hvk.async_atomic()
    // inside asyncio tasks" (async: "hvk.async_atomic requires a running asyncio task"); the
    // owner-changed error of AtomicContext for another execution than the sections' owner.
    PyObject *PyAPI_beginAtomic(PyObject *, PyObject *const *args, Py_ssize_t count);
    PyObject *PyAPI_beginAsyncAtomic(PyObject *, PyObject *const *args, Py_ssize_t count);
    // TypeError "beginLocked allows no arguments".
    PyObject *PyAPI_beginLocked(PyObject *, PyObject *const *args, Py_ssize_t count);
    // Takes no lock. TypeError "_in_async_task requires no arguments".
    PyObject *PyAPI_inAsyncTask(PyObject *, PyObject *const *args, Py_ssize_t count);

    // The C++ forms of begin_atomic, begin_async_atomic and begin_locked (no argument check).
    std::unique_ptr<AtomicContext> beginAtomic(const std::shared_ptr<Workspace> &workspace);
    std::unique_ptr<AtomicContext> beginAsyncAtomic(const std::shared_ptr<Workspace> &workspace);
    std::unique_ptr<LockedContext> beginLocked(const std::shared_ptr<Workspace> &workspace);

    // What commit holds while it commits: the atomic mutex. InputException "hvk.commit cannot run
    // inside an active hvk.atomic" for the sections' owner; another asyncio task of the owner gets
    // the other-task error; another thread waits for the owner's outermost section to end.
    AtomicContext::Lock lockForCommit();
    // lockForCommit, then the workspace's commit under the API lock. True when any prefix made a
    // new state.
    bool commit(Workspace &workspace);

}
