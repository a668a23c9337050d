// Loading: a graph of stored and plain values read into plain Python values (load, load_all).
// Lists and tuples (native, persistent, embedded) give lists and tuples, dicts give dicts, sets
// give lists, an enum value its text, a memo object the dict of its loaded members or what its
// __load__ method returns, loaded in turn; simple values are themselves, and a value of no
// registered kind is what its callable __load__ returns, else itself. Every nested value is
// loaded with the same keyword arguments and load path, with no exclusions and with __load__
// honoured (load_all skips only the top object's).
// The load path holds the objects along the branch being loaded: meeting one of them again is a
// cycle (RecursionError "Recursive loading detected"); an object that two branches reach is
// loaded once per branch. A failed load releases everything it built.
// Not thread-safe: everything runs with the global lock and the API lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unordered_set>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The addresses of the objects on the current load path.
    using LoadPath = std::unordered_set<const void *>;

    // Puts an object on the load path for its lifetime; when it was there already (a cycle) it
    // adds nothing and takes nothing away.
    class LoadGuard
    {
    public:
        LoadGuard(LoadPath &path, const PyObject *object) : m_path(path), m_added(path.insert(object).second ? object : nullptr) {}
        ~LoadGuard() noexcept
        {
            if (m_added) {
                m_path.erase(m_added);
            }
        }
        LoadGuard(const LoadGuard &) = delete;
        LoadGuard &operator=(const LoadGuard &) = delete;

        // False when the object was on the path already.
        bool isNew() const noexcept { return m_added != nullptr; }

    private:
        LoadPath &m_path;
        const void *const m_added;
    };

    // The loaded form of the object; kwargs (or null) go to the __load__ methods that name them,
    // exclude (or null) lists member names the top memo object leaves out, load_all skips the top
    // object's __load__. Raises InputException "__load__ not implemented for type: " + type name
    // for a stored kind with no plain form (bytes, indexes, tags, queries and the like); null with
    // the Python error of a failed step.
    shared_py_object tryLoad(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path, bool load_all);

    // Loads the object through its callable __load__ into loaded: true when it has one (loaded
    // null with the error when that failed), and true with the error when the lookup fails other
    // than by AttributeError; false when there is none, or a value that is not callable.
    bool tryLoadMethod(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path, shared_py_object &loaded);
    // The loaded result of a __load__ method, called with the keywords of kwargs its signature
    // names (none without kwargs). AttributeError "Cannot exclude values when __load__ is
    // implemented" for an exclude sequence.
    shared_py_object executeLoadFunction(PyObject *method, PyObject *kwargs, PyObject *exclude, LoadPath &path);
    // The entries of kwargs whose names the callable's signature has. RuntimeError "Failed to get
    // parameters" / "Failed to get iterator" for a signature without iterable parameters.
    shared_py_object getKwargsForMethod(PyObject *callable, PyObject *kwargs);
    // A new dict of the entries of dict whose keys exclude lacks, each value loaded.
    shared_py_object tryLoadDictMembers(PyObject *dict, PyObject *kwargs, PyObject *exclude, LoadPath &path);
    // Whether exclude (null or None: nothing) holds name; a failed test sets error and skips.
    bool shouldSkipLoadMember(PyObject *exclude, PyObject *name, bool &error);
    // An embedded memo object: its callable __load__ unless skip_load_method, else its __dict__
    // (TypeError "Embedded memo __dict__ did not return a dict" for another value) loaded.
    shared_py_object tryLoadEmbeddedMemo(PyObject *object, PyObject *kwargs, PyObject *exclude, LoadPath &path,
                                         bool skip_load_method);

}
