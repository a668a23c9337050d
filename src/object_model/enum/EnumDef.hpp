// EnumDef, EnumFullDef, EnumTypeDef: what identifies an enum apart from the prefix that stores
// it. EnumDef: name, module name, values hash and an optional explicit type id; EnumFullDef adds
// the value names in declaration order (the hash is computed from them); EnumTypeDef adds the
// prefix a language enum type is bound to. Also the values hash (getHashOf) and the key strings
// under which an enum is found (getEnumKeyVariant).
// Plain values; not thread-safe beyond that.
// Invariant: an EnumFullDef's hash is getHashOf of its values.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hvk::object_model
{

    // XOR of the low 32 bits of cityhash64 of each name: order-free; equal names cancel.
    std::uint32_t getHashOf(const std::vector<std::string> &values);

    class EnumDef
    {
    public:
        EnumDef(std::string name, std::string module_name, std::uint32_t hash, std::optional<std::string> type_id = {});

        const std::string &getName() const { return m_name; }
        const std::string &getModuleName() const { return m_module_name; }
        std::uint32_t getHash() const { return m_hash; }
        bool hasTypeId() const { return m_type_id.has_value(); }
        // Requires (getTypeId): a type id; std::bad_optional_access otherwise.
        const std::string &getTypeId() const { return m_type_id.value(); }
        const std::string *tryGetTypeId() const { return m_type_id ? &*m_type_id : nullptr; }
        const std::optional<std::string> &getTypeIdOpt() const { return m_type_id; }

        // Equal when name and module match, or exactly one of them does and the hashes match;
        // the type id takes no part.
        bool operator==(const EnumDef &other) const;
        bool operator!=(const EnumDef &other) const { return !(*this == other); }

        // Appends the definition's stored form (o_enum_def).
        void serialize(std::vector<std::uint8_t> &bytes) const;

    private:
        std::string m_name;
        std::string m_module_name;
        std::uint32_t m_hash;
        std::optional<std::string> m_type_id;
    };

    class EnumFullDef : public EnumDef
    {
    public:
        // type_id: null for none.
        EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                    const char *type_id = nullptr);
        EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                    std::optional<std::string> type_id);

        const std::vector<std::string> &getValues() const { return m_values; }

        // The definitions are equal and so are the value lists, in order.
        bool operator==(const EnumFullDef &other) const;
        bool operator!=(const EnumFullDef &other) const { return !(*this == other); }

    private:
        std::vector<std::string> m_values;
    };

    class EnumTypeDef : public EnumFullDef
    {
    public:
        EnumTypeDef(EnumFullDef def, std::optional<std::string> prefix_name = {});

        bool hasPrefix() const { return m_prefix_name.has_value(); }
        // Requires: a prefix name; std::bad_optional_access otherwise.
        const std::string &getPrefixName() const { return m_prefix_name.value(); }
        const std::string *getPrefixNamePtr() const { return m_prefix_name ? &*m_prefix_name : nullptr; }

    private:
        std::optional<std::string> m_prefix_name;
    };

    // Key string n (0 to 3) of an enum: 0 the type id; 1 "enum:" + name + ".pkg:" + module;
    // 2 "enum:" + name + "#:" + hash (absent for hash 0); 3 never. Absent parts give no key.
    // InputException "Invalid type name variant id: " + n for another n, before anything is built.
    std::optional<std::string> getEnumKeyVariant(const std::optional<std::string> &type_id,
                                                 const std::optional<std::string> &name,
                                                 const std::optional<std::string> &module_name, std::uint32_t hash,
                                                 int n);
    // The definition's name, module and hash with the given type id (null: none).
    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, const char *type_id, int n);
    // The same written into out, reusing its buffer; false (out unspecified) when absent.
    bool writeEnumKeyVariant(const EnumDef &def, const char *type_id, int n, std::string &out);

    std::ostream &operator<<(std::ostream &os, const EnumDef &def);
    std::ostream &operator<<(std::ostream &os, const EnumFullDef &def);
    std::ostream &operator<<(std::ostream &os, const EnumTypeDef &def);

}
