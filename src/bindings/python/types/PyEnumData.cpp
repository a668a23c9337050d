#include <bindings/python/types/PyEnumData.hpp>

#include <utility>

#include <bindings/python/Types.hpp>

namespace hvk::python
{

    PyEnumData::PyEnumData(std::shared_ptr<object_model::EnumTypeDef> type_def,
                           std::optional<std::uint64_t> fixture_uuid)
        : m_type_def(std::move(type_def)), m_fixture_uuid(fixture_uuid)
    {
    }

    bool PyEnum_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &PyEnumType; }

    std::optional<std::string> getEnumKeyVariant(const object_model::EnumDef &def, int n)
    {
        return object_model::getEnumKeyVariant(def, def.hasTypeId() ? def.getTypeId().c_str() : nullptr, n);
    }

    void PyEnum_del(PyObject *self) noexcept { deallocWrapper<PyEnumRecord, true>(self); }

}
