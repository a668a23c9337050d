// object_model::o_hash_record: the 44-byte record of a set, weak set or dict (o_hvk_set,
// o_weak_set and o_mutable_dict share it): u16 version, the object header, u16 flags with the
// instance id in bits 0-13, the u64 address of the hash index head, the u64 count, 16 reserved
// bytes. A new record is all zero; the object base writes the instance id.
// An overlay on mapped record bytes; not thread-safe.
// Invariant: the reserved bytes stay 0; bits 14-15 of the flags are never changed here.
#pragma once

#include <cstdint>

#include <core/serialization/base.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_hash_record : public o_fixed<o_hash_record>
    {
    public:
        o_hash_record() = default;

        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }

        std::uint64_t getIndexAddress() const { return m_index_address; }
        void setIndexAddress(std::uint64_t address) { m_index_address = address; }
        std::uint64_t getCount() const { return m_count; }
        void setCount(std::uint64_t count) { m_count = count; }

    private:
        std::uint16_t m_version = 0;
        o_object_header m_header;
        std::uint16_t m_flags = 0;
        std::uint64_t m_index_address = 0;
        std::uint64_t m_count = 0;
        std::uint8_t m_reserved[16] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(o_hash_record) == 44);

    using o_hvk_set = o_hash_record;
    using o_weak_set = o_hash_record;
    using o_mutable_dict = o_hash_record;

}
