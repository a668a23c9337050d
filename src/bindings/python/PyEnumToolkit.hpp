// PyEnumToolkit: the language calls the enums need: a language object for an EnumValue and for
// a (type definition, value name) pair, and the registry of language enum types by definition.
// A stand-in until the module's enum types exist: a value is the plain tuple ("EnumValue", name,
// 64-bit UID), a repr the tuple ("EnumValueRepr", enum name, value name), and the registry is a
// process-wide list of type definitions registered by the caller.
// Thread-safety: the object makers require the interpreter's global lock; the registry relies
// on the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>

namespace hvk::python
{

    class PyEnumToolkit
    {
    public:
        // New references; the Python error is raised as InputException "Failed to create
        // tuple" when the object cannot be made. Requires: the global lock.
        static PyObject *makeEnumValue(const object_model::EnumValue &value);
        static PyObject *makeEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                           const std::string &name);

        // Registers a language enum type's definition, found again by its key variants 0 to 3.
        static void addEnumTypeDef(std::shared_ptr<object_model::EnumTypeDef> type_def);
        // The registered type definition whose key variant (in order 0 to 3) matches the
        // definition's; InputException "Enum type not found: " + the printed definition.
        static std::shared_ptr<object_model::EnumTypeDef> findEnumTypeDef(const object_model::EnumDef &def);
        // Forgets every registered definition.
        static void clearEnumTypeDefs();
    };

}
