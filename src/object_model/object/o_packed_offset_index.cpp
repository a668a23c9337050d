/*
 * Stores ascending offsets compactly as a packed total followed by groups, each group holding a
 * width byte, a packed count and offsets of that one width. Measuring and writing split the
 * offsets with the same grouping function, which keeps their sizes in agreement. Fixed widths let
 * a group be indexed and binary searched without decoding its neighbours, while the index itself
 * is walked group by group using each group's size. Lookups rely on the ascending order: with
 * unsorted input a stored offset may not be found.
 */
#include "o_packed_offset_index.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Seven bits go into each byte, so 9 bytes hold 63 bits and a full 64-bit value needs a
        // tenth.
        constexpr std::uint32_t MAX_WIDTH = 10;
        constexpr std::uint64_t MAX_COUNT = 0xFFFFFFFF;

        // Whether the value is written in width bytes.
        bool fits(std::uint64_t value, std::uint32_t width)
        {
            // The width test comes first because shifting a 64-bit value by 70 would be undefined.
            return width >= MAX_WIDTH || (value >> (7 * width)) == 0;
        }

        // Calls f with each group's run of offsets: the maximal run that fits the width of its
        // first offset.
        template <typename F> void forEachGroup(std::span<const std::uint64_t> offsets, const F &f)
        {
            std::size_t begin = 0;
            while (begin < offsets.size()) {
                const std::uint32_t width = packedWidth(offsets[begin]);
                std::size_t end = begin + 1;
                // For 5, 100, 300, 20000 the groups are {5, 100}, {300} and {20000}, with widths
                // 1, 2 and 3. A smaller offset after a larger one would also pass this test and
                // end up in a group too wide for it, where contains does not look.
                while (end < offsets.size() && fits(offsets[end], width)) {
                    ++end;
                }
                f(offsets.subspan(begin, end - begin));
                begin = end;
            }
        }

        // The width of a group's offsets; the range's own faults raise.
        std::uint32_t checkedGroupWidth(std::span<const std::uint64_t> offsets)
        {
            if (offsets.empty() || !offsets.data()) {
                THROWF(InternalException) << "Offset index group data range is invalid";
            }
            // The callers narrow the size to 32 bits right after this check, which would otherwise
            // cut it silently.
            if (offsets.size() > MAX_COUNT) {
                THROWF(InternalException) << "Offset index group count" << " exceeds uint32 range";
            }
            // The first offset alone sets the width. A wider one later in the range would lose its
            // high bits when written, so callers pass runs that fit.
            return checkedPackedSize(packedWidth(offsets.front()));
        }
    }

    std::uint32_t packedWidth(std::uint64_t value)
    {
        // Zero still takes one byte; 127 gives 1 and 128 gives 2.
        std::uint32_t width = 1;
        while (value >= 128) {
            value >>= 7;
            ++width;
        }
        return width;
    }

    std::uint32_t checkedPackedSize(std::uint64_t width)
    {
        if (width < 1 || width > MAX_WIDTH) {
            THROWF(InternalException) << "Packed offset width is invalid";
        }
        return static_cast<std::uint32_t>(width);
    }

    std::uint64_t o_packed_offset_group::measure(std::span<const std::uint64_t> offsets)
    {
        const std::uint32_t width = checkedGroupWidth(offsets);
        const auto count = static_cast<std::uint32_t>(offsets.size());
        return 1 + count_t::measure(count) + std::uint64_t(width) * count;
    }

    o_packed_offset_group::o_packed_offset_group(std::span<const std::uint64_t> offsets)
    {
        const std::uint32_t width = checkedGroupWidth(offsets);
        const auto count = static_cast<std::uint32_t>(offsets.size());
        auto *cursor = reinterpret_cast<std::uint8_t *>(this);
        *cursor++ = static_cast<std::uint8_t>(width);
        count_t::write(cursor, count, cursor + count_t::measure(count));
        for (std::uint64_t offset : offsets) {
            // Filled from the last byte back, lowest seven bits last, with the high bit set on all
            // bytes but the final one. In width 2, 300 becomes 0x82 0x2C.
            for (std::uint32_t i = width; i > 0; --i) {
                cursor[i - 1] = static_cast<std::uint8_t>((offset & 0x7F) | (i == width ? 0 : 0x80));
                offset >>= 7;
            }
            cursor += width;
        }
    }

    std::uint64_t o_packed_offset_group::decode(const std::uint8_t *at, std::uint32_t width)
    {
        std::uint64_t value = 0;
        for (std::uint32_t i = 0; i < width; ++i) {
            // The width decides where the value ends, not the high bit, which is masked off: 0x82
            // 0x2C gives (2 << 7) | 44 = 300.
            value = (value << 7) | (at[i] & 0x7F);
        }
        return value;
    }

    std::uint64_t o_packed_offset_group::first() const
    {
        if (empty()) {
            THROWF(InternalException) << "Offset index group is empty";
        }
        return at(0);
    }

    std::uint64_t o_packed_offset_group::last() const
    {
        const std::uint32_t count = size();
        if (count == 0) {
            THROWF(InternalException) << "Offset index group is empty";
        }
        return at(count - 1);
    }

    std::uint64_t o_packed_offset_group::at(std::uint32_t position) const
    {
        if (position >= size()) {
            THROWF(InternalException) << "Offset index group element is out of range";
        }
        const std::uint32_t width = elementSize();
        // The product is taken in 64 bits so that a high position in a large group does not wrap.
        return decode(members() + std::uint64_t(position) * width, width);
    }

    bool o_packed_offset_group::contains(std::uint64_t offset) const
    {
        const std::uint32_t width = elementSize();
        if (packedWidth(offset) != width) {
            return false;
        }
        // lower bound over the positions
        const std::uint8_t *const data = members();
        const std::uint32_t total = size();
        std::uint32_t low = 0;
        std::uint32_t count = total;
        // Positions before low hold smaller offsets, and those from low + count on hold none
        // smaller. Searching 3, 9, 14 for 9 narrows to position 0, then moves low to 1.
        while (count > 0) {
            const std::uint32_t half = count / 2;
            if (decode(data + std::uint64_t(low + half) * width, width) < offset) {
                low += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        // When every offset is smaller, low equals total, and the bound check keeps decode from
        // reading past the group.
        return low < total && decode(data + std::uint64_t(low) * width, width) == offset;
    }

    std::uint64_t o_packed_offset_group::sizeOf() const
    {
        return 1 + count_t::safeSizeOf(countMember()) + std::uint64_t(elementSize()) * size();
    }

    o_packed_offset_index::const_iterator &o_packed_offset_index::const_iterator::operator++()
    {
        // Must not be called on an end iterator, since the group at that point is read first.
        if (++m_position == group().size()) {
            m_group += group().sizeOf();
            m_position = 0;
            skipEmptyGroups();
        }
        return *this;
    }

    void o_packed_offset_index::const_iterator::skipEmptyGroups()
    {
        // The end is compared before the group is read. Skipping empty groups keeps the iterator
        // either on a real offset or at the end.
        while (m_group != m_end && group().empty()) {
            m_group += group().sizeOf();
        }
    }

    std::uint64_t o_packed_offset_index::measure(const std::vector<std::uint64_t> &offsets)
    {
        std::uint64_t groups = 0;
        forEachGroup(offsets, [&groups](std::span<const std::uint64_t> run) {
            groups += o_packed_offset_group::measure(run);
        });
        // The total also covers the bytes it is itself stored in, so it is the size of the whole
        // index.
        return hvk::detail::packedTotalFor(groups);
    }

    o_packed_offset_index::o_packed_offset_index(const std::vector<std::uint64_t> &offsets)
    {
        auto *cursor = reinterpret_cast<std::uint8_t *>(this);
        const std::uint32_t total = static_cast<std::uint32_t>(measure(offsets));
        total_t::write(cursor, total, cursor + total_t::measure(total));
        forEachGroup(offsets, [&cursor](std::span<const std::uint64_t> run) {
            // The size of the group just written moves the cursor to the place of the next.
            cursor += o_packed_offset_group::__new(cursor, run).sizeOf();
        });
    }

    o_packed_offset_index::const_iterator o_packed_offset_index::begin() const
    {
        const_iterator it(groupsBegin(), indexEnd());
        it.skipEmptyGroups();
        return it;
    }

    std::uint64_t o_packed_offset_index::size() const
    {
        std::uint64_t count = 0;
        // Only group heads are read, so the cost grows with the groups, not the offsets. The loop
        // ends only if the group sizes add up exactly to the stored total.
        for (const std::uint8_t *at = groupsBegin(); at != indexEnd();) {
            const auto &group = o_packed_offset_group::__const_ref(at);
            count += group.size();
            at += group.sizeOf();
        }
        return count;
    }

    bool o_packed_offset_index::contains(std::uint64_t offset) const
    {
        const std::uint32_t width = packedWidth(offset);
        for (const std::uint8_t *at = groupsBegin(); at != indexEnd();) {
            const auto &group = o_packed_offset_group::__const_ref(at);
            const std::uint32_t group_width = group.elementSize();
            // Group widths ascend, so a wider group means the offset was not stored.
            if (group_width > width) {
                return false;
            }
            if (group_width == width) {
                // Ascending offsets give one group per width, so this group's answer is final.
                // Looking for 300 passes over the width 1 group and searches the width 2 group
                // alone.
                return group.contains(offset);
            }
            at += group.sizeOf();
        }
        return false;
    }

}
