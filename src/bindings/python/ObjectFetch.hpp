// Finding stored objects again: by the text of their ObjectId (fetch, exists), by their
// singleton memo type (fetch, exists, find_singleton), and whether an id names an interned
// object (_check_interned). fetch and exists run against a Snapshot, so that a workspace view
// answers them the same way the head workspace does.
// What an id may name: a memo object of either kind (OBJECT_REF) or a stored class
// (HVK_CLASS); any other storage class is "Invalid object ID". A fetch opens the id's prefix
// read-only when the workspace knows it but has it closed; a singleton lookup opens nothing on a
// fetch or exists, and find_singleton opens an existing prefix read-write but never makes one.
// Not thread-safe: everything runs with the interpreter's global lock and, past argument
// parsing, the API lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{
    class Class;
    class ClassFactory;
}

namespace hvk::python
{

    // Entries of the function table. Argument errors of fetch and exists (and the parse errors
    // of _check_interned) are raised before the API lock is taken.
    PyObject *PyAPI_fetch(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_exists(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_findSingleton(PyObject *, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_checkInterned(PyObject *, PyObject *args);

    // The arguments of fetch and exists, "O|Os" (identifier, expected_type, prefix; a snapshot's
    // methods name them id, type, prefix), put in order by tryOrderFetchArgs (or the parser's
    // error).
    inline constexpr const char *FETCH_KEYWORDS[] = {"identifier", "expected_type", "prefix", nullptr};
    bool tryParseFetchArgs(PyObject *args, PyObject *kwargs, PyObject *&identifier, PyObject *&expected_type,
                           const char *&prefix, const char *const *keywords = FETCH_KEYWORDS);
    // (type, str) is taken as (str, type). False with TypeError "Invalid argument type: type" when
    // the expected type is given and is not a type.
    bool tryOrderFetchArgs(PyObject *&identifier, PyObject *&expected_type);

    // fetch in the snapshot: an id text gives its object (the prefix argument plays no part), a
    // singleton type its stored singleton as a new Python instance, past the language cache, from
    // the prefix named, else the type's scope prefix, else the current one. Raises InputException
    // "Invalid UUID: " + text, "Invalid argument type", "Type mismatch" (a type that is no
    // subclass of the expected one), "Object ID type mismatch", "Object type mismatch",
    // "Invalid object ID", "Invalid UUID or object has been deleted", "Class not found: " +
    // name, "Not a halvek singleton type", "Singleton instance does not exist", "Prefix: " +
    // UUID or name + " not found"; InternalException "Memo type expected for: " + name.
    shared_py_object tryFetchFrom(Snapshot &snapshot, PyObject *identifier, PyObject *expected_type,
                                  const char *prefix);
    // exists in the snapshot: false where fetch would find nothing, and for an object of a class
    // derived from the expected one; raises "Invalid argument type" for an identifier that is
    // neither a str nor a type, "Prefix: " + UUID + " not found" for an id of an unknown prefix,
    // and "Type unsupported by halvek: " + name for an expected type without a TypeId.
    bool tryExistsIn(Snapshot &snapshot, PyObject *identifier, PyObject *expected_type, const char *prefix);

    // Whether the unique address names an immutable object, top-level or embedded in another,
    // that its intern class's content index holds (and whose class is cls, when given); false
    // for anything that cannot be looked up.
    bool checkInternedAddress(const swine_ptr<Fixture> &fixture, const object_model::ClassFactory &factory,
                              UniqueAddress address, const std::shared_ptr<object_model::Class> &cls);

}
