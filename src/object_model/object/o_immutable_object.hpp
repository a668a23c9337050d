// object_model::o_immutable_object: the record of an immutable memo object, one allocation that
// holds the whole object: the 12-byte o_object_base (flag bit 15 set), the type-tag count (u8 at
// 12: the tag references the object's own type tags and those of its nested objects account
// for), the root o_embedded_object at 13 with the class reference and every member, then the
// o_packed_offset_index of the nested embedded objects, their offsets counted from the record's
// first byte in writing order (ascending, a parent before its children). The root is never
// listed. A nested object's unique address is ((record address + offset) << 14) | the record's
// instance id.
// Written once, measure first: measure is never smaller than what the constructor with the
// same arguments writes (nested content is measured exactly, the offset index with
// placeholder offsets wider than any offset inside a record); nothing is allocated when
// measuring fails. Afterwards only the reference counts, the instance id and the type-tag count
// change.
// An overlay of alignment 1 with no fields; not thread-safe. Writing and measuring from an
// initializer need the interpreter's global lock. Raw reads trust the bytes: a stored record is
// read only after its bounded safeSizeOf.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <core/memory/Address.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/object/o_packed_offset_index.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_immutable_object : public hvk::detail::OverlayPlacement<o_immutable_object>
    {
    public:
        using RefCounts = std::pair<std::uint32_t, std::uint32_t>;

        static constexpr std::uint64_t c_root_offset = sizeof(o_object_base) + 1;
        // The first placeholder offset of a measure: packed, wider than any offset in a record.
        static constexpr std::uint64_t c_placeholder_offset = 0x7FFFFFFFFFFFFFFFull;

        // The bytes to allocate for the record of the pending object; InputException "Embedded
        // value nesting too deep; possible reference cycle" for values nested past
        // c_max_embedded_depth, and the failures of the field map and of getInitializer.
        static std::uint64_t measure(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                                     ImmutableObjectInitializer &initializer);
        static std::uint64_t measure(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                                     const PosVT::Data &data, std::uint32_t first_index, const XValue *first,
                                     const XValue *last);
        // Requires: memory of measure(...) bytes with the same arguments. The instance id is
        // left 0 (the caller stores it once the address is known).
        o_immutable_object(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                           ImmutableObjectInitializer &initializer);
        // Fixed values only: an empty field map and offset index.
        o_immutable_object(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                           const PosVT::Data &data, std::uint32_t first_index, const XValue *first,
                           const XValue *last);

        // The nested embedded objects the value holds, at any depth (1 + theirs for a pending
        // immutable memo object); sets whose iteration fails count what they gave.
        static std::uint64_t countEmbeddedMemoObjects(PyObject *value);

        // The record's bytes within the buffer: base, count, root and offset index, each
        // bounded by its end; a part past it calls the buffer's handler.
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf);
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }
        // Unchecked: the stored sizes as they are.
        static std::uint64_t safeSizeOf(const std::uint8_t *at);
        std::uint64_t sizeOf() const { return safeSizeOf(start()); }

        const o_object_base &base() const { return o_object_base::__const_ref(start()); }
        o_object_base &base() { return o_object_base::__ref(bytes()); }
        std::uint8_t getNumTypeTags() const { return start()[sizeof(o_object_base)]; }
        void setNumTypeTags(std::uint8_t count) { bytes()[sizeof(o_object_base)] = count; }

        const o_embedded_object &getObject() const { return o_embedded_object::__const_ref(start() + c_root_offset); }
        const o_packed_offset_index &getOffsetIndex() const
        {
            return o_packed_offset_index::__const_ref(start() + c_root_offset + getObject().sizeOf());
        }
        // ((record address + offset) << 14) | this record's instance id.
        UniqueAddress embeddedUniqueAddress(Address record_address, std::uint64_t offset) const
        {
            return UniqueAddress(record_address + offset, base().getInstanceId());
        }

        std::uint32_t getClassRef() const { return getObject().getClassRef(); }
        const PosVT &pos_vt() const { return getObject().pos_vt(); }
        const IndexVT &index_vt() const { return getObject().index_vt(); }
        const o_dict &field_map() const { return getObject().field_map(); }
        std::optional<FixedValue> fixedValue(std::uint32_t index, std::uint32_t offset) const
        {
            return getObject().fixedValue(index, offset);
        }
        const o_tuple_item *variableValue(std::uint32_t index) const { return getObject().variableValue(index); }

        // One more tag (true) or object (false) reference.
        void incRef(bool tag) { base().incRef(tag); }
        // Tag references beyond the type-tag count, or any object reference.
        bool hasRefs() const
        {
            const o_object_header &header = base().getHeader();
            return header.getTagRefs() > getNumTypeTags() || header.getObjectRefs() != 0;
        }
        // Any tag or object reference at all.
        bool hasAnyRefs() const { return base().hasAnyRefs(); }

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(this); }
        // The base and the type-tag count; the root follows.
        void arrangeHead(RefCounts ref_counts, std::uint8_t type_tag_count);
    };
#pragma pack(pop)

    static_assert(alignof(o_immutable_object) == 1);

}
