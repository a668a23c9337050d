// PageSpan: the bytes of a short range read in place from a view of the fast page table, for
// searches that read a record without mapping it: the range in one page the table holds, or
// over two such pages while no boundary lock across their boundary is alive (the page locks
// then hold its newest bytes). A value over the table's buffers, valid as long as the view it
// came from.
// Not synchronised: one thread, under the API lock like the table.
// Invariant (when found): the left part ends at its page's end or holds the whole range; the
// right part, when there is one, starts at the next page's start.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/memory/Address.hpp>
#include <core/memory/BoundaryLock.hpp>
#include <core/memory/FastPageTable.hpp>

namespace hvk
{

    class PageSpan
    {
    public:
        // Empty: nothing found.
        PageSpan() = default;

        // The range's bytes, or empty when the table does not hold its page(s), when it lies over
        // more than two pages, or over two while a boundary lock across theirs is alive.
        // Requires: size > 0.
        static PageSpan find(const FastPageTable::View &pages, Address address, std::uint64_t size)
        {
            PageSpan span;
            const std::uint64_t page_size = std::uint64_t(1) << pages.pageShift();
            const std::uint64_t lhs_size = page_size - (std::uint64_t(address) & (page_size - 1));
            if (lhs_size >= size) {
                span.m_lhs = pages.findRange(address, size);
                span.m_lhs_size = size;
                return span;
            }
            if (!BoundaryLock::noneAliveAt(Address(address + lhs_size))) {
                return span;
            }
            const std::uint8_t *lhs = pages.findRange(address, lhs_size);
            const std::uint8_t *rhs = lhs ? pages.findRange(Address(address + lhs_size), size - lhs_size) : nullptr;
            if (rhs) {
                span.m_lhs = lhs;
                span.m_lhs_size = lhs_size;
                span.m_rhs = rhs;
            }
            return span;
        }

        explicit operator bool() const { return m_lhs != nullptr; }

        // Copies n bytes from the offset into the range to out, from whichever page holds them.
        // Requires: found, and offset + n within the range.
        void read(std::uint64_t offset, std::uint64_t n, void *out) const
        {
            auto *to = static_cast<std::uint8_t *>(out);
            if (offset + n <= m_lhs_size) {
                std::memcpy(to, m_lhs + offset, n);
            } else if (offset >= m_lhs_size) {
                std::memcpy(to, m_rhs + (offset - m_lhs_size), n);
            } else {
                const std::uint64_t head = m_lhs_size - offset;
                std::memcpy(to, m_lhs + offset, head);
                std::memcpy(to + head, m_rhs, n - head);
            }
        }

    private:
        const std::uint8_t *m_lhs = nullptr;
        std::uint64_t m_lhs_size = 0;
        const std::uint8_t *m_rhs = nullptr;
    };

}
