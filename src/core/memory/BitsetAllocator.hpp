// BitsetAllocator<BitsetT>: hands out units of one size (a page, in a slab's bit space), one
// per bit of a persistent bitset, lowest clear bit first. With direction +1 unit i is
// [base + i × unit, base + (i + 1) × unit); with -1 unit i ends i units below base, so the
// units grow downwards. A dynamic bound set by the owner refuses a unit that would cross it
// (end above it going up, start below it going down). A free of an address that is not a unit
// start is ignored: the sorted-group trees free their head page's inner node so.
// The span (highest set bit + 1) is kept in memory, recomputed from the bits after every change
// and, after a detach (the prefix may have rolled back), on its next use. A unit size that is a
// power of two (a page) is divided by with a mask and a shift: the trees over the bit space ask
// a node's size on every step of a search.
// Not thread-safe: the owner serialises every call.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Allocator.hpp>

namespace hvk
{

    template <typename BitsetT> class BitsetAllocator : public Allocator
    {
    public:
        static constexpr std::uint32_t c_bits = BitsetT::layout_type::c_words * 32;
        using BoundFunction = std::function<std::uint64_t()>;

        BitsetAllocator(BitsetT bitset, std::uint64_t unit_size, std::uint64_t base, int direction)
            : m_bitset(std::move(bitset)), m_unit_size(unit_size), m_base(base), m_direction(direction),
              m_offset(direction <= 0 ? unit_size : 0), m_power_of_two(std::has_single_bit(unit_size)),
              m_unit_shift(static_cast<unsigned>(std::countr_zero(unit_size)))
        {
        }

        // One unit, whatever is asked; empty when every bit is set or the bound refuses the
        // lowest free unit.
        std::optional<Address> tryAlloc(std::uint64_t, std::uint32_t = 0, bool = false, std::uint8_t = 0,
                                        std::uint8_t = 0) override
        {
            const auto unit = m_bitset->firstClear();
            if (!unit) {
                return std::nullopt;
            }
            const Address address = unitAddress(*unit);
            if (m_bound) {
                const std::uint64_t bound = m_bound();
                if (m_direction >= 1 ? address + m_unit_size > bound : address < bound) {
                    return std::nullopt;
                }
            }
            m_bitset.modify()->set(*unit, true);
            m_span = m_bitset->span();
            return address;
        }

        // BadAddressException "Invalid address: " + address for a unit start not allocated.
        void free(Address address) override
        {
            if (offsetIn(address) != 0) {
                return;
            }
            const std::uint64_t unit = unitOf(address);
            if (unit >= c_bits || !m_bitset->get(static_cast<std::uint32_t>(unit))) {
                THROWF(BadAddressException) << "Invalid address: " << address;
            }
            m_bitset.modify()->set(static_cast<std::uint32_t>(unit), false);
            m_span = m_bitset->span();
        }

        // The bytes from the address to its unit's end. BadAddressException "BitsetAllocator "
        // + this allocator's identity + " invalid address: " + address when not allocated.
        std::uint64_t getAllocSize(Address address) const override
        {
            if (!allocated(address)) {
                THROWF(BadAddressException) << "BitsetAllocator " << static_cast<const void *>(this)
                                            << " invalid address: " << address;
            }
            return m_unit_size - offsetIn(address);
        }

        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override
        {
            if (!allocated(address)) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = m_unit_size - offsetIn(address);
            }
            return true;
        }

        // (unit start, unit size); BadAddressException "Invalid address: " + address otherwise.
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override
        {
            const std::uint64_t start = unitStart(address);
            const bool outside = m_direction > 0 ? start < m_base : start >= m_base;
            if (outside || !allocated(address)) {
                THROWF(BadAddressException) << "Invalid address: " << address;
            }
            return {start, m_unit_size};
        }

        void commit() const override { m_bitset.commit(); }
        void detach() const override
        {
            m_bitset.detach();
            m_span.reset();
        }

        void setDynamicBound(BoundFunction bound) { m_bound = std::move(bound); }
        std::uint64_t getBase() const { return m_base; }
        std::uint64_t getUnitSize() const { return m_unit_size; }
        // The highest allocated unit + 1, 0 when none.
        std::uint32_t getSpan() const
        {
            if (!m_span) {
                m_span = m_bitset->span();
            }
            return *m_span;
        }

    private:
        Address unitAddress(std::uint32_t unit) const
        {
            return m_direction >= 1 ? m_base + unit * m_unit_size : m_base - unit * m_unit_size - m_offset;
        }
        std::uint64_t offsetIn(Address address) const
        {
            return m_power_of_two ? address & (m_unit_size - 1) : address % m_unit_size;
        }
        std::uint64_t unitsIn(std::uint64_t bytes) const
        {
            return m_power_of_two ? bytes >> m_unit_shift : bytes / m_unit_size;
        }
        std::uint64_t unitStart(Address address) const { return address - offsetIn(address); }
        std::uint64_t unitOf(Address address) const
        {
            const std::uint64_t start = unitStart(address);
            if (m_direction < 1) {
                return start <= m_base - m_offset ? unitsIn(m_base - m_offset - start) : c_bits;
            }
            return start >= m_base ? unitsIn(start - m_base) : c_bits;
        }
        bool allocated(Address address) const
        {
            const std::uint64_t unit = unitOf(address);
            return unit < c_bits && m_bitset->get(static_cast<std::uint32_t>(unit));
        }

        BitsetT m_bitset;
        const std::uint64_t m_unit_size;
        const std::uint64_t m_base;
        const int m_direction;
        const std::uint64_t m_offset;
        const bool m_power_of_two;
        const unsigned m_unit_shift;
        BoundFunction m_bound;
        mutable std::optional<std::uint32_t> m_span;
    };

}
