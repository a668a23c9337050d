// PyEnumValue and PyEnumValueRepr: the "halvek.EnumValue" and "halvek.EnumValueRepr" objects. An
// EnumValue holds one object_model::EnumValue (a weak link to its prefix, its UID and name), made
// once per value by the stored enum through the toolkit; an EnumValueRepr holds one
// object_model::EnumValueRepr (the shared definition and a value name) and stands for the value
// wherever no stored enum can be had. Both hash by the value name alone, so a value, its
// representation and the values of every prefix hash alike; they compare equal across prefixes
// by definition and name.
// Not thread-safe: used with the interpreter's global lock held. EnumValue hashing, repr and both
// comparisons take the API lock; str, EnumValueRepr hashing and deallocation take none.
// Invariant: a record made by the toolkit holds its value until deallocation; one made by calling
// the type holds nothing, hashes as 0 and compares as NotImplemented.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>

namespace hvk::python
{

    using PyEnumValueRecord = PyWrapper<object_model::EnumValue, false>;
    using PyEnumValueReprRecord = PyWrapper<object_model::EnumValueRepr, false>;

    // The object's type is exactly EnumValue (EnumValueRepr).
    bool PyEnumValue_Check(PyObject *object) noexcept;
    bool PyEnumValueRepr_Check(PyObject *object) noexcept;

    // New objects holding a copy of the value, or the definition and the name.
    shared_py_object makePyEnumValue(const object_model::EnumValue &value);
    shared_py_object makePyEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                         const std::string &name);

    // The hooks' extractors: what the object holds, null for another object or an empty one.
    const object_model::EnumValue *enumValueOf(PyObject *object) noexcept;
    const object_model::EnumValueRepr *enumValueReprOf(PyObject *object) noexcept;

    // The slots of both types.
    void setEnumValueSlots(PyTypeObject &type) noexcept;
    void setEnumValueReprSlots(PyTypeObject &type) noexcept;

}
