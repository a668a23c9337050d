// PyEnum: the "halvek.Enum" object and the module functions _make_enum, is_enum and is_enum_value.
// An Enum is defined once by a name and its value names, optionally bound to a prefix, and
// registered with the type manager; its attributes and items are its values: the values of the
// stored enum of its prefix where one can be had (found, or created where the prefix may be
// written), else representations of them.
// Not thread-safe: used with the interpreter's global lock held; every slot and function takes
// the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::python
{

    // The registered Enum of the name and values (module "", the type id given), else a new one
    // registered with the type manager. InputException "Enum type already defined with different
    // values: " + name + " in module " for another definition under the name, "Enum type already
    // defined with a different prefix: " + name for another prefix given.
    shared_py_object tryMakeEnum(const std::string &name, std::vector<std::string> values,
                                 std::optional<std::string> type_id, std::optional<std::string> prefix);

    // _make_enum("input", "values", "type_id", "prefix"): input a str or a type (its name).
    // TypeError "Invalid argument type", "Invalid enum values", "Unable to extract enum name",
    // "Invalid first argument type", "Only string type is allowed for enum values".
    PyObject *PyAPI_makeEnum(PyObject *, PyObject *args, PyObject *kwargs);
    // Fast calls of one argument: TypeError "isEnum requires exactly 1 argument" ("isEnumValue").
    PyObject *PyAPI_isEnum(PyObject *, PyObject *const *args, Py_ssize_t count);
    PyObject *PyAPI_isEnumValue(PyObject *, PyObject *const *args, Py_ssize_t count);

    // The Enum type's slots and its method values.
    void setEnumSlots(PyTypeObject &type) noexcept;

}
