// object_model::o_enum: the 38-byte record of a stored enum, allocated in slot 2: u16 version
// 0, the object header, the string-pool handles of name, module name and type id (0: none),
// then the addresses of the value index (a v_bindex of value handles) and of the value vector
// (the handles in declaration order).
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <cstdint>

#include <core/serialization/base.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_enum : public o_fixed<o_enum>
    {
    public:
        o_enum(std::uint32_t name, std::uint32_t module_name, std::uint32_t type_id, std::uint64_t values_index,
               std::uint64_t values)
            : m_name(name), m_module_name(module_name), m_type_id(type_id), m_values_index(values_index),
              m_values(values)
        {
        }

        std::uint16_t getVersion() const { return m_version; }
        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }
        std::uint32_t getName() const { return m_name; }
        std::uint32_t getModuleName() const { return m_module_name; }
        std::uint32_t getTypeId() const { return m_type_id; }
        std::uint64_t getValuesIndex() const { return m_values_index; }
        std::uint64_t getValues() const { return m_values; }

    private:
        std::uint16_t m_version = 0;
        o_object_header m_header;
        std::uint32_t m_name;
        std::uint32_t m_module_name;
        std::uint32_t m_type_id;
        std::uint64_t m_values_index;
        std::uint64_t m_values;
    };
#pragma pack(pop)

    static_assert(sizeof(o_enum) == 38);

}
