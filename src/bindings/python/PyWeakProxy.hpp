// PyWeakProxy: the record of the Python type "WeakProxy", the wrapper weak_proxy() gives around
// a memo object. Storing the wrapper writes a weak reference to its target, which counts no
// reference to it; the wrapper itself holds the target strongly for as long as it lives. The
// type manager follows a proxy to its target wherever a memo object is expected.
// The record owns one reference to the target, null only in a record made by calling the type
// directly. Not thread-safe: every use holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    struct PyWeakProxy
    {
        PyObject_HEAD
        PyObject *m_target;

        // The target (borrowed); null in an empty record.
        PyObject *get() const noexcept { return m_target; }
    };

    // True for a "WeakProxy" (subtypes included).
    bool PyWeakProxy_Check(PyObject *object) noexcept;

    // The target of a proxy, any other object as it is (both borrowed).
    PyObject *followWeakProxy(PyObject *object) noexcept;

    // The type's deallocation: lets the target go under the API lock; nothing while the
    // interpreter is finalising.
    void PyWeakProxy_dealloc(PyObject *self) noexcept;

    // weak_proxy: a new proxy around the object, any object accepted. A memo object not written
    // yet is written first (an intern object whose equal is stored gives a proxy of that one);
    // null with ReferenceError "Memo instance expired" set for an expired one.
    shared_py_object tryWeakProxy(PyObject *object);

    // expired: True for an expired-reference placeholder (MemoExpiredRef), else False.
    shared_py_object tryExpired(PyObject *object);

}
