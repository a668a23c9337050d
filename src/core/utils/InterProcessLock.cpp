/*
 * Drives a Python lock object from C++. The constructor imports the package, builds the object for
 * the path and then acquires it through assureLocked; the destructor releases it. Where a Python
 * call fails, the pending Python error is cleared and an InternalException is thrown instead,
 * except in the destructor, which drops the failure. Python references must be dropped while the
 * global lock is held, which decides the order of declarations and resets here.
 */
#include <core/utils/InterProcessLock.hpp>

#include <cstdio>
#include <optional>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        // The integer value of a call's result; empty, with the Python error cleared, when
        // the call failed or gave no integer.
        std::optional<long> intValue(const python::shared_py_object &result)
        {
            if (result) {
                const long value = PyLong_AsLong(result.get());
                // -1 is both a legal value and the error mark of PyLong_AsLong, so only a pending
                // error tells the two apart.
                if (value != -1 || !PyErr_Occurred()) {
                    return value;
                }
            }
            PyErr_Clear();
            return std::nullopt;
        }
    }

    python::shared_py_object getKwargs(const LockFlags &flags)
    {
        // The O format takes a reference of its own to the borrowed Py_True or Py_False, and i
        // reads a plain int from the variable arguments, hence the cast.
        return python::shared_py_object(Py_BuildValue("{s:O,s:i}", "blocking", flags.blocking ? Py_True : Py_False,
                                                      "timeout", static_cast<int>(flags.timeout)));
    }

    InterProcessLock::InterProcessLock(const std::string &path, const LockFlags &flags) : m_flags(flags), m_path(path)
    {
        // Declared first, so every reference below is dropped while the global lock is held.
        auto gil = python::PyToolkit::ensureLocked();
        python::shared_py_object name(PyUnicode_DecodeFSDefault("fasteners"));
        // A name that could not be made gives a null module as well, so the one check below covers
        // both failures.
        python::shared_py_object module(name ? PyImport_Import(name.get()) : nullptr);
        if (!module) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to load fasteners module";
        }
        python::shared_py_object lock_class(PyObject_GetAttrString(module.get(), "InterProcessLock"));
        if (!lock_class) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to load InterProcessLock class";
        }
        // Has to come before acquire: on POSIX systems, removing the file afterwards would leave
        // this lock on an unlinked file while another process locks a new one.
        if (m_flags.force_unlock) {
            // The file may well not exist.
            std::remove(m_path.c_str());
        }
        python::shared_py_object py_path(PyUnicode_DecodeFSDefaultAndSize(m_path.data(), m_path.size()));
        m_lock_object = python::shared_py_object(py_path ? PyObject_CallOneArg(lock_class.get(), py_path.get()) : nullptr);
        if (!m_lock_object) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to create InterProcessLock object";
        }
        try {
            assureLocked();
        } catch (...) {
            // The destructor will not run, and the members die after the global lock is gone.
            m_lock_object.reset();
            throw;
        }
    }

    InterProcessLock::~InterProcessLock()
    {
        if (!python::PyToolkit::isValid()) {
            // The interpreter that owns the object is gone.
            m_lock_object.release();
            return;
        }
        python::GIL_Lock gil;
        python::shared_py_object result(PyObject_CallMethod(m_lock_object.get(), "release", nullptr));
        if (!result) {
            PyErr_Clear();
        }
        // Dropped here by hand, because the member's own destructor runs only after gil has gone
        // out of scope.
        m_lock_object.reset();
    }

    void InterProcessLock::assureLocked()
    {
        auto gil = python::PyToolkit::ensureLocked();
        python::shared_py_object acquire(PyObject_GetAttrString(m_lock_object.get(), "acquire"));
        if (!acquire) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to get acquire method";
        }
        python::shared_py_object kwargs = getKwargs(m_flags);
        // No positional arguments are passed, so the array is null and its count 0; the settings
        // travel in the dictionary alone.
        python::shared_py_object result(kwargs ? PyObject_VectorcallDict(acquire.get(), nullptr, 0, kwargs.get())
                                               : nullptr);
        const auto taken = intValue(result);
        // Python's bool is an integer type, so True reads as 1 and False as 0; a failed call and a
        // refused lock end in the same exception.
        if (!taken || *taken == 0) {
            THROWF(InternalException) << "Failed to aquire lock of: " << m_path;
        }
    }

    bool InterProcessLock::isLocked() const
    {
        auto gil = python::PyToolkit::ensureLocked();
        python::shared_py_object result(PyObject_CallMethod(m_lock_object.get(), "exists", nullptr));
        const auto present = intValue(result);
        // Unlike in assureLocked, 0 is a valid answer here, so only a failed call throws.
        if (!present) {
            THROWF(InternalException) << "Failed to check if lock exists";
        }
        return *present != 0;
    }

}
