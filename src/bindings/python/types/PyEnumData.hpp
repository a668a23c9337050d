// PyEnumData: the content of a Python Enum object ("halvek.Enum", PyEnumRecord): the enum's
// definition (shared with the values' representations) and the prefix it was bound to once
// resolved (0: it follows the current prefix). The type manager registers Enum objects under
// their key variants and, at workspace close, makes each forget its resolved prefix (close), so
// that the next workspace resolves it again. The enum functions that make and use Enum objects
// build on it.
// Not thread-safe: used with the interpreter's global lock and the API lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <bindings/python/PyWrapper.hpp>
#include <object_model/enum/EnumDef.hpp>

namespace hvk::python
{

    class PyEnumData
    {
    public:
        // fixture_uuid: the prefix resolved at creation, none when it could not be yet.
        explicit PyEnumData(std::shared_ptr<object_model::EnumTypeDef> type_def,
                            std::optional<std::uint64_t> fixture_uuid = std::nullopt);

        const object_model::EnumTypeDef &getDef() const noexcept { return *m_type_def; }
        const std::shared_ptr<object_model::EnumTypeDef> &getTypeDef() const noexcept { return m_type_def; }
        const std::optional<std::uint64_t> &getResolvedUUID() const noexcept { return m_fixture_uuid; }
        // Forgets the resolved prefix.
        void close() noexcept { m_fixture_uuid.reset(); }

    private:
        std::shared_ptr<object_model::EnumTypeDef> m_type_def;
        std::optional<std::uint64_t> m_fixture_uuid;
    };

    using PyEnumRecord = PyWrapper<PyEnumData, false>;

    // The object is exactly an Enum (its type not a subtype).
    bool PyEnum_Check(PyObject *object) noexcept;
    // Key n (0 to 3) of the definition: 0 its type id, 1 "enum:" + name + ".pkg:" + module,
    // 2 "enum:" + name + "#:" + values hash, 3 none (object_model::getEnumKeyVariant).
    std::optional<std::string> getEnumKeyVariant(const object_model::EnumDef &def, int n);
    // The Enum type's deallocation: the data goes under the API lock.
    void PyEnum_del(PyObject *self) noexcept;

}
