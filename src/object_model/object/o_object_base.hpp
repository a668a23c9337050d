// object_model::o_object_base: the first 12 bytes of every memo object record: the u16
// version, the object header (reference counts), then u16 flags with the instance id of the
// object's unique address in bits 0-13 and the immutable flag in bit 15 (bit 14 unused).
// The object records extend it; on its own it is the record of an object with no members.
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <cstdint>

#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>
#include <object_model/object_header.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_object_base : public o_fixed<o_object_base>
    {
    public:
        static constexpr std::uint16_t IMMUTABLE_FLAG = 0x8000;

        // The instance id is left 0: the object base writes it once the address is known.
        explicit o_object_base(bool immutable = false, std::uint16_t version = 0)
            : m_version(version), m_flags(immutable ? IMMUTABLE_FLAG : 0)
        {
        }

        std::uint16_t getVersion() const { return m_version; }
        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }
        std::uint16_t getInstanceId() const { return m_flags & UniqueAddress::INSTANCE_ID_MASK; }
        bool isImmutable() const { return (m_flags & IMMUTABLE_FLAG) != 0; }

    private:
        std::uint16_t m_version;
        o_object_header m_header;
        std::uint16_t m_flags;
    };
#pragma pack(pop)

    static_assert(sizeof(o_object_base) == 12);

}
