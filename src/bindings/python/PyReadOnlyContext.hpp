// PyReadOnlyContext: one read-only section of a Python context, the record behind a
// "halvek.ReadOnlyContext" (begin_read_only). The sections of a context are the context
// variable "halvek_read_only_context_ids": a tuple of "halvek.ReadOnlyState" capsules, each over
// its section's one-byte active flag. A context is read-only while its tuple holds a capsule
// whose flag is set, so an asyncio task made inside a section (its context a copy) is read-only
// until that section closes, and one made before is not. Every open section also counts in
// ReadOnlyContext's process-wide total, so while none is open a thread learns it is not
// read-only from one atomic load; the depth of a context is cached per thread, keyed by the
// thread state, its context version and a generation that every begin and close advances.
// Not thread-safe: used by threads holding the interpreter lock (begin and close also hold the
// API lock).
// Invariant: a section is active exactly while it holds its token; an active section's flag is
// 1 and it counts once in the total.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    class PyReadOnlyContext
    {
    public:
        // Enters a section in the current context: the variable becomes its still-active
        // capsules plus this section's new one. InternalException "read_only context support is
        // not initialized" before initReadOnlyContextSupport, InputException "unable to enter
        // read_only context" when the variable cannot be read (or holds no tuple) or set; a
        // refusal leaves the variable and the total as they were.
        PyReadOnlyContext();
        // Closes an active section; one that cannot be closed here (another context entered it)
        // ends all the same: its flag is cleared and it leaves the total. Keeps any pending
        // Python error.
        ~PyReadOnlyContext();
        PyReadOnlyContext(const PyReadOnlyContext &) = delete;
        PyReadOnlyContext &operator=(const PyReadOnlyContext &) = delete;

        // Restores the variable to its value before the section (keeping sections entered after
        // this one and still active), clears the flag and leaves the total; an inactive section
        // does nothing. InputException "unable to close read_only context" in another context
        // than the one that entered, the section staying active.
        void close();

        bool isActive() const noexcept { return m_active; }

    private:
        void end();

        bool m_active = false;
        shared_py_object m_token;
        shared_py_object m_capsule;
    };

    using PyReadOnlyObject = PyWrapper<PyReadOnlyContext, false>;

    // Creates the context variable (default: the empty tuple) and makes the current context's
    // depth ReadOnlyContext's depth provider; later calls do nothing. 0, or -1 with the Python
    // error when the variable cannot be made.
    int initReadOnlyContextSupport() noexcept;

    // begin_read_only(): a new active "halvek.ReadOnlyContext"; TypeError "begin_read_only
    // requires no arguments" for any argument.
    PyObject *PyAPI_beginReadOnly(PyObject *, PyObject *const *args, Py_ssize_t count);
    // _in_read_only(): whether a mutation here would be refused as read-only; TypeError
    // "_in_read_only requires no arguments" for any argument. Takes no lock.
    PyObject *PyAPI_inReadOnly(PyObject *, PyObject *const *args, Py_ssize_t count);

}
