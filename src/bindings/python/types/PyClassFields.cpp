/*
 * Creates the ClassFields object of a memo type and answers attribute reads on it. A read first
 * asks the bound ClassFields for a stored member and wraps a hit in a FieldDef; whatever is not
 * found that way falls through to Python's generic lookup.
 */
#include <bindings/python/types/PyClassFields.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyFieldDef.hpp>
#include <core/exception/Exceptions.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::python
{

    namespace
    {
        // The field of the name; none also where the class could not be made: ClassFields makes
        // a class the prefix lacks, which a read-only prefix (AccessTypeException) or a read-only
        // section (the fixture lock's InputException) refuses.
        std::optional<object_model::ClassFields::Field> tryGetField(const object_model::ClassFields &fields,
                                                                    std::string_view name)
        {
            try {
                return fields.try_get(name);
            } catch (const AccessTypeException &) {
                return std::nullopt;
            } catch (const InputException &) {
                // Outside a read-only section an InputException is a real error and must reach the
                // caller; inside one it is taken as a refusal to make the class.
                if (!ReadOnlyContext::isActive()) {
                    throw;
                }
                return std::nullopt;
            }
        }
    }

    PyObject *PyClassFields_create(PyTypeObject *memo_type)
    {
        // The type is readied on first use, and the READY flag lets later calls skip that.
        if (!PyType_HasFeature(&PyClassFieldsType, Py_TPFLAGS_READY) && PyType_Ready(&PyClassFieldsType) < 0) {
            return nullptr;
        }
        shared_py_object fields(PyClassFieldsType.tp_alloc(&PyClassFieldsType, 0));
        if (!fields) {
            return nullptr;
        }
        // If makeNew throws, for instance for a type that is no memo type, the holder releases the
        // fresh instance.
        reinterpret_cast<ClassFieldsObject *>(fields.get())->makeNew(memo_type);
        return fields.release();
    }

    PyObject *PyClassFields_getattro(PyObject *self, PyObject *name)
    {
        return runLocked([self, name]() -> PyObject * {
            const auto &record = *reinterpret_cast<const ClassFieldsObject *>(self);
            Py_ssize_t size = 0;
            const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
            if (!text) {
                // a name that is no text is for the generic lookup to report
                PyErr_Clear();
            } else if (record.hasExt()) {
                const std::string_view member(text, std::size_t(size));
                // Stored members are asked for before the generic lookup, so a member sharing its
                // name with an ordinary attribute wins.
                if (auto field = tryGetField(record.ext(), member)) {
                    return makeFieldDef({field->first, std::move(field->second), std::string(member)}).release();
                }
            }
            return PyObject_GenericGetAttr(self, name);
        });
    }

    void PyAPI_ClassFields_del(PyObject *self) { deallocWrapper<ClassFieldsObject, false>(self); }

}
