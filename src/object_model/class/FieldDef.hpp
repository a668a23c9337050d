// object_model::FieldDef: a member of a stored class as a value: the class UID, the member and
// its field name. A field definition tags objects as (class UID << 32) | the member's long
// index, and heads a field/value pair tag.
// A plain value.
#pragma once

#include <cstdint>
#include <string>

#include <object_model/class/Class.hpp>

namespace hvk::object_model
{

    struct FieldDef
    {
        std::uint32_t m_class_uid = 0;
        Class::Member m_member;
        std::string m_name;

        std::uint64_t asTag() const { return (std::uint64_t(m_class_uid) << 32) | m_member.getLongIndex(); }
    };

}
