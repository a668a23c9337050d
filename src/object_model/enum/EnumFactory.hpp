// object_model::EnumFactory: the per-prefix registry of stored enums, a fixture resource
// catalogued under "hvk::object_model::EnumFactory". It finds the enum of a definition through
// four persistent key maps (key variants 0 to 3: the type id alone when there is one, else the
// name and module, then the name and values hash), creates enums in a read-write prefix, opens
// them by address or UID, and carries enum values over from other prefixes (the value of the
// same name in this prefix's equal enum, created when needed). Every enum it hands out stays
// cached while it lives; keys found are remembered in memory too, as the maps never lose one.
// A cached enum whose record a cancelled atomic section took back counts as absent.
// Thread-safety: none of its own; callers hold the API lock; a creation takes its own fixture lock.
// Invariants: key map entries are never removed; map 3 stays empty; a live cached enum lies at
// the address it is cached under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <core/collections/intrusive_tree/v_map.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/enum/o_enum_factory.hpp>
#include <object_model/has_fixture.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    using EnumKeyMap = v_map<o_simple<std::uint64_t>>;
    using EnumKeyMaps = std::array<EnumKeyMap, o_enum_factory::c_key_maps>;

    // The four key maps at the stored addresses.
    EnumKeyMaps openEnumMaps(Memspace &memspace, const std::array<std::uint64_t, o_enum_factory::c_key_maps> &maps);
    // Whether the map holds the key; its enum address goes to address.
    bool tryFindByKey(const EnumKeyMap &map, std::string_view key, Address &address);

    class EnumFactory : public has_fixture<v_object<o_enum_factory>>
    {
    public:
        using EnumPtr = std::shared_ptr<Enum>;

        // A new factory with four empty key maps. Requires: a writable fixture.
        explicit EnumFactory(const swine_ptr<Fixture> &fixture);
        // The factory stored at the address: BadAddressException "Invalid address access" when
        // no live allocation there holds its root.
        EnumFactory(const swine_ptr<Fixture> &fixture, Address address);

        // The enum address the key maps give for the definition; 0 when none.
        Address tryFindEnumPtr(const EnumDef &def) const;

        // The stored enum of the definition: null (try), InputException "Enum not found: " + the
        // printed definition.
        EnumPtr tryGetExistingEnum(const EnumDef &def) const;
        EnumPtr getExistingEnum(const EnumDef &def) const;
        EnumPtr getExistingEnum(const EnumTypeDef &def) const;

        // The existing enum, else a new one made under a FixtureLock of its own in a read-write
        // prefix outside read-only sections, else null (try): a read never writes the prefix.
        // InputException "Unable to create Enum: " + the printed full definition + ", type_id: "
        // + type id or "null" + " in " + prefix name; for a type definition "Unable to create
        // Enum: " + its printed form.
        EnumPtr tryGetOrCreateEnum(const EnumFullDef &def);
        EnumPtr getOrCreateEnum(const EnumFullDef &def);
        EnumPtr getOrCreateEnum(const EnumTypeDef &def);

        // The enum at an address of an o_enum record of this prefix, cached once opened.
        EnumPtr getEnumByPtr(Address address) const;
        // The enum of a UID's enum part: only a live o_enum allocation inside slot 2 is opened,
        // else InputException "Enum value not found by UID: " + the UID's 64-bit form.
        EnumPtr getEnumByUID(EnumValue_UID uid) const;
        // Caches a just-built enum under its address unless one is cached there; the cached one.
        EnumPtr getEnum(Address address, EnumPtr created) const;

        // Values from other prefixes. InputException "Object no longer available" when the
        // value's prefix is closed; the failing forms "Unable to migrate EnumValue: " + value +
        // " to prefix: " + this prefix's name; "Enum value not found: " + name when the equal
        // enum lacks the name.
        bool isMigrateRequired(const EnumValue &value) const;
        EnumPtr tryGetMigratedEnum(const EnumValue &value);
        EnumPtr getMigratedEnum(const EnumValue &value);
        std::optional<EnumValue> tryMigrateEnumValue(const EnumValue &value);
        EnumValue migrateEnumValue(const EnumValue &value);
        // New references, null for none (try). Requires: the interpreter's global lock.
        PyObject *tryMigrateEnumLangValue(const EnumValue &value);
        PyObject *migrateEnumLangValue(const EnumValue &value);

        // Values of representations: the value of the name in the enum of the repr's type,
        // created when needed. InputException "Unable to get EnumValue of: " + name.
        std::optional<EnumValue> tryGetEnumValue(const EnumValueRepr &repr);
        EnumValue getEnumValue(const EnumValueRepr &repr);
        // A new reference or null. Requires: the interpreter's global lock.
        PyObject *tryGetEnumLangValue(const EnumValueRepr &repr);

        // The key maps in order, every cached enum, then the root.
        void commit() const;
        void detach() const;

    private:
        // A key variant by its parts, so that a hit builds no key string: the type id (0), name
        // and module (1), name and values hash (2).
        struct FoundView
        {
            std::string_view m_text;
            std::string_view m_module;
            std::uint32_t m_hash = 0;
        };
        struct FoundKey
        {
            std::string m_text;
            std::string m_module;
            std::uint32_t m_hash = 0;

            explicit FoundKey(const FoundView &view) : m_text(view.m_text), m_module(view.m_module), m_hash(view.m_hash)
            {
            }
            operator FoundView() const { return {m_text, m_module, m_hash}; }
        };
        struct FoundHash
        {
            using is_transparent = void;
            std::size_t operator()(const FoundView &view) const noexcept
            {
                const std::hash<std::string_view> hash;
                return hash(view.m_text) ^ (hash(view.m_module) * 0x9e3779b97f4a7c15ull) ^ view.m_hash;
            }
        };
        struct FoundEqual
        {
            using is_transparent = void;
            bool operator()(const FoundView &a, const FoundView &b) const noexcept
            {
                return a.m_hash == b.m_hash && a.m_text == b.m_text && a.m_module == b.m_module;
            }
        };
        using found_type = std::unordered_map<FoundKey, EnumPtr, FoundHash, FoundEqual>;

        // The parts of key variant n of the definition; none when the variant is absent.
        static std::optional<FoundView> partsOf(const EnumDef &def, int n);

        // Key variant n of the definition into m_key, false when absent.
        bool keyOf(const EnumDef &def, int n) const;
        void throwMigrateError(const EnumValue &value) const;
        std::string prefixName() const;

        EnumKeyMaps m_maps;
        mutable std::unordered_map<std::uint64_t, EnumPtr> m_enums;
        // Per key map: keys found there, with their enums.
        mutable std::array<found_type, o_enum_factory::c_key_maps> m_found;
        // The key string being looked up in a key map, its buffer reused.
        mutable std::string m_key;
    };

}
