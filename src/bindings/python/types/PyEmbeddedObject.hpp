// The Python views of immutable memo objects embedded in another's record. Such an object has
// no record of its own; its view holds an EmbeddedObjectRef onto its bytes in the root's record
// and reads every member from there. Two kinds:
// - an embedded memo object: an instance of the shadow type of its memo type T (named T's name
//   + ".__halvek_embedded_view__", single base T, same instance size), laid out as T's instances
//   with the EmbeddedObjectRef where they hold their core object; made per memo type once and
//   kept by the type manager. It reads as T's instances do, refuses every change, and is equal
//   to any view of the same embedded object (prefix and unique address);
// - "halvek.EmbeddedObject" (EmbeddedObjectType), the generic view of an object whose class has
//   no Python type in this process, equal only to itself.
// The helpers give an embedded memo object's prefix, address, unique address and reference
// counts (on its root) to the rest of the system.
// Not thread-safe: every call holds the interpreter's global lock; the slots take the API lock.
// Invariant: a view holds its ref from when it is made until it is deallocated.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/EmbeddedRef.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>

namespace hvk::python
{

    using EmbeddedObjectRecord = PyWrapper<EmbeddedObjectRef, false>;
    using EmbeddedMemoRecord = PyWrapperWithDict<EmbeddedObjectRef, false>;

    // New views holding a new reference to the root, the layout and the class; null with the
    // allocator's error. makeEmbeddedMemoObject raises as getEmbeddedMemoType. Requires: the root
    // is a stored immutable memo object whose record holds the layout.
    shared_py_object makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &layout,
                                            const std::shared_ptr<object_model::Class> &cls, PyTypeObject *memo_type);
    shared_py_object makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &layout,
                                        const std::shared_ptr<object_model::Class> &cls);

    // The shadow type of the memo type (borrowed), made on first use. InternalException "Unable
    // to create embedded memo shadow type: " + the Python error's text (cleared; "unknown Python
    // error" without one, "Unknown Python error" when it cannot be printed).
    PyTypeObject *getEmbeddedMemoType(PyTypeObject *memo_type);
    // A new shadow type of the memo type, or null with the Python error: RuntimeError "Embedded
    // memo shadow type size mismatch" or "Embedded memo shadow type GC flag mismatch" when it
    // would not have the memo type's instance layout.
    PyTypeObject *createEmbeddedMemoType(PyTypeObject *memo_type);

    // An embedded memo object, a shadow type (by the deallocation slot).
    bool PyEmbeddedMemo_Check(PyObject *object) noexcept;
    bool PyEmbeddedMemoType_Check(PyTypeObject *type) noexcept;
    // An embedded memo object or a generic view.
    bool PyAnyEmbeddedObject_Check(PyObject *object) noexcept;

    // Of an embedded memo object; getAnyEmbeddedRef of either kind of view.
    // Requires: PyEmbeddedMemo_Check (PyAnyEmbeddedObject_Check).
    EmbeddedObjectRef &getEmbeddedMemoRef(PyObject *object) noexcept;
    const EmbeddedObjectRef &getAnyEmbeddedRef(PyObject *object) noexcept;
    swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *object);
    Address getEmbeddedMemoAddress(PyObject *object);
    UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *object);
    // One more tag (tag) or object reference, counted on the root, whose change the current
    // atomic context records.
    void incEmbeddedMemoRef(PyObject *object, bool tag);

}
