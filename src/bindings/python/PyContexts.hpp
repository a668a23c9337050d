// The entry points of the Python context managers and of commit: begin_atomic and
// begin_async_atomic open an atomic section, begin_locked a locked section, and commit commits
// every read-write prefix unless the caller is inside its own atomic section.
// Each takes its section's mutex with the interpreter lock let go, then the API mutex, in the
// workspace's lock order (atomic or locked-section mutex, API mutex, interpreter lock).
// Called on a Python thread that holds the interpreter lock and not the API mutex.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <workspace/AtomicContext.hpp>
#include <workspace/LockedContext.hpp>

namespace hvk
{
    class Workspace;
}

namespace hvk::python
{

    // InputException "beginAtomic requires no arguments" for a non-empty argument tuple, then
    // AtomicContext's "hvk.atomic is synchronous; use hvk.async_atomic() inside asyncio tasks"
    // (or, async, "hvk.async_atomic requires a running asyncio task").
    std::unique_ptr<AtomicContext> beginAtomic(const std::shared_ptr<Workspace> &workspace, PyObject *args);
    std::unique_ptr<AtomicContext> beginAsyncAtomic(const std::shared_ptr<Workspace> &workspace, PyObject *args);

    // Waits out a running autocommit cycle for a thread's outermost section only.
    std::unique_ptr<LockedContext> beginLocked(const std::shared_ptr<Workspace> &workspace);

    // InputException "hvk.commit cannot run inside an active hvk.atomic" for the sections' owner;
    // another asyncio task of the owner gets the other-task error; another thread waits for the
    // owner's outermost section to end. True when any prefix made a new state.
    bool commit(Workspace &workspace);

}
