// Memo objects: the Python objects whose attributes live in a prefix. A memo object is a
// PyWrapperWithDict record over its core object: object_model::Object for the mutable kind
// (MemoRecord), object_model::ObjectImmutableImpl for the immutable kind (MemoImmutableRecord).
// This header gives the two records, the slot functions of each kind that a memo type is built
// from, the per-object operations the module functions call, the tests that tell memo objects
// and memo types (by their deallocation slot, never by a flag or a name), the external reference
// count, the object hooks the core reaches memo objects through, and the rule for plain
// attribute names.
// A memo object is pending (no record yet: its members are held by its initializer), stored, or
// expired (its initialiser failed, or it was deleted): every read of an expired object raises
// halvek.ReferenceError "Memo instance expired". Pending objects compare by identity; a stored
// one hashes to its unique address, a pending immutable one by identity.
// Not thread-safe: everything runs with the interpreter's global lock held; the slots take the
// API lock (mutations also the atomic mutation guard first).
// Invariant: a memo type's instances are records of exactly its kind; the record's dictionary
// pointer sits at DICT_OFFSET, where the type's instance-dictionary offset points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include <bindings/python/ObjectLoad.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>

namespace hvk::python
{

    using MemoRecord = PyWrapperWithDict<object_model::Object<PyToolkit>, true>;
    using MemoImmutableRecord = PyWrapperWithDict<object_model::ObjectImmutableImpl<PyToolkit>, true>;

    // Slots, one instance per kind (MemoT is MemoRecord or MemoImmutableRecord).
    template <typename MemoT> PyObject *PyAPI_MemoObject_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    template <typename MemoT> void PyAPI_MemoObject_del(PyObject *self);
    template <typename MemoT> int PyAPI_MemoObject_init(PyObject *self, PyObject *args, PyObject *kwargs);
    template <typename MemoT> PyObject *PyAPI_MemoObject_getattro(PyObject *self, PyObject *name);
    template <typename MemoT> int PyAPI_MemoObject_setattro(PyObject *self, PyObject *name, PyObject *value);
    template <typename MemoT> PyObject *PyAPI_MemoObject_dir(PyObject *self, PyObject *);
    template <typename MemoT> PyObject *PyAPI_MemoObject_get_dict(PyObject *self, void *);
    template <typename MemoT> PyObject *PyAPI_MemoObject_rq(PyObject *self, PyObject *other, int op);
    template <typename MemoT> PyObject *PyAPI_MemoObject_str(PyObject *self);
    template <typename MemoT> int MemoObject_traverse(PyObject *self, visitproc visit, void *arg);
    template <typename MemoT> int MemoObject_clear(PyObject *self);
    // Both kinds share these.
    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *type, PyObject *args, PyObject *kwargs);
    Py_hash_t PyAPI_MemoHash(PyObject *self);

    // The slot table of a kind's memo types, terminated by a zero entry; the new slot is the
    // first entry (PyMemoType_FromSpec appends the one that wins).
    template <typename MemoT> const PyType_Slot *getCommonSlots() noexcept;

    // A new instance of a memo type from its allocator with no core object in it yet (the
    // unload code builds one); null with the allocator's error.
    PyObject *MemoObjectStub_new(PyTypeObject *type);

    // Per-object operations; each raises the store's exceptions (the caller's frame maps them)
    // or returns null with a Python error set. Requires: the API lock.

    // The stored singleton of the memo type in the fixture: the cached object, else a new one
    // loaded from its record with the type's migrations run for the init vars it lacks (each
    // migration once), then cached. Null without a stored singleton, and null with the error of
    // a failing migration (the new object released).
    shared_py_object tryMemoObject_open_singleton(PyTypeObject *type, const swine_ptr<Fixture> &fixture);
    // The fixture a singleton is made in: by name (only when the workspace has it open, unless
    // read-write is asked), else by the UUID (0: the current prefix).
    swine_ptr<Fixture> tryGetFixture(const std::string &name, std::uint64_t uuid, AccessType access);
    // delete of a mutable memo object: a stored singleton is unlinked from its class, a pending
    // object is left alone, an object with references raises InputException "Cannot delete a
    // memo object with references", any other is dropped (it reads expired from then on) and
    // leaves the language cache.
    void MemoObject_drop(PyObject *self);
    // Moves a pending memo object to the named prefix (opened read-write when needed): the name
    // as a str, None for a null name; null with the module's BadPrefixError (its value the
    // prefix UUID) when that prefix holds the singleton of the object's class.
    template <typename MemoT> shared_py_object MemoObject_set_prefix(PyObject *self, const char *name);
    // The member read as an instance of the type (a stored memo reference unloaded as it; a member
    // held inline in an immutable record, and any member of an embedded object's view, as the
    // attribute read reads it), else the generic attribute lookup.
    template <typename MemoT> shared_py_object tryGetAttrAs(PyObject *self, PyObject *name, PyObject *type);
    // describe: "field_layout", "uuid", "type", "size_of", "protected_fields",
    // "field_offset_range", in this order; the layout: "pos_vt", "index_vt", "kv_index".
    template <typename MemoT> shared_py_object MemoObject_DescribeObject(PyObject *self);
    template <typename MemoT> shared_py_object MemoObject_GetFieldLayout(PyObject *self);
    // load of a memo object: what its callable __load__ returns, loaded (unless
    // skip_load_method), else a dict of its members, each read as an attribute and loaded, the
    // names in exclude left out. ReferenceError "Memo instance expired" for an expired object.
    template <typename MemoT>
    shared_py_object tryLoadMemo(PyObject *self, PyObject *kwargs, PyObject *exclude, LoadPath &path,
                                 bool skip_load_method);
    // _compare of two mutable memo objects: the same object, or equal members.
    shared_py_object tryCompareMemo(PyObject *self, PyObject *other);
    // The object itself, written first when it is pending (a new reference); an intern object
    // whose equal is stored gives that one. ReferenceError "Memo instance expired" (set) for an
    // expired object; InternalException "Object is no longer accessible" for a stored one whose
    // prefix is closed.
    shared_py_object getMaterializedMemoObject(PyObject *object);

    // is_memo: a memo object of either kind or a memo type of either kind.
    bool tryPyMemoCheck(PyObject *object);
    // get_schema of a memo type: member name -> {"primary_type": type, "all_types": [types]}.
    // InputException "Class not found: " + name when its prefix has no class for it.
    shared_py_object tryGetSchema(PyTypeObject *type);

    // The hooks of real memo objects (ObjectHooks' memo entries), the toolkit's default table.
    // An embedded memo object answers with its own unique address and class, and for the rest
    // (its prefix, state and reference counts) through its root.
    ObjectHooks memoObjectHooks() noexcept;

    template <typename MemoT> bool PyMemoType_Check(PyTypeObject *type) noexcept
    {
        return type && type->tp_dealloc == &PyAPI_MemoObject_del<MemoT>;
    }
    inline bool PyAnyMemoType_Check(PyTypeObject *type) noexcept
    {
        return PyMemoType_Check<MemoRecord>(type) || PyMemoType_Check<MemoImmutableRecord>(type);
    }
    template <typename MemoT> bool PyMemo_Check(PyObject *object) noexcept
    {
        return object && PyMemoType_Check<MemoT>(Py_TYPE(object));
    }
    inline bool PyAnyMemo_Check(PyObject *object) noexcept { return object && PyAnyMemoType_Check(Py_TYPE(object)); }
    // The type's constructor is the singleton one.
    inline bool PyMemoType_IsSingleton(PyTypeObject *type) noexcept
    {
        return PyAnyMemoType_Check(type) && type->tp_new == &PyAPI_MemoObject_new_singleton;
    }

    // The references of the store's own holders (the language cache, atomic contexts, pending
    // tag batches) to a memo object that has its core object; the default for any other object.
    std::uint32_t getExtRefcount(PyObject *object, std::uint32_t default_count = 1) noexcept;

    // The core object of a memo object of the kind; InputException "Expected a memo object" for
    // any other object (or one without its core).
    template <typename MemoT> auto &coreOf(PyObject *object)
    {
        MemoT *memo = PyMemo_Check<MemoT>(object) ? reinterpret_cast<MemoT *>(object) : nullptr;
        if (!memo || !memo->hasExt()) {
            THROWF(InputException) << "Expected a memo object";
        }
        return memo->modifyExt();
    }

    // The UTF-8 text of an attribute name (zero-terminated); null with AttributeError "Invalid
    // attribute name".
    std::string_view readAttrName(PyObject *name);
    // The type's name without its module, as the memo objects' texts show it.
    const char *shortTypeName(PyTypeObject *type);

    // Names beginning with "_X__" stay plain Python attributes, in the instance dictionary.
    inline bool isPersistentAttrName(const char *name) noexcept
    {
        return name[0] != '_' || std::strncmp(name, "_X__", 4) != 0;
    }

}
