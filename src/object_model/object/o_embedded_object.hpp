// object_model::o_embedded_object: an immutable memo object laid out inside the bytes of an
// immutable record: its class reference (packed u32), a PosVT and an IndexVT of its fixed
// values, then the field map, an o_dict from each variable-size member's field index (an
// integer key) to the item of its value (a string, bytes, or an embedded tuple, set, dict or
// object). Written in place, measure first: the destination holds measure(...) bytes with the
// same arguments; nested content is written by the field map's element writers at its final
// place, and each nested embedded object reports its position to the collector before its own
// content is written, so a parent precedes its children.
// Also here: the field map's elements of a pending object's values and the finding of the
// pending initializer of an object to embed (getInitializer), with their failures.
// An overlay of alignment 1 with no fields; not thread-safe. Writing and measuring need the
// interpreter's global lock (the pending values are Python objects) and nest at most
// c_max_embedded_depth objects and containers deep. Raw reads trust the bytes: a stored
// object is read only after a bounded safeSizeOf of its record.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include <core/serialization/bounded_buf.hpp>
#include <core/serialization/packed_int.hpp>
#include <object_model/object/EmbeddedObjectOffsetCollector.hpp>
#include <object_model/object/FixedValue.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/IndexVT.hpp>
#include <object_model/object/PosVT.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/value/XValue.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_embedded_object : public hvk::detail::OverlayPlacement<o_embedded_object>
    {
        using packed_t = o_packed_int<std::uint32_t>;

    public:
        using Element = o_tuple_item::Element;

        // The field map of the initializer's object values: each index's newest value under
        // its integer key, nested values deferred with the collector. InputException "Storage
        // class cannot be stored in embedded field map: " + class number for a value of a
        // storage class the map cannot hold.
        static o_dict::ElementMap buildFieldMap(ImmutableObjectInitializer &initializer,
                                                EmbeddedObjectOffsetCollector *collector);

        static std::uint64_t measure(std::uint32_t class_ref, ImmutableObjectInitializer &initializer);
        static std::uint64_t measure(std::uint32_t class_ref, const PosVT::Data &data, std::uint32_t first_index,
                                     const XValue *first, const XValue *last);
        // Requires: memory of measure(class_ref, initializer) bytes.
        o_embedded_object(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                          EmbeddedObjectOffsetCollector *collector = nullptr);
        // Fixed values only, an empty field map. Requires: [first, last) sorted by field index.
        o_embedded_object(std::uint32_t class_ref, const PosVT::Data &data, std::uint32_t first_index,
                          const XValue *first, const XValue *last);

        // The object's bytes within the buffer, each part bounded by its end (the field map's
        // nested layouts at depth + 1); a part past it calls the buffer's handler.
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth = 0);
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }
        std::uint64_t sizeOf() const;

        const packed_t &classRef() const { return packed_t::__const_ref(start()); }
        std::uint32_t getClassRef() const
        {
            const std::uint8_t *cursor = start();
            return o_tuple_item::decodePacked(cursor);
        }
        const PosVT &pos_vt() const { return PosVT::__const_ref(start() + packed_t::safeSizeOf(start())); }
        const IndexVT &index_vt() const
        {
            const PosVT &table = pos_vt();
            return IndexVT::__const_ref(reinterpret_cast<const std::uint8_t *>(&table) + table.sizeOf());
        }
        const o_dict &field_map() const
        {
            const IndexVT &table = index_vt();
            return o_dict::__const_ref(reinterpret_cast<const std::uint8_t *>(&table) + table.sizeOf());
        }

        // The fixed value of the index, from the positional table, else the indexed one; a
        // PACK_2 value at sub-slot offset (FixedValue::unpack2). None when neither has it.
        std::optional<FixedValue> fixedValue(std::uint32_t index, std::uint32_t offset) const;
        // The field map's value item of the index as its pair holds it (never a collision
        // bucket's copy, whose nested objects the offset index does not list), or null.
        const o_tuple_item *variableValue(std::uint32_t index) const;

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
    };
#pragma pack(pop)

    static_assert(alignof(o_embedded_object) == 1);

    // The pending initializer of an immutable memo object to embed. InputException "Only
    // non-materialized immutable memo objects can be embedded" for a stored one, "Non-materialized
    // immutable memo object has no active initializer" when it has no active
    // ImmutableObjectInitializer, "Expected a memo object" for any other object.
    ImmutableObjectInitializer &getInitializer(PyObject *object);
    // The same without failing: null unless an immutable memo object with an active
    // ImmutableObjectInitializer.
    ImmutableObjectInitializer *tryGetImmutableInitializer(PyObject *object);

    // The deferred element of a pending immutable memo object, measured now, written by
    // writeEmbeddedObject with the collector. InputException "Only non-materialized immutable
    // memo objects can be embedded" for an object that has no active ImmutableObjectInitializer.
    o_tuple_item::Element embeddedObjectElement(PyObject *object, EmbeddedObjectOffsetCollector *collector);
    // Writes the embedded object of the source's initializer at the destination, reporting the
    // destination to the collector first when there is one.
    void writeEmbeddedObject(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector);

}
