// basic_shared_py_object: an owning reference to a Python object; holds one reference (or none)
// and drops it when destroyed. T is the pointer held: a Python object, a type object or a
// wrapper record. A type object that is not a heap type is never counted (static types live
// for the process). With ExtRef, a held memo object also counts one external reference
// (incExtRef when the reference is taken, decExtRef before it is dropped), which keeps the
// store from dropping an object that only such holders still reach.
// shared_py_object is the plain form every holder of a Python object uses.
// Not thread-safe; whoever takes, drops or replaces a held reference must hold the
// interpreter's global lock. Once the interpreter is finalising nothing is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include <bindings/python/PyToolkit.hpp>

namespace hvk::python
{

    template <typename T, bool ExtRef = false> class basic_shared_py_object
    {
        static_assert(std::is_pointer_v<T>);
        static_assert(!ExtRef || std::is_same_v<T, PyObject *>, "external counts are kept for plain objects only");

    public:
        basic_shared_py_object() noexcept = default;
        // Takes over a new reference; null gives an empty one.
        explicit basic_shared_py_object(T object) noexcept : m_object(object)
        {
            if constexpr (ExtRef) {
                if (object) {
                    incExtRef(object);
                }
            }
        }
        // Takes a further reference to a borrowed object.
        static basic_shared_py_object fromBorrowed(T object) noexcept
        {
            take(object);
            return basic_shared_py_object(object);
        }

        basic_shared_py_object(const basic_shared_py_object &other) noexcept
            : basic_shared_py_object(fromBorrowed(other.m_object))
        {
        }
        basic_shared_py_object(basic_shared_py_object &&other) noexcept : m_object(other.detach()) {}
        basic_shared_py_object &operator=(const basic_shared_py_object &other) noexcept
        {
            if (this != &other) {
                *this = fromBorrowed(other.m_object);
            }
            return *this;
        }
        basic_shared_py_object &operator=(basic_shared_py_object &&other) noexcept
        {
            if (this != &other) {
                adopt(other.detach());
            }
            return *this;
        }
        ~basic_shared_py_object() { drop(m_object); }

        T get() const noexcept { return m_object; }
        explicit operator bool() const noexcept { return m_object != nullptr; }

        // Hands the Python reference over to the caller; the external count ends here, as a plain
        // pointer carries none.
        T release() noexcept
        {
            if constexpr (ExtRef) {
                if (m_object) {
                    decExtRef(m_object);
                }
            }
            return detach();
        }

        // Drops the held reference and takes over a new one.
        void reset(T object = nullptr) noexcept
        {
            if constexpr (ExtRef) {
                if (object) {
                    incExtRef(object);
                }
            }
            adopt(object);
        }

    private:
        // Gives up the pointer with its reference and external count, for another holder.
        T detach() noexcept
        {
            T object = m_object;
            m_object = nullptr;
            return object;
        }

        static bool counted(T object) noexcept
        {
            if constexpr (std::is_same_v<T, PyTypeObject *>) {
                return object && PyType_HasFeature(object, Py_TPFLAGS_HEAPTYPE);
            } else {
                return object != nullptr;
            }
        }

        static void take(T object) noexcept
        {
            if (counted(object)) {
                Py_INCREF(reinterpret_cast<PyObject *>(object));
            }
        }

        // Once the interpreter is finalising (or gone) the reference is forgotten: releasing it
        // could run Python code without the global lock, as from a static destructor.
        static void drop(T object) noexcept
        {
            if (!PyToolkit::isValid()) {
                return;
            }
            if constexpr (ExtRef) {
                if (object) {
                    decExtRef(object);
                }
            }
            if (counted(object)) {
                Py_DECREF(reinterpret_cast<PyObject *>(object));
            }
        }

        // Holds an object whose reference and external count are already taken.
        void adopt(T object) noexcept
        {
            T old = m_object;
            m_object = object;
            drop(old);
        }

        T m_object = nullptr;
    };

    using shared_py_object = basic_shared_py_object<PyObject *>;

}
