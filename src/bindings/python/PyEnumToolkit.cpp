/*
 * Builds the Python tuples that represent enum values and keeps a process-wide registry of enum
 * type definitions. addEnumTypeDef files a definition under the key variants it has, and
 * findEnumTypeDef tries the same variants in the same order, so a type can be found by a
 * definition that matches it only in part. Both go through variantOf, which keeps their keys
 * alike.
 */
#include <bindings/python/PyEnumToolkit.hpp>

#include <map>
#include <optional>

#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        // Key variant -> definition, first registration winning.
        std::map<std::string, std::shared_ptr<object_model::EnumTypeDef>> &registry()
        {
            // Built on first use, so registration does not depend on the order in which static
            // objects are initialized.
            static std::map<std::string, std::shared_ptr<object_model::EnumTypeDef>> defs;
            return defs;
        }

        std::optional<std::string> variantOf(const object_model::EnumDef &def, int n)
        {
            // The type id is optional; a null pointer tells the key builder that there is none.
            return object_model::getEnumKeyVariant(def, def.tryGetTypeId() ? def.tryGetTypeId()->c_str() : nullptr,
                                                   n);
        }

        PyObject *checked(PyObject *tuple)
        {
            // The Python error is cleared before throwing, so that the C++ exception is the one
            // report of the failure.
            if (!tuple) {
                PyErr_Clear();
                THROWF(InputException) << "Failed to create tuple";
            }
            return tuple;
        }
    }

    PyObject *PyEnumToolkit::makeEnumValue(const object_model::EnumValue &value)
    {
        // Each "s#" takes a pointer and a Py_ssize_t length, so the casts must stay; "K" takes the
        // UID as unsigned long long.
        return checked(Py_BuildValue("(ss#K)", "EnumValue", value.getName().data(),
                                     static_cast<Py_ssize_t>(value.getName().size()),
                                     static_cast<unsigned long long>(value.getUID().asULong())));
    }

    PyObject *PyEnumToolkit::makeEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                               const std::string &name)
    {
        return checked(Py_BuildValue("(ss#s#)", "EnumValueRepr", type_def->getName().data(),
                                     static_cast<Py_ssize_t>(type_def->getName().size()), name.data(),
                                     static_cast<Py_ssize_t>(name.size())));
    }

    void PyEnumToolkit::addEnumTypeDef(std::shared_ptr<object_model::EnumTypeDef> type_def)
    {
        for (int n = 0; n < 4; ++n) {
            if (const auto key = variantOf(*type_def, n)) {
                // emplace leaves an existing key alone, so a later definition can still be filed
                // under those of its variants that are free.
                registry().emplace(*key, type_def);
            }
        }
    }

    std::shared_ptr<object_model::EnumTypeDef> PyEnumToolkit::findEnumTypeDef(const object_model::EnumDef &def)
    {
        std::shared_ptr<object_model::EnumTypeDef> found;
        // The lowest matching variant wins: if variant 0 is unknown but variants 1 and 3 are
        // registered, the type under variant 1 is returned.
        for (int n = 0; n < 4 && !found; ++n) {
            if (const auto key = variantOf(def, n)) {
                if (const auto it = registry().find(*key); it != registry().end()) {
                    found = it->second;
                }
            }
        }
        if (!found) {
            THROWF(InputException) << "Enum type not found: " << def;
        }
        return found;
    }

    void PyEnumToolkit::clearEnumTypeDefs() { registry().clear(); }

}
