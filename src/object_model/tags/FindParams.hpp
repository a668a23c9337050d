// The scope of a find query: which prefix its arguments bind it to, and its leading type
// argument (a memo type or a stored class) taken off the tag arguments. A non-sequence
// iterable argument (a generator, say) is read once into a list, which then stands for it, so
// that binding the prefix does not use it up.
// Not thread-safe; callers hold the API lock and the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>

namespace hvk
{
    class Fixture;
    class Snapshot;
}

namespace hvk::object_model
{

    class Class;

    // The UUID of the prefix the argument binds a query to, 0 for none: a memo object's, a
    // query's, an enum value's, a memo type's static prefix's; the one of an iterable's items.
    // InputException "Inconsistent prefixes in find query" for items of two prefixes.
    std::uint64_t getFindFixtureUUID(PyObject *arg);

    // The named prefix of the snapshot, else the one the arguments bind (the current one when
    // none does). InputException "Inconsistent prefixes in find query" for two.
    swine_ptr<Fixture> getFindScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     const char *prefix_name);

    // The scope, with the arguments after the type argument appended to remaining. A memo type
    // gives its class and Python type, or, never stored in the prefix, no class, no type and
    // no_result set (no class is made); another type gives neither; a class object gives its
    // class and its Python type when the factory knows one (InputException "Inconsistent
    // prefixes in find query" for another prefix's class).
    swine_ptr<Fixture> getFindParams(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     std::vector<python::shared_py_object> &remaining, std::shared_ptr<Class> &type,
                                     PyTypeObject *&lang_type, bool &no_result, const char *prefix_name = nullptr);

}
