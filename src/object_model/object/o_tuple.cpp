/*
 * Lays out and reads tuples in two forms: the full one stores the count, the byte size of the
 * elements and the elements, the compact one leaves the byte size out. Writing goes through the
 * Builder, which puts the header down first, appends elements at its cursor and checks their
 * number at the end. Leaving out the size saves bytes but costs time: the compact form must walk
 * its items to find its end, which the full form computes from the header.
 */
#include "o_tuple.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    namespace
    {
        using packed_t = o_packed_int<std::uint32_t>;

        constexpr std::uint64_t c_max_u32 = 0xFFFFFFFFu;

        // Packed integers hold 7 bits a byte, so 127 takes 1 byte and 128 takes 2.
        std::uint64_t packedSize(std::uint64_t value) { return o_packed_int<std::uint64_t>::measure(value); }
    }

    // Writes the header at once, so both numbers must be final here; the compact form ignores
    // elements_byte_size. Each write moves m_cursor past its field, and the limit for the second
    // is taken from the moved cursor.
    template <bool compact>
    o_tuple<compact>::Builder::Builder(std::uint8_t *destination, std::uint32_t count, std::uint32_t elements_byte_size)
        : m_start(destination), m_cursor(destination), m_count(count)
    {
        packed_t::write(m_cursor, count, m_cursor + packed_t::c_max_bytes);
        if constexpr (!compact) {
            packed_t::write(m_cursor, elements_byte_size, m_cursor + packed_t::c_max_bytes);
        }
    }

    template <bool compact> void o_tuple<compact>::Builder::add(const Element &element)
    {
        m_cursor = o_tuple_item::write(m_cursor, element);
        ++m_added;
    }

    template <bool compact> o_tuple<compact> &o_tuple<compact>::Builder::finish() const
    {
        // Compares the number of elements only; that their bytes add up to the size given to the
        // constructor is up to the caller.
        if (m_added != m_count) {
            THROWF(InternalException) << "Tuple builder received unexpected element count";
        }
        return o_tuple::__ref(m_start);
    }

    template <bool compact>
    std::uint64_t o_tuple<compact>::Builder::measure(std::uint64_t count, std::uint64_t elements_byte_size)
    {
        // With 200 elements of 300 bytes in all, the full form takes 2 + 2 + 300 = 304 bytes and
        // the compact one 2 + 300 = 302.
        return packedSize(count) + (compact ? 0 : packedSize(elements_byte_size)) + elements_byte_size;
    }

    // The bytes a bucket grows by when an item of item_size joins count items of
    // elements_byte_size. Added up from the first item on, the growths give exactly measure() of
    // the final bucket, or 0 if it never gets a second item.
    template <bool compact>
    std::uint64_t o_tuple<compact>::Builder::measureGrowth(std::uint32_t count, std::uint32_t elements_byte_size,
                                                           std::uint32_t item_size)
    {
        const std::uint64_t grown = std::uint64_t(elements_byte_size) + item_size;
        // Both sums are made in 64 bits, since a count of 0xFFFFFFFF plus one would wrap to 0 in
        // 32. The check comes before the short cases, so it covers the first item too.
        if (std::uint64_t(count) + 1 > c_max_u32 || grown > c_max_u32) {
            THROWF(InternalException) << "Tuple builder growth exceeds uint32 range";
        }
        if (count == 0) {
            return 0;
        }
        // Nothing was charged for the first item, so the second pays for the header and for both
        // items.
        if (count == 1) {
            return measure(2, grown);
        }
        // The difference also catches a header field that gets wider: in the compact form, a
        // 2-byte item joining 127 items of 254 bytes costs 258 - 255 = 3 bytes, as the count now
        // needs two.
        return measure(count + 1, grown) - measure(count, elements_byte_size);
    }

    template <bool compact> std::uint64_t o_tuple<compact>::measureElements(std::span<const Element> elements)
    {
        std::uint64_t size = 0;
        for (const Element &element : elements) {
            size += o_tuple_item::measure(element);
        }
        return size;
    }

    template <bool compact> std::uint64_t o_tuple<compact>::measure(std::span<const Element> elements)
    {
        const std::uint64_t elements_byte_size = measureElements(elements);
        // The constructor narrows the same two numbers without checking them, so it relies on
        // measure() having accepted the elements first.
        if (elements.size() > c_max_u32 || elements_byte_size > c_max_u32) {
            THROWF(InternalException) << "Tuple exceeds uint32 range";
        }
        return Builder::measure(elements.size(), elements_byte_size);
    }

    template <bool compact> o_tuple<compact>::o_tuple(std::span<const Element> elements)
    {
        Builder builder(reinterpret_cast<std::uint8_t *>(this), static_cast<std::uint32_t>(elements.size()),
                        static_cast<std::uint32_t>(measureElements(elements)));
        for (const Element &element : elements) {
            builder.add(element);
        }
        builder.finish();
    }

    // Checks a stored tuple item by item and returns the bytes it takes, header included. The
    // depth is passed on unchanged to each item's own check.
    template <bool compact>
    std::uint64_t o_tuple<compact>::safeSizeOf(const const_bounded_buf_t &buf, unsigned depth)
    {
        std::uint64_t offset = 0;
        const std::uint32_t count = readPackedWithin(buf, offset);
        // The compact form stores no byte size, so its items may reach up to the end of the
        // buffer.
        std::uint64_t block_end = buf.size();
        if constexpr (!compact) {
            const std::uint32_t elements_byte_size = readPackedWithin(buf, offset);
            block_end = offset + elements_byte_size;
            // Must come before the block below is formed, whose end pointer is computed from this
            // stored size.
            buf.require(block_end);
        }
        // Items are checked against the block and not the whole buffer, so none can run on into
        // bytes that follow the tuple.
        const const_bounded_buf_t block(buf.handler(), buf.begin(), buf.begin() + block_end);
        for (std::uint32_t i = 0; i < count; ++i) {
            offset += o_tuple_item::safeSizeOf(block.from(block.begin() + offset), depth);
        }
        // The items must fill the block exactly: a stored size of 10 whose items end after 8 bytes
        // is refused, since end() and sizeOf() go by the stored size.
        if (!compact && offset != block_end) {
            buf.overflow();
        }
        return offset;
    }

    template <bool compact> typename o_tuple<compact>::const_iterator o_tuple<compact>::end() const
    {
        // Without a stored size the end is found by stepping over every item, so a loop should
        // call end() once and keep the result.
        if constexpr (compact) {
            const_iterator it = begin();
            for (std::uint32_t i = size(); i > 0; --i) {
                ++it;
            }
            return it;
        } else {
            return const_iterator(beginOfItems() + elementsByteSize());
        }
    }

    template <bool compact> const std::uint8_t *o_tuple<compact>::beginOfItems() const
    {
        const std::uint8_t *at = start() + packed_t::safeSizeOf(start());
        if constexpr (!compact) {
            at += packed_t::safeSizeOf(at);
        }
        return at;
    }

    template <bool compact> std::uint64_t o_tuple<compact>::elementsByteSize() const
    {
        // The two forms depend on each other in opposite directions: here the compact size comes
        // from end(), while the full end() comes from the stored size, so neither calls itself in
        // a circle.
        if constexpr (compact) {
            return static_cast<std::uint64_t>(end().position() - beginOfItems());
        } else {
            return packed_t::__const_ref(start() + packed_t::safeSizeOf(start())).value();
        }
    }

    template <bool compact> const o_tuple_item &o_tuple<compact>::item(std::uint32_t i) const
    {
        // Walks from the first item, as there is no table of positions. Nothing stops the walk at
        // the end, so i must be below size().
        const_iterator it = begin();
        for (; i > 0; --i) {
            ++it;
        }
        return *it;
    }

    template <bool compact> std::uint64_t o_tuple<compact>::sizeOf() const
    {
        return static_cast<std::uint64_t>(beginOfItems() - start()) + elementsByteSize();
    }

    // The member templates are defined in this source file, so both forms are instantiated here
    // for other sources to link against.
    template class o_tuple<false>;
    template class o_tuple<true>;

}
