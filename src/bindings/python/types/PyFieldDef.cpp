/*
 * Wraps a field in a Python object on creation and gets it back out by an exact type check
 * followed by a check for content.
 */
#include <bindings/python/types/PyFieldDef.hpp>

#include <utility>

#include <bindings/python/Types.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    shared_py_object makeFieldDef(object_model::FieldDef field)
    {
        shared_py_object object = allocateStatic(PyFieldDefType);
        reinterpret_cast<FieldDefObject *>(object.get())->makeNew(std::move(field));
        return object;
    }

    bool PyFieldDef_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &PyFieldDefType; }

    const object_model::FieldDef *PyFieldDef_field(PyObject *object) noexcept
    {
        if (!PyFieldDef_Check(object)) {
            return nullptr;
        }
        const auto &record = *reinterpret_cast<const FieldDefObject *>(object);
        // An object made by calling the type has no content; hasExt() keeps ext() from being
        // reached then.
        return record.hasExt() ? &record.ext() : nullptr;
    }

    void PyFieldDef_del(PyObject *self) noexcept { deallocWrapper<FieldDefObject, false>(self); }

}
