// object_model::o_packed_offset_index: a sorted list of byte offsets (those of the nested
// embedded objects of an immutable record), stored compactly and read in place: its total size
// (a packed u32 that counts its own bytes), then o_packed_offset_group records by increasing
// width. A group is its width w (1..10, one byte), its count (packed u32), then count offsets of
// exactly w bytes each in the packed form (7 bits a byte, most significant first, bit 7 set on
// all but the last), so position i is found by multiplication and a group by binary search.
// Built once from ascending offsets: each group is the maximal run that fits the width of its
// first offset, none is empty, and no offsets give the single byte 01.
// Overlays of alignment 1 with no fields; not thread-safe. Reads trust the bytes: a stored index
// is walked first by safeSizeOf over a bounded buffer, which never passes its stored total.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include <core/serialization/Foundation.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/list.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk::object_model
{

    // The packed width of the value: 1 for 0..127, one more per further 7 bits.
    std::uint32_t packedWidth(std::uint64_t value);
    // The width, refused with InternalException "Packed offset width is invalid" outside 1..10.
    std::uint32_t checkedPackedSize(std::uint64_t width);

#pragma pack(push, 1)
    class o_packed_offset_group : public hvk::detail::OverlayPlacement<o_packed_offset_group>
    {
        using count_t = o_packed_int<std::uint32_t>;

    public:
        // InternalException "Offset index group data range is invalid" for an empty range,
        // "Offset index group count exceeds uint32 range" past 0xFFFFFFFF offsets.
        static std::uint64_t measure(std::span<const std::uint64_t> offsets);
        // Requires: every offset fits the width of the first, memory of measure(offsets) bytes.
        explicit o_packed_offset_group(std::span<const std::uint64_t> offsets);

        // The bytes of the group stored at the buffer's begin (raw pointer or bounded): its
        // width, checked, then its count, then the offsets, each required to lie in the buffer.
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            Foundation::require(b, 1);
            const std::uint64_t width = checkedPackedSize(*Foundation::startOf(b));
            const Foundation::buffer_t<Buf> count = Foundation::at(b, 1);
            const std::uint64_t count_size = count_t::safeSizeOf(count);
            const std::uint64_t values = width * count_t::__const_ref(Foundation::startOf(count)).value();
            const std::uint64_t size = 1 + count_size + values;
            Foundation::require(b, size);
            return size;
        }

        std::uint32_t size() const { return count_t::__const_ref(countMember()).value(); }
        bool empty() const { return size() == 0; }
        // InternalException "Packed offset width is invalid" for a damaged width field.
        std::uint32_t elementSize() const { return checkedPackedSize(*packedSizeMember()); }
        // InternalException "Offset index group is empty" (first, last), "Offset index group
        // element is out of range" (at, for a position at or past the count).
        std::uint64_t first() const;
        std::uint64_t last() const;
        std::uint64_t at(std::uint32_t position) const;
        bool contains(std::uint64_t offset) const;
        std::uint64_t sizeOf() const;

        const std::uint8_t *packedSizeMember() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const std::uint8_t *countMember() const { return packedSizeMember() + 1; }
        const std::uint8_t *members() const { return countMember() + count_t::safeSizeOf(countMember()); }

    private:
        // The offset of exactly width bytes at the pointer.
        static std::uint64_t decode(const std::uint8_t *at, std::uint32_t width);
    };

    class o_packed_offset_index : public hvk::detail::OverlayPlacement<o_packed_offset_index>
    {
        using total_t = o_packed_int<std::uint32_t>;

    public:
        // Offsets in ascending order, group by group; at the end the group pointer is the end
        // of the index and the position 0.
        class const_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::uint64_t;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::uint64_t *;
            using reference = std::uint64_t;

            const_iterator() = default;
            // At the position of the group at `group` of an index that ends at end; empty
            // groups are not skipped here.
            const_iterator(const std::uint8_t *group, const std::uint8_t *end, std::uint32_t position = 0)
                : m_group(group), m_end(end), m_position(position)
            {
            }

            std::uint64_t operator*() const { return group().at(m_position); }
            const_iterator &operator++();
            const_iterator operator++(int)
            {
                const const_iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const const_iterator &other) const
            {
                return m_group == other.m_group && (m_group == m_end || m_position == other.m_position);
            }

            // Moves past groups of no offsets, to the next that has some or to the end.
            void skipEmptyGroups();

        private:
            const o_packed_offset_group &group() const { return o_packed_offset_group::__const_ref(m_group); }

            const std::uint8_t *m_group = nullptr;
            const std::uint8_t *m_end = nullptr;
            std::uint32_t m_position = 0;
        };

        // Requires (both): ascending offsets.
        static std::uint64_t measure(const std::vector<std::uint64_t> &offsets);
        // Requires: memory of measure(offsets) bytes.
        explicit o_packed_offset_index(const std::vector<std::uint64_t> &offsets);

        // The stored total, which must hold its own field and lie in the buffer, with every
        // group required to end within it: a group that runs past it calls the buffer's handler
        // before any byte past it is read.
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            const std::uint64_t header = total_t::safeSizeOf(b);
            const std::uint64_t total = total_t::__const_ref(Foundation::startOf(b)).value();
            return hvk::detail::safeListSize<o_packed_offset_group>(b, header, total);
        }

        std::uint64_t sizeOf() const { return total_t::__const_ref(start()).value(); }

        const_iterator begin() const;
        const_iterator end() const { return const_iterator(indexEnd(), indexEnd()); }
        // The number of offsets of all groups.
        std::uint64_t size() const;
        bool contains(std::uint64_t offset) const;

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const std::uint8_t *groupsBegin() const { return start() + total_t::safeSizeOf(start()); }
        const std::uint8_t *indexEnd() const { return start() + sizeOf(); }
    };
#pragma pack(pop)

    static_assert(alignof(o_packed_offset_index) == 1 && alignof(o_packed_offset_group) == 1);

}
