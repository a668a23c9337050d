/*
 * Implements enum values bound to a prefix and free-standing representations, with their
 * comparison, hashing and byte forms. A bound value holds only a weak link, so work that needs its
 * enum first locks the prefix and then asks that prefix's EnumFactory. Deserialising prefers the
 * stored enum's language object and falls back to a representation built from the enum type
 * registered in the language layer. Both byte forms end in a zero sentinel, and a write that fails
 * midway cuts the buffer back to its earlier length.
 */
#include <object_model/enum/EnumValue.hpp>

#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bytes.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/enum/o_enum_value.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/ResourceManager.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    namespace
    {
        using Position = std::vector<std::uint8_t>::const_iterator;

        void pushSentinel(std::vector<std::uint8_t> &bytes) { serial::write(bytes, std::uint8_t(0)); }

        // Moves the position past the sentinel. Bytes that follow it are not looked at, so a
        // longer buffer is accepted.
        void popSentinel(Position &position, Position end)
        {
            std::uint8_t sentinel = 0;
            serial::read(position, end, sentinel);
            if (sentinel != 0) {
                THROWF(InputException) << "Invalid sentinel byte for EnumValue deserialization";
            }
        }

        // Shared by values and representations so that equal names hash alike. The enum plays no
        // part: "RED" of two different enums has the same hash, and only equality tells them
        // apart.
        std::uint64_t permHashOf(const std::string &name) { return murmurhash64A(name.data(), name.size(), 0); }

        // A new language repr of the Enum registered for the definition.
        PyObject *reprOf(const EnumDef &def, const std::string &name)
        {
            // Holds the type object until the representation is made, because type_def refers to
            // data reached through it.
            const python::shared_py_object found(python::PyToolkit::getTypeManager().tryFindEnum(def));
            if (!found) {
                THROWF(InputException) << "Enum type not found: " << def;
            }
            const auto &type_def = reinterpret_cast<python::PyEnumRecord *>(found.get())->ext().getTypeDef();
            // release() hands the reference over to the caller instead of dropping it on return.
            return python::PyToolkit::makeEnumValueRepr(type_def, name).release();
        }

        EnumFactory &factoryOf(Fixture &fixture) { return fixture.getResourceManager().select<EnumFactory>(); }
    }

    EnumValue::EnumValue(const swine_ptr<Fixture> &fixture, EnumValue_UID uid, std::string name)
        : m_fixture(fixture), m_uid(uid), m_name(std::move(name))
    {
    }

    swine_ptr<Fixture> EnumValue::lockFixture() const
    {
        // An empty value has no fixture to lock, so it is turned away before the weak pointer is
        // used.
        if (!m_fixture.get()) {
            THROWF(InputException) << "Object no longer available";
        }
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(m_fixture.get());
        // a closed fixture that someone still holds has let its allocator go
        if (fixture->isClosed()) {
            THROWF(InputException) << "Object no longer available";
        }
        return fixture;
    }

    // UIDs are compared only within one prefix, where they identify a value. Across prefixes the
    // same enum may lie at offset 100 in one and 900 in the other, and unrelated enums may share
    // an offset, so definitions and names decide. That path opens both enums and can therefore
    // throw from a plain comparison.
    bool EnumValue::operator==(const EnumValue &other) const
    {
        if (is_same(m_fixture, other.m_fixture)) {
            return m_uid == other.m_uid;
        }
        const swine_ptr<Fixture> mine = lockFixture();
        const swine_ptr<Fixture> theirs = other.lockFixture();
        const EnumFactory::EnumPtr my_enum = factoryOf(*mine).getEnumByUID(m_uid);
        const EnumFactory::EnumPtr their_enum = factoryOf(*theirs).getEnumByUID(other.m_uid);
        return my_enum->getEnumDef() == their_enum->getEnumDef() && m_name == other.m_name;
    }

    std::uint64_t EnumValue::getPermHash() const { return permHashOf(m_name); }

    void EnumValue::serialize(std::vector<std::uint8_t> &bytes) const
    {
        const swine_ptr<Fixture> fixture = lockFixture();
        const EnumFactory::EnumPtr owner = factoryOf(*fixture).getEnumByUID(m_uid);
        // Taken after the prefix and the enum are found, so errors from those steps leave the
        // buffer untouched and need no rollback.
        const std::size_t old_size = bytes.size();
        try {
            // Value, definition and sentinel are read back in this order by deserialize; changing
            // one side alone breaks stored bytes.
            serial::emplaceBack<o_enum_value>(bytes, fixture->getUUID(), m_uid.m_enum_uid, m_uid.m_value, m_name);
            owner->getEnumDef().serialize(bytes);
            pushSentinel(bytes);
        } catch (...) {
            bytes.resize(old_size);
            throw;
        }
    }

    PyObject *EnumValue::deserialize(Snapshot &snapshot, const std::vector<std::uint8_t> &bytes)
    {
        Position position = bytes.begin();
        const o_enum_value &value = serial::pop<o_enum_value>(position, bytes.end());
        // Popped even when the prefix is open and the definition goes unused, as the sentinel can
        // be reached only past it.
        const o_enum_def &def = serial::pop<o_enum_def>(position, bytes.end());
        popSentinel(position, bytes.end());
        const std::string name = detail::textOf(value.str_repr());
        // With the prefix open, the UID alone selects the value. If it no longer resolves,
        // getEnumByUID throws; there is no fallback to the stored name and definition.
        if (const swine_ptr<Fixture> fixture = snapshot.tryGetFixture(value.getPrefixUUID())) {
            const EnumValue_UID uid(value.getEnumUID(), value.getValue());
            return factoryOf(*fixture).getEnumByUID(uid)->getLangValue(uid);
        }
        return reprOf(def.get(), name);
    }

    EnumValueRepr::EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string name)
        : m_type_def(std::move(type_def)), m_name(std::move(name))
    {
    }

    // Compares the pointers, not the definitions: two representations with equal definitions held
    // in separate objects are unequal.
    bool EnumValueRepr::operator==(const EnumValueRepr &other) const
    {
        return m_type_def == other.m_type_def && m_name == other.m_name;
    }

    std::uint64_t EnumValueRepr::getPermHash() const { return permHashOf(m_name); }

    void EnumValueRepr::serialize(std::vector<std::uint8_t> &bytes) const
    {
        const std::size_t old_size = bytes.size();
        try {
            // The cast passes just the EnumDef part of the type definition; the prefix name goes
            // in as a separate argument.
            serial::emplaceBack<o_enum_value_repr>(bytes, static_cast<const EnumDef &>(*m_type_def), m_name,
                                                   m_type_def->getPrefixNamePtr());
            pushSentinel(bytes);
        } catch (...) {
            bytes.resize(old_size);
            throw;
        }
    }

    PyObject *EnumValueRepr::deserialize(const swine_ptr<Fixture> &fixture, const std::vector<std::uint8_t> &bytes)
    {
        Position position = bytes.begin();
        const o_enum_value_repr &repr = serial::pop<o_enum_value_repr>(position, bytes.end());
        popSentinel(position, bytes.end());
        const EnumDef def = repr.enum_def().get();
        const std::string name = detail::textOf(repr.str_repr());
        // Only looks for an existing enum and never creates one, so reading bytes does not add
        // enums to the prefix. EnumFactory::tryGetEnumValue, by contrast, creates a missing enum.
        if (const EnumFactory::EnumPtr found = factoryOf(*fixture).tryGetExistingEnum(def)) {
            return found->getLangValue(name);
        }
        return reprOf(def, name);
    }

    // Prints the name alone and needs no lock, so error messages can show a value whose prefix is
    // already closed.
    std::ostream &operator<<(std::ostream &os, const EnumValue &value)
    {
        return os << "EnumValue(" << value.getName() << ")";
    }

}
