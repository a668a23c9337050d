// PyEnumData: the content of a Python Enum object ("halvek.Enum", PyEnumRecord): the enum's
// definition (shared with the values' representations), the prefix it is bound to once resolved
// (0: it names none and follows the current prefix), and the stored enum of each prefix it was
// used in, by prefix UUID. The type manager registers Enum objects under their key variants and,
// at workspace close, makes each forget its prefix and its stored enums (close), so that the next
// workspace resolves them again.
// Not thread-safe: used with the interpreter's global lock and the API lock held.
// Invariant: a cached enum is the stored enum of the definition in the prefix it is cached under;
// one found closed or taken back is dropped before use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bindings/python/PyWrapper.hpp>
#include <object_model/enum/EnumDef.hpp>

namespace hvk::object_model
{
    class Enum;
}

namespace hvk::python
{

    class PyEnumData
    {
    public:
        using EnumPtr = std::shared_ptr<object_model::Enum>;

        // Resolves the prefix as far as it can (the static tryGetFixtureUUID).
        explicit PyEnumData(std::shared_ptr<object_model::EnumTypeDef> type_def);

        // The UUID of the named prefix: 0 for no name; none without a workspace or when the
        // prefix cannot be opened (read-only, a missing file is not made).
        static std::optional<std::uint64_t> tryGetFixtureUUID(const std::string *prefix_name);

        // The bound prefix's UUID, resolved again while unresolved; for none (or 0) the current
        // prefix's (InternalException "halvek: no default prefix exists"), 0 without a workspace.
        std::uint64_t tryGetFixtureUUID();
        // As tryGetFixtureUUID, but PrefixNotFoundException "Prefix does not exist or unable to
        // open: " + name for a named prefix still unresolved, InputException "Unable to resolve
        // the scope of: " + the definition for no prefix at all.
        std::uint64_t getFixtureUUID();

        // Whether the prefix holds the stored enum (read-only; nothing cached).
        bool exists();
        // The stored enum, its language values made: InputException "Enum not found: " + the
        // definition when the prefix lacks it.
        EnumPtr get();
        // The stored enum, created under a FixtureLock where the prefix is open read-write and no
        // read-only section is active; null when it can be had neither way.
        EnumPtr tryCreate();
        // get() when the prefix holds the enum, else tryCreate().
        EnumPtr tryGetOrCreate() { return exists() ? get() : tryCreate(); }

        // Forgets the stored enums and the resolved prefix.
        void close() noexcept;

        const object_model::EnumTypeDef &getDef() const noexcept { return *m_type_def; }
        const std::shared_ptr<object_model::EnumTypeDef> &getTypeDef() const noexcept { return m_type_def; }
        const std::optional<std::uint64_t> &getResolvedUUID() const noexcept { return m_fixture_uuid; }
        // Whether the definition lists the name (exact bytes).
        bool hasValue(std::string_view name) const;
        const std::vector<std::string> &getValueDefs() const noexcept { return m_type_def->getValues(); }
        std::size_t size() const noexcept { return m_type_def->getValues().size(); }

    private:
        // The cached enum of the prefix, null when none or no longer usable.
        EnumPtr tryCached(std::uint64_t uuid);
        // Makes the enum's language values and caches it under the prefix.
        EnumPtr cache(std::uint64_t uuid, EnumPtr stored);

        std::shared_ptr<object_model::EnumTypeDef> m_type_def;
        std::optional<std::uint64_t> m_fixture_uuid;
        std::unordered_map<std::uint64_t, EnumPtr> m_enums;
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
