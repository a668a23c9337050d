// object_model::o_tuple<compact>: an embedded tuple, a packed count then that many items back to
// back. The full layout (compact = false, the payload of EMBEDDED_TUPLE) stores the items' byte
// size after the count, so its end and size cost no walk; the compact layout (the collision
// buckets of embedded sets and dicts) omits it and is walked. o_tuple::Builder writes either
// layout in place, measure first: the caller reserves exactly measure(...) bytes.
// Overlays of alignment 1 with no fields; not thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include <core/serialization/bounded_buf.hpp>
#include <core/serialization/packed_int.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    template <bool compact> class o_tuple : public hvk::detail::OverlayPlacement<o_tuple<compact>>
    {
        using packed_t = o_packed_int<std::uint32_t>;

    public:
        using Element = o_tuple_item::Element;
        using const_iterator = o_tuple_item::const_iterator;

        class Builder
        {
        public:
            // Writes the header at the destination; items follow through add.
            Builder(std::uint8_t *destination, std::uint32_t count, std::uint32_t elements_byte_size);

            void add(const Element &element);
            // InternalException "Tuple builder received unexpected element count" unless the
            // announced count of items was added.
            o_tuple &finish() const;

            static std::uint64_t measure(std::uint64_t count, std::uint64_t elements_byte_size);
            // How much a collision bucket grows when an item of item_size joins a slot of
            // count items of elements_byte_size: 0 for an empty slot, the whole two-item bucket
            // for a slot of one. InternalException "Tuple builder growth exceeds uint32 range".
            static std::uint64_t measureGrowth(std::uint32_t count, std::uint32_t elements_byte_size,
                                               std::uint32_t item_size);

        private:
            std::uint8_t *m_start;
            std::uint8_t *m_cursor;
            std::uint32_t m_count;
            std::uint32_t m_added = 0;
        };

        static std::uint64_t measureElements(std::span<const Element> elements);
        static std::uint64_t measure(std::span<const Element> elements);
        // Requires: memory of measure(elements) bytes.
        explicit o_tuple(std::span<const Element> elements);

        // The tuple's bytes within the buffer: every item walked and required to end within
        // the items block (full) or the buffer (compact); the full layout's items must fill
        // its stored byte size. A fault calls the buffer's handler.
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth = 0);
        template <Foundation::BoundedBuf Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            return safeSizeOf(const_bounded_buf_t(buf.handler(), buf.begin(), buf.end()));
        }

        std::uint32_t size() const { return count().value(); }
        const packed_t &count() const { return packed_t::__const_ref(start()); }
        bool empty() const { return size() == 0; }

        const_iterator begin() const { return const_iterator(beginOfItems()); }
        const_iterator end() const;
        const std::uint8_t *beginOfItems() const;
        std::uint64_t elementsByteSize() const;
        // Requires: i < size().
        const o_tuple_item &item(std::uint32_t i) const;
        std::uint64_t sizeOf() const;

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
    };
#pragma pack(pop)

    extern template class o_tuple<false>;
    extern template class o_tuple<true>;

}
