// EnumValue_UID, EnumValue, EnumValueRepr: enum values as the object model, the tag index and
// the language layer pass them around.
// EnumValue_UID: a value's identity inside one prefix: the enum's record offset in slot 2 and
// the string-pool handle of the value name. Its 64-bit form (asULong, the stored member) sets
// bit 63 and keeps 31 bits of the enum UID.
// EnumValue: a live value: a weak link to the prefix holding its enum, its UID and its name.
// EnumValueRepr: a value of an enum that need not exist in a given prefix: the shared type
// definition and the value name.
// Serialised forms: an EnumValue is its o_enum_value, its enum's o_enum_def and a sentinel 0;
// an EnumValueRepr is its o_enum_value_repr and the sentinel.
// Plain values; callers hold the API lock for everything that reaches a fixture, and the
// interpreter's global lock for the language objects that deserialize returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <workspace/Fixture.hpp>

namespace hvk
{
    class Snapshot;
}

namespace hvk::object_model
{

    struct EnumValue_UID
    {
        std::uint32_t m_enum_uid = 0;
        pools::RC_LimitedStringPool::PtrT m_value = 0;

        EnumValue_UID() = default;
        EnumValue_UID(std::uint32_t enum_uid, pools::RC_LimitedStringPool::PtrT value)
            : m_enum_uid(enum_uid), m_value(value)
        {
        }
        // From the 64-bit form: bits 32-62 the enum UID, bits 0-31 the value handle.
        explicit EnumValue_UID(std::uint64_t packed)
            : m_enum_uid(static_cast<std::uint32_t>(packed >> 32) & 0x7FFFFFFFu),
              m_value(static_cast<std::uint32_t>(packed))
        {
        }

        std::uint64_t asULong() const
        {
            return (static_cast<std::uint64_t>(m_enum_uid | 0x80000000u) << 32) | m_value;
        }

        bool operator==(const EnumValue_UID &) const = default;
    };

    class EnumValue
    {
    public:
        // The empty value: no fixture, a zero UID.
        EnumValue() = default;
        EnumValue(const swine_ptr<Fixture> &fixture, EnumValue_UID uid, std::string name);

        bool isEmpty() const { return m_fixture.get() == nullptr; }
        const weak_swine_ptr<Fixture> &getFixture() const { return m_fixture; }
        // The prefix of the value; InputException "Object no longer available" once it is closed,
        // even while something still holds it.
        swine_ptr<Fixture> lockFixture() const;
        EnumValue_UID getUID() const { return m_uid; }
        const std::string &getName() const { return m_name; }

        // The same prefix: equal UIDs. Otherwise each enum opened in its own prefix: equal full
        // definitions and equal names. InputException "Object no longer available" when a
        // prefix needed is closed.
        bool operator==(const EnumValue &other) const;
        bool operator!=(const EnumValue &other) const { return !(*this == other); }

        // murmurhash64A of the name, seed 0: equal for a value and its repr.
        std::uint64_t getPermHash() const;

        // Appends the serialised form. InputException "Object no longer available" when the
        // prefix is closed.
        void serialize(std::vector<std::uint8_t> &bytes) const;

        // The language object of a serialised value: the prefix's value when the prefix is open
        // in the snapshot, else a language repr of the registered enum type. InputException
        // "Buffer underflow" for cut layouts, "Invalid sentinel byte for EnumValue
        // deserialization", "Enum value not found by UID: " + the 64-bit UID when the prefix
        // holds no such value, "Enum type not found: " + definition when no type is registered;
        // InternalException "Not enough bytes to read" when the sentinel is missing.
        // Requires: the interpreter's global lock.
        static PyObject *deserialize(Snapshot &snapshot, const std::vector<std::uint8_t> &bytes);

    private:
        weak_swine_ptr<Fixture> m_fixture;
        EnumValue_UID m_uid;
        std::string m_name;
    };

    class EnumValueRepr
    {
    public:
        EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string name);

        const std::shared_ptr<EnumTypeDef> &getEnumTypeDef() const { return m_type_def; }
        const std::string &getName() const { return m_name; }

        // The same type definition object and equal names.
        bool operator==(const EnumValueRepr &other) const;
        bool operator!=(const EnumValueRepr &other) const { return !(*this == other); }

        std::uint64_t getPermHash() const;
        void serialize(std::vector<std::uint8_t> &bytes) const;

        // The language object of a serialised repr: the value of an equal enum of the fixture
        // ("Enum value not found: " + name when it lacks the name), else a language repr of the
        // registered type. The stored prefix name is not used. Errors of the byte forms as
        // EnumValue::deserialize. Requires: the interpreter's global lock.
        static PyObject *deserialize(const swine_ptr<Fixture> &fixture, const std::vector<std::uint8_t> &bytes);

    private:
        std::shared_ptr<EnumTypeDef> m_type_def;
        std::string m_name;
    };

    std::ostream &operator<<(std::ostream &os, const EnumValue &value);

}
