// object_model::o_object: the record of a mutable memo object, one allocation in the object
// realm: the 12-byte o_object_base, the KV_Address of its key-value member index (bytes
// 12..23) and that index's form (byte 24, read only when the address is set), the number of
// automatic type tags (byte 25), then the PosVT, the packed class reference and the IndexVT.
// The record never changes size once written; members beyond its tables go to the key-value
// index.
// An overlay on mapped record bytes; not thread-safe.
// Invariant: the class reference of a stored record is not 0.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/object/IndexVT.hpp>
#include <object_model/object/KV_Address.hpp>
#include <object_model/object/PosVT.hpp>
#include <object_model/object/o_object_base.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_object : public o_base<o_object, 0, false>
    {
        using packed_t = o_packed_int<std::uint32_t>;

    public:
        using RefCounts = std::pair<std::uint32_t, std::uint32_t>;
        using Members = Foundation::Chain<PosVT, packed_t, IndexVT>;

        static auto memberArgs(std::uint32_t class_ref, RefCounts, std::uint8_t, const PosVT::Data &pos_vt_data,
                               std::uint32_t first_index, const XValue *first, const XValue *last)
        {
            return std::make_tuple(std::make_tuple(std::cref(pos_vt_data), first_index), std::make_tuple(class_ref),
                                   std::make_tuple(first, last));
        }

        // Writes the base with the counts (refused as o_object_base refuses them, before any
        // byte is written), a zero KV_Address, the type tag count, the PosVT of the data and
        // first index, the class reference and the IndexVT of [first, last); byte 24 is written
        // 0, so no byte of the record is left as the allocation held it. Requires: [first, last) sorted by field index, one entry per index.
        o_object(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t num_type_tags, const PosVT::Data &pos_vt_data,
                 std::uint32_t first_index, const XValue *first, const XValue *last)
            : m_base(ref_counts), m_kv_address(), m_kv_type(0), m_num_type_tags(num_type_tags)
        {
            arrangeMembers(class_ref, ref_counts, num_type_tags, pos_vt_data, first_index, first, last);
        }

        // The fixed part must fit and carry a version this code reads.
        template <typename Buf> static Foundation::SafeSize<Foundation::buffer_t<Buf>> sizeOfMembers(const Buf &buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            Foundation::require(b, sizeof(o_object));
            const std::uint16_t stored_version = loadUnaligned<std::uint16_t>(Foundation::startOf(b), 0);
            return {Foundation::SafeSizeBase(sizeof(o_object), 0, stored_version, 0), b};
        }

        const o_object_base &base() const { return m_base; }
        o_object_base &base() { return m_base; }

        KV_Address getKVAddress() const { return m_kv_address; }
        std::uint8_t getKVType() const { return m_kv_type; }
        // The key-value index's identity and form, written together.
        void setKVAddress(KV_Address address, std::uint8_t type)
        {
            m_kv_address = address;
            m_kv_type = type;
        }

        std::uint8_t getNumTypeTags() const { return m_num_type_tags; }

        const PosVT &pos_vt() const { return getDynFirst(Foundation::Type<PosVT>(), 0); }
        PosVT &pos_vt() { return getDynFirst(Foundation::Type<PosVT>(), 0); }
        const packed_t &classRef() const { return getDynAfter(pos_vt(), Foundation::Type<packed_t>(), 0); }
        std::uint32_t getClassRef() const { return classRef().value(); }
        const IndexVT &index_vt() const { return getDynAfter(classRef(), Foundation::Type<IndexVT>(), 0); }
        IndexVT &index_vt()
        {
            return const_cast<IndexVT &>(std::as_const(*this).index_vt());
        }

        // References that keep the object alive: tag references beyond its automatic type tags,
        // or any object reference.
        bool hasRefs() const
        {
            const o_object_header &header = m_base.getHeader();
            return header.getTagRefs() > m_num_type_tags || header.getObjectRefs() != 0;
        }

    private:
        o_object_base m_base;
        KV_Address m_kv_address;
        std::uint8_t m_kv_type;
        std::uint8_t m_num_type_tags;
    };
#pragma pack(pop)

    static_assert(sizeof(o_object) == 26);

}
