// o_object_header: the 8 bytes at offset 2 of every record of a collectable type: u16 0, then
// the tag-reference count (references the tag index holds) and the object-reference count
// (members, collection items and the like) as two packed integers sharing 6 bytes. A record
// whose two counts are 0 is unreferenced and may be dropped by the collector.
// An overlay on mapped record bytes; not thread-safe (callers hold the record writable under
// a fixture lock).
// Invariant: both encodings fit in the 6 bytes; a failed increment leaves the header as it was.
#pragma once

#include <cstdint>

#include <core/serialization/base.hpp>
#include <core/serialization/ref_counter.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_object_header : public o_fixed<o_object_header>
    {
    public:
        // Bytes the two packed counts share.
        static constexpr unsigned c_counts_size = 6;

        o_object_header() = default;
        // Requires: the two packed counts fit in c_counts_size bytes.
        o_object_header(std::uint32_t tags, std::uint32_t objects) : m_ref_counter(tags, objects) {}

        std::uint32_t getTagRefs() const { return m_ref_counter.getFirst(); }
        std::uint32_t getObjectRefs() const { return m_ref_counter.getSecond(); }

        // One more tag (true) or object (false) reference. InternalException "Too many tag
        // references" / "Too many object references" at the counter's maximum, "ref_counter
        // overflow" / "packed_int overflow" when the counts would no longer fit.
        void incRef(bool tag);

        // One reference less of the kind; whether both counts are 0 afterwards.
        // Requires: the chosen count is not 0.
        bool decRef(bool tag);

        bool hasRefs() const { return getTagRefs() != 0 || getObjectRefs() != 0; }

    private:
        std::uint16_t m_reserved = 0;
        o_ref_counter<std::uint32_t, c_counts_size> m_ref_counter{0, 0};
    };
#pragma pack(pop)

    static_assert(sizeof(o_object_header) == 8);

}
