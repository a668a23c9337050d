// Memo type construction: what _wrap_memo_type does with a user's class. It builds a heap type,
// the memo type, whose single base is the class and whose slots are the memo slots of its kind
// (Memo.hpp), records the decoration (MemoTypeDecoration) and registers both with the type
// manager. A memo type lives until the process ends: the module of its class holds it.
// Not thread-safe: runs under the API lock with the interpreter's global lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <bindings/python/Migration.hpp>

namespace hvk::python
{

    // The module function _wrap_memo_type (keywords: input, singleton, no_default_tags, prefix,
    // id, py_file, py_init_vars, py_dyn_prefix, py_migrations, no_cache, immutable, intern,
    // protect_fields, access_control); a new reference to the memo type, or null with the
    // error set. A failure before the type is registered leaves nothing registered, neither in
    // the type manager nor in the module.
    PyObject *PyAPI_wrapPyClass(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *tryWrapPyClass(PyObject *args, PyObject *kwargs);

    // Builds and registers the memo type of a class (null texts: not given). InternalException
    // "Type related module not found: ", "Type has no tp_dict: ", "Variable-length types not
    // supported: ", "Memo types cannot wrap classes with __slots__ or built-in bases: " + the
    // class's name; InputException "intern=True requires immutable=True", "singleton=True is
    // not supported with immutable=True", "Cannot set protect_fields=False on a class derived
    // from a protect_fields base class"; the errors of PrefixName and MemoTypeDecoration.
    PyObject *wrapPyType(PyTypeObject *cls, bool singleton, bool no_default_tags, const char *prefix,
                         const char *type_id, const char *py_file, std::vector<std::string> init_vars,
                         PyObject *dyn_prefix, std::vector<Migration> migrations, bool no_cache, bool immutable,
                         bool intern, std::optional<bool> protect_fields, bool access_control);

    // The heap type of a kind (MemoRecord or MemoImmutableRecord) over the class, named name
    // (which must outlive it); a new reference, or null with the interpreter's error.
    template <typename MemoT> PyTypeObject *PyMemoType_FromSpec(PyTypeObject *cls, const char *name, bool singleton);

    // The module of that name in sys.modules, a new reference; null (no error) when missing.
    PyObject *findModule(PyObject *name);
    // The module's __name__, a dot and the class's __qualname__; the qualified name alone for
    // a null or None module, or one without __name__.
    std::string getMemoTypeName(PyObject *module, PyTypeObject *cls);
    // A new dict: base's entries whose keys are not in names, then new_dict's entries whose keys
    // are (all of them for no names). Null with the error set on failure.
    PyObject *mergeDicts(PyObject *base, PyObject *new_dict, const std::unordered_set<std::string> &names);

    // Fills dict with "singleton" (bool) and "prefix" (the scope prefix name; an unscoped type
    // raises the PrefixName error).
    void MemoType_get_info(PyTypeObject *type, PyObject *dict);
    // Forgets the prefix the memo type's scope resolved to.
    void MemoType_close(PyTypeObject *type);

}
