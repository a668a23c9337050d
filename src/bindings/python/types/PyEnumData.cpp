/*
 * Binds an enum definition to a prefix and hands out the enum stored there, fetched from the
 * prefix's EnumFactory and then kept in m_enums. A lookup first settles a prefix UUID, then tries
 * the cache, and only then opens the fixture. m_fixture_uuid steers this with three states: empty
 * for a named prefix not yet resolved, 0 for a definition without a prefix name, another number
 * for a bound prefix. close() empties the UUID and the cache, so the next use resolves from the
 * start.
 */
#include <bindings/python/types/PyEnumData.hpp>

#include <algorithm>
#include <utility>

#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        bool hasWorkspace() { return PyToolkit::m_py_workspace.hasWorkspace(); }

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        object_model::EnumFactory &enumsOf(Fixture &fixture)
        {
            return fixture.getResourceManager().select<object_model::EnumFactory>();
        }
    }

    // The UUID is read through m_type_def, not the parameter, which is already moved from; this
    // relies on m_type_def being declared before m_fixture_uuid.
    PyEnumData::PyEnumData(std::shared_ptr<object_model::EnumTypeDef> type_def)
        : m_type_def(std::move(type_def)), m_fixture_uuid(tryGetFixtureUUID(m_type_def->getPrefixNamePtr()))
    {
    }

    std::optional<std::uint64_t> PyEnumData::tryGetFixtureUUID(const std::string *prefix_name)
    {
        if (!prefix_name) {
            return 0;
        }
        if (!hasWorkspace()) {
            return std::nullopt;
        }
        if (const swine_ptr<Fixture> fixture = workspace().tryGetFixture(*prefix_name, AccessType::READ_ONLY)) {
            return fixture->getUUID();
        }
        return std::nullopt;
    }

    std::uint64_t PyEnumData::tryGetFixtureUUID()
    {
        if (!m_fixture_uuid) {
            m_fixture_uuid = tryGetFixtureUUID(m_type_def->getPrefixNamePtr());
        }
        // An unresolved named prefix also counts as 0 here and gets the current prefix's UUID, so
        // a caller that must tell the two apart has to look at m_fixture_uuid.
        const std::uint64_t uuid = m_fixture_uuid.value_or(0);
        if (uuid != 0 || !hasWorkspace()) {
            return uuid;
        }
        return workspace().getCurrentFixture()->getUUID();
    }

    std::uint64_t PyEnumData::getFixtureUUID()
    {
        const std::uint64_t uuid = tryGetFixtureUUID();
        // Tested after the call above, which retries the resolution and may have just filled
        // m_fixture_uuid.
        if (!m_fixture_uuid && m_type_def->hasPrefix()) {
            THROWF(PrefixNotFoundException) << "Prefix does not exist or unable to open: "
                                            << m_type_def->getPrefixName();
        }
        if (uuid == 0) {
            THROWF(InputException) << "Unable to resolve the scope of: " << *m_type_def;
        }
        return uuid;
    }

    PyEnumData::EnumPtr PyEnumData::tryCached(std::uint64_t uuid)
    {
        const auto it = m_enums.find(uuid);
        if (it == m_enums.end()) {
            return nullptr;
        }
        // An entry counts only while its fixture can be had and is open and the enum's address is
        // valid; otherwise it is erased and the caller fetches afresh.
        const swine_ptr<Fixture> fixture = it->second->tryGetFixture();
        if (fixture && !fixture->isClosed() && it->second->getAddress().isValid()) {
            return it->second;
        }
        m_enums.erase(it);
        return nullptr;
    }

    PyEnumData::EnumPtr PyEnumData::cache(std::uint64_t uuid, EnumPtr stored)
    {
        // getLangValue is called for its effect of making the Python value; the returned reference
        // is not needed and is released at once. An exception here leaves m_enums unchanged.
        for (const object_model::EnumValue &value : stored->getValues()) {
            Py_DECREF(stored->getLangValue(value));
        }
        m_enums.insert_or_assign(uuid, stored);
        return stored;
    }

    bool PyEnumData::exists()
    {
        const std::uint64_t uuid = tryGetFixtureUUID();
        if (uuid == 0) {
            return false;
        }
        if (tryCached(uuid)) {
            return true;
        }
        const swine_ptr<Fixture> fixture = workspace().getFixture(uuid, AccessType::READ_ONLY);
        return enumsOf(*fixture).tryGetExistingEnum(*m_type_def) != nullptr;
    }

    PyEnumData::EnumPtr PyEnumData::get()
    {
        const std::uint64_t uuid = getFixtureUUID();
        if (EnumPtr cached = tryCached(uuid)) {
            return cached;
        }
        const swine_ptr<Fixture> fixture = workspace().getFixture(uuid, AccessType::READ_ONLY);
        return cache(uuid, enumsOf(*fixture).getExistingEnum(*m_type_def));
    }

    PyEnumData::EnumPtr PyEnumData::tryCreate()
    {
        // An unresolved scope still throws here; a missing fixture or a refusal by the factory
        // gives null instead. Null is not cached, so a later call tries again.
        const std::uint64_t uuid = getFixtureUUID();
        if (EnumPtr cached = tryCached(uuid)) {
            return cached;
        }
        const swine_ptr<Fixture> fixture = workspace().tryGetFixture(uuid);
        if (!fixture) {
            return nullptr;
        }
        EnumPtr stored = enumsOf(*fixture).tryGetOrCreateEnum(*m_type_def);
        return stored ? cache(uuid, std::move(stored)) : nullptr;
    }

    void PyEnumData::close() noexcept
    {
        m_enums.clear();
        m_fixture_uuid.reset();
    }

    bool PyEnumData::hasValue(std::string_view name) const
    {
        const auto &values = m_type_def->getValues();
        return std::find(values.begin(), values.end(), name) != values.end();
    }

    bool PyEnum_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &PyEnumType; }

    std::optional<std::string> getEnumKeyVariant(const object_model::EnumDef &def, int n)
    {
        return object_model::getEnumKeyVariant(def, def.hasTypeId() ? def.getTypeId().c_str() : nullptr, n);
    }

    void PyEnum_del(PyObject *self) noexcept { deallocWrapper<PyEnumRecord, true>(self); }

}
