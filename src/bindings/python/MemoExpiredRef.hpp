// MemoExpiredRef: the record of the Python type "MemoExpiredRef", the placeholder a weak
// reference unloads as once its target is gone. It remembers which object it stood for: the
// UUID of the prefix the target lived in and the target's unique address. Made only by
// unloading; it never becomes a live object again. The type (MemoExpiredRefType, Types.hpp)
// is readied on first use, never added to the types sub-module. Every attribute access fails.
// Not thread-safe: every use holds the interpreter's global lock. Both fields are set once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <core/memory/Address.hpp>

namespace hvk::python
{

    struct MemoExpiredRef
    {
        PyObject_HEAD
        std::uint64_t m_fixture_uuid;
        std::uint64_t m_unique_address;

        std::uint64_t getFixtureUUID() const noexcept { return m_fixture_uuid; }
        UniqueAddress getUniqueAddress() const noexcept { return UniqueAddress::fromValue(m_unique_address); }
        // The stored address of the target.
        Address getAddress() const noexcept { return getUniqueAddress().getAddress(); }
    };

    static_assert(sizeof(MemoExpiredRef) == 32);

    // A new placeholder, or null with the Python error set.
    PyObject *MemoExpiredRef_new(std::uint64_t fixture_uuid, UniqueAddress unique_address) noexcept;

    // True for a "MemoExpiredRef" (subtypes included).
    bool MemoExpiredRef_Check(PyObject *object) noexcept;

    // The type's attribute slots: reading, setting or deleting any attribute raises the
    // module's ReferenceError "Memo instance expired".
    PyObject *MemoExpiredRef_getattro(PyObject *self, PyObject *name) noexcept;
    int MemoExpiredRef_setattro(PyObject *self, PyObject *name, PyObject *value) noexcept;

}
