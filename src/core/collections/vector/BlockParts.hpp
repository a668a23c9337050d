// BlockParts: a block of a block vector (a record that handles map whole) read in parts, an item
// or a pointer slot or the items in one page, so that a read neither maps nor copies the whole
// block. A part's bytes are taken from the page locks of its pages (in place when the fast page
// table holds them) whenever those hold the block's newest bytes: always for a block inside one
// page, which no boundary lock covers, and for a block over two pages while no boundary lock
// across its page boundary is alive (one would be this block's own, and may hold newer bytes).
// Otherwise, and for a block over more pages (a wide lock keeps its own bytes), the block is
// mapped whole, which finds whichever lock holds it.
// A value over a prefix; thread-safety that of the prefix (its callers hold the API lock).
// Invariant: the block is size bytes from the address, size > 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <core/memory/BoundaryLock.hpp>
#include <core/memory/FastPageTable.hpp>
#include <core/memory/MemLock.hpp>
#include <core/memory/Prefix.hpp>

namespace hvk
{

    class BlockParts
    {
    public:
        // How the block lies over the pages, which decides how its parts read (none: 0).
        enum class Shape : std::uint8_t
        {
            one_page = 1,
            two_pages = 2,
            // aligned over two pages or more (a wide lock's), or page size unknown
            other = 3,
        };

        // page_shift: log2 of the prefix's page size; 0 (unknown) maps the block whole.
        BlockParts(Address address, std::uint64_t size, unsigned page_shift)
            : m_address(address), m_size(size), m_page_shift(page_shift), m_shape(shapeOf())
        {
        }

        Address getAddress() const { return m_address; }
        std::uint64_t size() const { return m_size; }
        Shape shape() const { return m_shape; }

        // Whether parts of a block of the shape, read through the page locks, show its newest
        // bytes (false for none); boundary: the end of its first page.
        static bool inParts(Shape shape, Address boundary)
        {
            // one bit per shape and whether no boundary lock across it is alive, looked up
            // without a branch: random reads meet both shapes alike
            constexpr unsigned in_parts = (1u << unsigned(Shape::one_page)) | (1u << (4 + unsigned(Shape::one_page))) |
                                          (1u << (4 + unsigned(Shape::two_pages)));
            return ((in_parts >> (unsigned(shape) + 4 * unsigned(BoundaryLock::noneAliveAt(boundary)))) & 1) != 0;
        }
        bool inParts() const { return inParts(m_shape, pageBoundary(m_address, m_page_shift)); }

        // The end of the page holding the address.
        static Address pageBoundary(Address address, unsigned page_shift)
        {
            return Address((address | ((std::uint64_t(1) << page_shift) - 1)) + 1);
        }

        // The address of the page holding the offset.
        Address pageStart(std::uint64_t offset) const { return Address((m_address + offset) & ~pageMask()); }

        // The offset into the block at which the page holding the offset ends, at most size().
        std::uint64_t pageEnd(std::uint64_t offset) const
        {
            return std::min(m_size, ((m_address + offset) | pageMask()) + 1 - m_address);
        }

        // Copies the n bytes at the offset to out: part by part from the pages (in place or
        // mapped), or from the whole block mapped. Requires: 0 < n, offset + n <= size().
        void read(Prefix &prefix, std::uint64_t offset, std::uint64_t n, std::uint8_t *out) const
        {
            if (!inParts()) {
                const MemLock whole = mapWhole(prefix);
                std::memcpy(out, static_cast<const std::uint8_t *>(whole.m_buffer) + offset, n);
                return;
            }
            FastPageTable::View pages = prefix.fastPagesView();
            while (n > 0) {
                const std::uint64_t part = std::min(n, pageEnd(offset) - offset);
                const Address at(m_address + offset);
                if (const std::uint8_t *bytes = pages.findRange(at, part)) {
                    std::memcpy(out, bytes, part);
                } else {
                    const MemLock keep = mapPart(prefix, offset, part);
                    std::memcpy(out, keep.m_buffer, part);
                    // the mapping may have moved the table
                    pages = prefix.fastPagesView();
                }
                out += part;
                offset += part;
                n -= part;
            }
        }

        // The n bytes at the offset mapped for reading. Requires: inParts(), and the n bytes
        // inside one page.
        MemLock mapPart(Prefix &prefix, std::uint64_t offset, std::uint64_t n) const
        {
            return prefix.mapRange(Address(m_address + offset), n, AccessOptions::read);
        }

        // The whole block mapped for reading.
        MemLock mapWhole(Prefix &prefix) const { return prefix.mapRange(m_address, m_size, AccessOptions::read); }

    private:
        std::uint64_t pageMask() const { return (std::uint64_t(1) << m_page_shift) - 1; }

        Shape shapeOf() const
        {
            if (m_page_shift == 0) {
                return Shape::other;
            }
            const std::uint64_t first = m_address >> m_page_shift;
            const std::uint64_t last = (m_address + m_size - 1) >> m_page_shift;
            if (first == last) {
                return Shape::one_page;
            }
            return last == first + 1 && (m_address & pageMask()) != 0 ? Shape::two_pages : Shape::other;
        }

        Address m_address;
        std::uint64_t m_size;
        unsigned m_page_shift;
        Shape m_shape;
    };

}
