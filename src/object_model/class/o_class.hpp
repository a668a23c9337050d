// object_model::o_class: the stored record of a class, 94 bytes in the fixture's type slot,
// little-endian:
//   0  u16 version (1)           2  object header (8 bytes)     10 u64 UUID
//   18 u32 name                  22 u32 module (0: none)        26 u32 type id (0: none)
//   30 u32 prefix name (0: none)                                 (string-pool references)
//   34 u64 members matrix        42 u64 member index            50 u64 schema
//   58 u32 options               62 u64 singleton unique address (0: none)
//   70 u32 base classRef (0: no base)                           74 u32 base count
//   78 u64 field safe (0: none)  86 u64 content index (0: none)
// Written whole at creation; later writes change the options, the singleton, the field safe,
// the content index and the header. Each string reference holds one count in the pool.
// An overlay of alignment 1, fields copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_class : public o_fixed<o_class>
    {
    public:
        static constexpr std::uint16_t c_version = 1;

        // Every field but the version and the header starts 0.
        o_class() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

        std::uint16_t getVersion() const { return m_version; }
        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }

        std::uint64_t getUUID() const { return load<std::uint64_t>(c_uuid); }
        void setUUID(std::uint64_t uuid) { store(c_uuid, uuid); }
        std::uint32_t getName() const { return load<std::uint32_t>(c_name); }
        void setName(std::uint32_t ref) { store(c_name, ref); }
        std::uint32_t getModule() const { return load<std::uint32_t>(c_module); }
        void setModule(std::uint32_t ref) { store(c_module, ref); }
        std::uint32_t getTypeId() const { return load<std::uint32_t>(c_type_id); }
        void setTypeId(std::uint32_t ref) { store(c_type_id, ref); }
        std::uint32_t getPrefixName() const { return load<std::uint32_t>(c_prefix_name); }
        void setPrefixName(std::uint32_t ref) { store(c_prefix_name, ref); }
        std::uint64_t getMembers() const { return load<std::uint64_t>(c_members); }
        void setMembers(std::uint64_t address) { store(c_members, address); }
        std::uint64_t getMemberIndex() const { return load<std::uint64_t>(c_member_index); }
        void setMemberIndex(std::uint64_t address) { store(c_member_index, address); }
        std::uint64_t getSchema() const { return load<std::uint64_t>(c_schema); }
        void setSchema(std::uint64_t address) { store(c_schema, address); }
        std::uint32_t getOptions() const { return load<std::uint32_t>(c_options); }
        void setOptions(std::uint32_t options) { store(c_options, options); }
        std::uint64_t getSingleton() const { return load<std::uint64_t>(c_singleton); }
        void setSingleton(std::uint64_t unique_address) { store(c_singleton, unique_address); }
        std::uint32_t getBaseClassRef() const { return load<std::uint32_t>(c_base); }
        void setBaseClassRef(std::uint32_t ref) { store(c_base, ref); }
        std::uint32_t getNumBases() const { return load<std::uint32_t>(c_num_bases); }
        void setNumBases(std::uint32_t count) { store(c_num_bases, count); }
        std::uint64_t getFieldSafe() const { return load<std::uint64_t>(c_field_safe); }
        void setFieldSafe(std::uint64_t address) { store(c_field_safe, address); }
        std::uint64_t getContentIndex() const { return load<std::uint64_t>(c_content_index); }
        void setContentIndex(std::uint64_t address) { store(c_content_index, address); }

    private:
        // offsets within the record; m_bytes starts at 10
        static constexpr unsigned c_uuid = 10;
        static constexpr unsigned c_name = 18;
        static constexpr unsigned c_module = 22;
        static constexpr unsigned c_type_id = 26;
        static constexpr unsigned c_prefix_name = 30;
        static constexpr unsigned c_members = 34;
        static constexpr unsigned c_member_index = 42;
        static constexpr unsigned c_schema = 50;
        static constexpr unsigned c_options = 58;
        static constexpr unsigned c_singleton = 62;
        static constexpr unsigned c_base = 70;
        static constexpr unsigned c_num_bases = 74;
        static constexpr unsigned c_field_safe = 78;
        static constexpr unsigned c_content_index = 86;
        static constexpr unsigned c_fields = 10;

        template <typename V> V load(unsigned offset) const { return loadUnaligned<V>(m_bytes, offset - c_fields); }
        template <typename V> void store(unsigned offset, V value)
        {
            storeUnaligned(m_bytes, offset - c_fields, value);
        }

        std::uint16_t m_version = c_version;
        o_object_header m_header;
        std::uint8_t m_bytes[84];
    };
#pragma pack(pop)

    static_assert(sizeof(o_class) == 94);

}
