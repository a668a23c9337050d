/*
 * Computes what identifies an enum: a hash over its value names, equality rules of differing
 * strictness, and the key strings it can be looked up by. Constructing an EnumFullDef derives the
 * hash from the names and hands it to the EnumDef base, where both comparison and key 2 pick it
 * up. The public key functions all end in writeKey, which checks the variant number and builds the
 * text. The stream operators print the same parts for diagnostics.
 */
#include <object_model/enum/EnumDef.hpp>

#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bytes.hpp>
#include <core/utils/cityhash.hpp>
#include <object_model/enum/o_enum_value.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Keeps null apart from text, since a std::string must not be constructed from a null
        // pointer.
        std::optional<std::string> optionalOf(const char *text)
        {
            return text ? std::optional<std::string>(text) : std::nullopt;
        }

        void checkVariant(int n)
        {
            // 3 passes as a valid number although it has no key, so a caller may try 0 to 3 in
            // turn without an exception.
            if (n < 0 || n > 3) {
                THROWF(InputException) << "Invalid type name variant id: " << n;
            }
        }

        void printValues(std::ostream &os, const std::vector<std::string> &values)
        {
            os << "values: [";
            for (std::size_t i = 0; i < values.size(); ++i) {
                os << (i == 0 ? "" : ", ") << values[i];
            }
            os << "]";
        }
    }

    std::uint32_t getHashOf(const std::vector<std::string> &values)
    {
        std::uint32_t hash = 0;
        for (const std::string &value : values) {
            // Starting from 0, a list holding one name twice ends at 0 again, the same as an empty
            // list. Such an enum has no key 2, because writeKey treats hash 0 as absent.
            hash ^= static_cast<std::uint32_t>(cityhash64(value.data(), value.size()));
        }
        return hash;
    }

    EnumDef::EnumDef(std::string name, std::string module_name, std::uint32_t hash, std::optional<std::string> type_id)
        : m_name(std::move(name)), m_module_name(std::move(module_name)), m_hash(hash), m_type_id(std::move(type_id))
    {
    }

    bool EnumDef::operator==(const EnumDef &other) const
    {
        // With both names equal the hash is not looked at, so a changed value list still compares
        // equal here. With one equal, the hash decides: Color in app and Paint in app match if
        // their values hash alike. With none equal, a matching hash does not help.
        const int matches = (m_name == other.m_name ? 1 : 0) + (m_module_name == other.m_module_name ? 1 : 0);
        return matches == 2 || (matches == 1 && m_hash == other.m_hash);
    }

    // Works on the EnumDef part alone: for an EnumFullDef the hash is written but the value names
    // are not.
    void EnumDef::serialize(std::vector<std::uint8_t> &bytes) const { serial::emplaceBack<o_enum_def>(bytes, *this); }

    // Delegates to the other constructor, so the hash is derived in one place.
    EnumFullDef::EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                             const char *type_id)
        : EnumFullDef(std::move(name), std::move(module_name), std::move(values), optionalOf(type_id))
    {
    }

    // The base is initialised before m_values, so getHashOf reads the names while they are still
    // in the parameter. Only afterwards are they moved into the member.
    EnumFullDef::EnumFullDef(std::string name, std::string module_name, std::vector<std::string> values,
                             std::optional<std::string> type_id)
        : EnumDef(std::move(name), std::move(module_name), getHashOf(values), std::move(type_id)),
          m_values(std::move(values))
    {
    }

    bool EnumFullDef::operator==(const EnumFullDef &other) const
    {
        // The cast selects the EnumDef comparison; without it this operator would call itself. The
        // list comparison then catches changed or reordered values that the base accepts when name
        // and module agree.
        return static_cast<const EnumDef &>(*this) == other && m_values == other.m_values;
    }

    EnumTypeDef::EnumTypeDef(EnumFullDef def, std::optional<std::string> prefix_name)
        : EnumFullDef(std::move(def)), m_prefix_name(std::move(prefix_name))
    {
    }

    namespace
    {
        // Key n from its parts (null: absent) into out, its buffer reused; false when absent.
        bool writeKey(const char *type_id, const std::string *name, const std::string *module_name,
                      std::uint32_t hash, int n, std::string &out)
        {
            // Checked ahead of the parts, so a bad number throws even when the parts are absent
            // too.
            checkVariant(n);
            switch (n) {
            case 0:
                if (!type_id) {
                    return false;
                }
                out.assign(type_id);
                return true;
            case 1:
                if (!name || !module_name) {
                    return false;
                }
                // Color in module app gives enum:Color.pkg:app.
                out.assign("enum:").append(*name).append(".pkg:").append(*module_name);
                return true;
            case 2: {
                if (!name || hash == 0) {
                    return false;
                }
                // Ample for any 32-bit hash, whose longest decimal form, 4294967295, has 10
                // digits.
                char digits[16];
                char *const end = digits + sizeof(digits);
                char *begin = end;
                // Digits come out lowest first, so they are written backwards from the end of the
                // buffer: 407 stores 7, then 0, then 4, and reads 407 from begin. With name Color
                // the key becomes enum:Color#:407.
                do {
                    *--begin = static_cast<char>('0' + hash % 10);
                    hash /= 10;
                } while (hash != 0);
                out.assign("enum:").append(*name).append("#:").append(begin, end);
                return true;
            }
            // Reached by 3 alone, as checkVariant has refused everything else. As with the other
            // false returns, out is left as it was.
            default:
                return false;
            }
        }

        const std::string *pointerOf(const std::optional<std::string> &text) { return text ? &*text : nullptr; }
    }

    std::optional<std::string> getEnumKeyVariant(const std::optional<std::string> &type_id,
                                                 const std::optional<std::string> &name,
                                                 const std::optional<std::string> &module_name, std::uint32_t hash,
                                                 int n)
    {
        std::string key;
        // Absent parts become null pointers, so writeKey can tell a missing name from a given one
        // without copying any text.
        if (!writeKey(type_id ? type_id->c_str() : nullptr, pointerOf(name), pointerOf(module_name), hash, n, key)) {
            return std::nullopt;
        }
        return key;
    }

    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, const char *type_id, int n)
    {
        std::string key;
        if (!writeEnumKeyVariant(def, type_id, n, key)) {
            return std::nullopt;
        }
        return key;
    }

    bool writeEnumKeyVariant(const EnumDef &def, const char *type_id, int n, std::string &out)
    {
        // The type id is the argument, not the one inside def. With null, variant 0 gives no key
        // even if the definition carries a type id of its own.
        return writeKey(type_id, &def.getName(), &def.getModuleName(), def.getHash(), n, out);
    }

    std::ostream &operator<<(std::ostream &os, const EnumDef &def)
    {
        return os << "EnumDef {" << def.getName() << ", module_name: " << def.getModuleName() << "}";
    }

    std::ostream &operator<<(std::ostream &os, const EnumFullDef &def)
    {
        os << "EnumDef {" << def.getName() << ", module_name: " << def.getModuleName() << ", ";
        printValues(os, def.getValues());
        return os << "}";
    }

    std::ostream &operator<<(std::ostream &os, const EnumTypeDef &def)
    {
        os << "EnumTypeDef {" << def.getName() << ", module_name: " << def.getModuleName() << ", ";
        printValues(os, def.getValues());
        // hasTypeId and hasPrefix are asked first because the getters throw on an absent value.
        os << ", type_id: " << (def.hasTypeId() ? def.getTypeId() : std::string("null"));
        return os << ", prefix_name: " << (def.hasPrefix() ? def.getPrefixName() : std::string("null")) << "}";
    }

    std::ostream &operator<<(std::ostream &os, const o_enum_def &def)
    {
        // Turned into a plain EnumDef once, so the fields below are read through the ordinary
        // getters.
        const EnumDef plain = def.get();
        return os << "o_enum_def {" << plain.getName() << ", module_name: " << plain.getModuleName()
                  << ", hash: " << plain.getHash() << ", type_id: "
                  << (plain.hasTypeId() ? plain.getTypeId() : std::string("null")) << "}";
    }

}
