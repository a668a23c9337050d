// o_enum_def, o_enum_value, o_enum_value_repr: the byte forms of an enum definition and of an
// enum value, as the module's serialize and deserialize functions exchange them. Each starts
// with a u16 version (0) and is walked by the bounded overlay walks, so cut bytes raise the
// buffer's error before any member is read.
//   o_enum_def:        version, u32 values hash, name, module name, nullable type id
//   o_enum_value:      version, u64 prefix UUID, u32 enum UID, u32 value handle, value name
//   o_enum_value_repr: version, o_enum_def, value name, nullable prefix name
// Overlays of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include <core/collections/pools/o_base_string.hpp>
#include <core/serialization/base.hpp>
#include <object_model/enum/EnumDef.hpp>

namespace hvk::object_model
{

    namespace detail
    {
        // The nullable string arguments of an optional text.
        inline std::tuple<const char *, const char *> nullableArgs(const std::optional<std::string> &text)
        {
            if (!text) {
                return {nullptr, nullptr};
            }
            return {text->data(), text->data() + text->size()};
        }

        inline std::tuple<const char *, const char *> nullableArgs(const std::string *text)
        {
            if (!text) {
                return {nullptr, nullptr};
            }
            return {text->data(), text->data() + text->size()};
        }

        inline std::string textOf(const o_base_string<false> &text) { return std::string(text.data(), text.size()); }

        inline std::optional<std::string> textOf(const o_base_string<true> &text)
        {
            if (text.isNull()) {
                return std::nullopt;
            }
            return std::string(text.data(), text.size());
        }
    }

#pragma pack(push, 1)
    class o_enum_def : public o_base<o_enum_def, 0, true>
    {
    public:
        using string_t = o_base_string<false>;
        using nullable_t = o_base_string<true>;
        using Members = Foundation::Chain<string_t, string_t, nullable_t>;

        static auto memberArgs(const EnumDef &def)
        {
            return std::make_tuple(std::make_tuple(std::cref(def.getName())),
                                   std::make_tuple(std::cref(def.getModuleName())),
                                   detail::nullableArgs(def.getTypeIdOpt()));
        }

        explicit o_enum_def(const EnumDef &def) : m_hash(def.getHash()) { this->arrangeMembers(def); }

        std::uint32_t getHash() const { return m_hash; }
        const string_t &name() const { return this->getDynFirst(Foundation::Type<string_t>(), 0); }
        const string_t &module_name() const { return this->getDynAfter(name(), Foundation::Type<string_t>(), 0); }
        const nullable_t &type_id() const { return this->getDynAfter(module_name(), Foundation::Type<nullable_t>(), 0); }

        // The definition back from the bytes; an absent type id stays absent.
        EnumDef get() const
        {
            return EnumDef(detail::textOf(name()), detail::textOf(module_name()), m_hash, detail::textOf(type_id()));
        }

    private:
        std::uint32_t m_hash;
    };

    class o_enum_value : public o_base<o_enum_value, 0, true>
    {
    public:
        using string_t = o_base_string<false>;
        using Members = Foundation::Chain<string_t>;

        static auto memberArgs(std::uint64_t, std::uint32_t, std::uint32_t, const std::string &name)
        {
            return std::make_tuple(std::make_tuple(std::cref(name)));
        }

        o_enum_value(std::uint64_t prefix_uuid, std::uint32_t enum_uid, std::uint32_t value, const std::string &name)
            : m_prefix_uuid(prefix_uuid), m_enum_uid(enum_uid), m_value(value)
        {
            this->arrangeMembers(prefix_uuid, enum_uid, value, name);
        }

        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }
        std::uint32_t getEnumUID() const { return m_enum_uid; }
        std::uint32_t getValue() const { return m_value; }
        const string_t &str_repr() const { return this->getDynFirst(Foundation::Type<string_t>(), 0); }

    private:
        std::uint64_t m_prefix_uuid;
        std::uint32_t m_enum_uid;
        std::uint32_t m_value;
    };

    class o_enum_value_repr : public o_base<o_enum_value_repr, 0, true>
    {
    public:
        using string_t = o_base_string<false>;
        using nullable_t = o_base_string<true>;
        using Members = Foundation::Chain<o_enum_def, string_t, nullable_t>;

        static auto memberArgs(const EnumDef &def, const std::string &name, const std::string *prefix_name)
        {
            return std::make_tuple(std::make_tuple(std::cref(def)), std::make_tuple(std::cref(name)),
                                   detail::nullableArgs(prefix_name));
        }

        // prefix_name: null for none.
        o_enum_value_repr(const EnumDef &def, const std::string &name, const std::string *prefix_name)
        {
            this->arrangeMembers(def, name, prefix_name);
        }

        const o_enum_def &enum_def() const { return this->getDynFirst(Foundation::Type<o_enum_def>(), 0); }
        const string_t &str_repr() const { return this->getDynAfter(enum_def(), Foundation::Type<string_t>(), 0); }
        const nullable_t &prefix_name() const
        {
            return this->getDynAfter(str_repr(), Foundation::Type<nullable_t>(), 0);
        }
    };
#pragma pack(pop)

    static_assert(hvk::detail::fixedSize<o_enum_def>() == 6);
    static_assert(hvk::detail::fixedSize<o_enum_value>() == 18);
    static_assert(hvk::detail::fixedSize<o_enum_value_repr>() == 2);

    std::ostream &operator<<(std::ostream &os, const o_enum_def &def);

}
