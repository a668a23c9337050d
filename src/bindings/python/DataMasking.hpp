// The protected-field checks: whether the account in the masking context variable of a
// fixture's binding may read, create, update or delete a protected field of a class. They
// never throw: a refusal or a bad account context is a Python error set, and a denied read may
// show the binding's placeholder instead of the stored value.
// A class without protected fields passes at the cost of one cached flag test.
// Requires: the API lock and the interpreter's global lock (the context variable is read in the
// calling thread, so each task or thread sees its own account).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldMaskOptions.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    // True when allowed; false when denied (no error set) or when a Python error was set:
    // RuntimeError "data masking is not initialized for protected fields" without a binding,
    // "unable to read data masking account context", "data masking account context is not set",
    // "invalid data masking account id" below -2; TypeError "data masking account context must
    // be an int". The mask is looked up by location, then by name (when one is given).
    bool checkProtectedFieldAccess(const object_model::Class &cls, const Fixture &fixture,
                                   object_model::FieldMaskOptions mode, const object_model::Class::MemberLoc &location,
                                   std::string_view field_name);

    // How a listing (__dict__, load) shows a protected field: its value, the binding's
    // placeholder, nothing (denied without a placeholder), or not at all (an error set).
    enum class FieldView
    {
        VALUE,
        PLACEHOLDER,
        HIDDEN,
        ERROR,
    };
    FieldView checkProtectedFieldView(const object_model::Class &cls, const Fixture &fixture,
                                      const object_model::Class::MemberLoc &location, std::string_view field_name);

    // The placeholder of the fixture's masking binding; null without one. Requires: a binding.
    PyObject *getMaskingPlaceholder(const Fixture &fixture) noexcept;

    // Empty when the read may go on, or when an error was set (the caller checks
    // PyErr_Occurred); else the placeholder to show instead of the value. Without a placeholder
    // a denied read sets PermissionError "data masking denies read access to protected field".
    shared_py_object checkProtectedFieldReadAccess(const object_model::Class &cls, const Fixture &fixture,
                                                   const object_model::Class::MemberLoc &location,
                                                   std::string_view field_name);

    // True when allowed; false with an error set, a denial as PermissionError "data masking
    // denies " + the right ("create", "update", "delete") + " access to protected field".
    bool checkProtectedFieldMutateAccess(const object_model::Class &cls, const Fixture &fixture,
                                         object_model::FieldMaskOptions mode, std::string_view field_name);

}
