// object_model::o_object_base: the first 12 bytes of every memo object record: the u16
// version, the object header (reference counts), then u16 flags with the instance id of the
// object's unique address in bits 0-13 and the immutable flag in bit 15 (bit 14 unused).
// The object records extend it; on its own it is the record of an object with no members.
// An overlay on mapped record bytes; not thread-safe.
// Invariant: the two packed counts end by byte 10, never reaching the flags.
#pragma once

#include <cstdint>
#include <utility>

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
        // The flag bits an instance id leaves as they are.
        static constexpr std::uint16_t FLAGS_MASK = 0xC000;

        // The instance id is left 0: the object base writes it once the address is known.
        explicit o_object_base(bool immutable = false, std::uint16_t version = 0)
            : m_version(version), m_flags(immutable ? IMMUTABLE_FLAG : 0)
        {
        }

        // A base holding the (tag references, object references) counts, flags 0.
        // InternalException "Too many tag references" (the tag count the larger) or "Too many
        // object references" when their packed forms take more than the header's 6 bytes;
        // nothing is written then.
        explicit o_object_base(std::pair<std::uint32_t, std::uint32_t> ref_counts)
            : m_version(checkedVersion(ref_counts)), m_header(ref_counts.first, ref_counts.second), m_flags(0)
        {
        }

        std::uint16_t getVersion() const { return m_version; }
        const o_object_header &getHeader() const { return m_header; }
        o_object_header &getHeader() { return m_header; }
        std::uint16_t getInstanceId() const { return m_flags & UniqueAddress::INSTANCE_ID_MASK; }
        std::uint16_t getFlags() const { return m_flags; }
        bool isImmutable() const { return (m_flags & IMMUTABLE_FLAG) != 0; }

        // Requires: instance_id within the 14-bit mask. Bits 14 and 15 keep their values.
        void setInstanceId(std::uint16_t instance_id) { m_flags = instance_id | (m_flags & FLAGS_MASK); }
        // Sets bit 15: the record is an immutable object's.
        void setImmutable() { m_flags |= IMMUTABLE_FLAG; }

        // One more tag (true) or object (false) reference, as o_object_header::incRef.
        void incRef(bool tag) { m_header.incRef(tag); }
        bool hasAnyRefs() const { return m_header.hasRefs(); }

    private:
        static std::uint16_t checkedVersion(std::pair<std::uint32_t, std::uint32_t> ref_counts);

        std::uint16_t m_version;
        o_object_header m_header;
        std::uint16_t m_flags;
    };
#pragma pack(pop)

    static_assert(sizeof(o_object_base) == 12);

}
