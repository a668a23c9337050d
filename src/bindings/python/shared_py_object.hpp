// shared_py_object: an owning reference to a Python object; holds one reference (or none)
// and drops it when destroyed. Move-only. Not thread-safe; whoever drops or replaces a
// held reference must hold the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace hvk::python
{

    class shared_py_object
    {
    public:
        shared_py_object() noexcept = default;
        // Takes over a new reference; null gives an empty one.
        explicit shared_py_object(PyObject *object) noexcept : m_object(object) {}
        shared_py_object(shared_py_object &&other) noexcept : m_object(other.release()) {}
        shared_py_object &operator=(shared_py_object &&other) noexcept
        {
            reset(other.release());
            return *this;
        }
        ~shared_py_object() { Py_XDECREF(m_object); }

        PyObject *get() const noexcept { return m_object; }
        explicit operator bool() const noexcept { return m_object != nullptr; }

        // Gives up the reference without dropping it.
        PyObject *release() noexcept
        {
            PyObject *object = m_object;
            m_object = nullptr;
            return object;
        }

        // Drops the held reference and takes over a new one.
        void reset(PyObject *object = nullptr) noexcept
        {
            PyObject *old = m_object;
            m_object = object;
            Py_XDECREF(old);
        }

    private:
        PyObject *m_object = nullptr;
    };

}
