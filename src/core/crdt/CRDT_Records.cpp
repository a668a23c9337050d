/*
 * Turns byte addresses into unit indexes of a block and back, so that the fill map deals in
 * indexes and the callers in slab offsets. Exact-start lookups, frees included, go through unitOf,
 * while findAllocation also takes addresses inside a unit. Bounded allocation takes a unit first
 * and puts the map back if the unit ends too high. The functions change the record in place and
 * touch no tree, so stripes and blanks are the caller's to update.
 */
#include "CRDT_Records.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk::crdt
{

    namespace
    {
        void invalidAddress(std::uint64_t a) { THROWF(BadAddressException) << "Invalid address: " << a; }

        // The end is computed in 64 bits so that it cannot wrap. A unit ending exactly on the
        // bound is accepted: with bound 4096 and stride 100, address 3996 passes and 4000 does
        // not.
        bool exceeds(std::uint32_t unit_address, std::uint32_t stride, std::optional<std::uint32_t> bound)
        {
            return bound && std::uint64_t(unit_address) + stride > *bound;
        }
    }

    std::optional<std::uint32_t> Alloc::tryAllocUnit(std::optional<std::uint32_t> bound)
    {
        // Tested first because FillMap::allocUnit throws on a full map, whereas here full is an
        // ordinary empty result.
        if (m_fill_map.full()) {
            return std::nullopt;
        }
        const FillMap before = m_fill_map;
        const std::uint32_t address = allocUnit();
        if (exceeds(address, m_stride, bound)) {
            m_fill_map = before;
            return std::nullopt;
        }
        return address;
    }

    std::optional<std::uint32_t> Alloc::tryAllocUnit(std::optional<std::uint32_t> bound, std::uint32_t count,
                                                     std::uint32_t &hint)
    {
        if (m_fill_map.full()) {
            return std::nullopt;
        }
        const FillMap before = m_fill_map;
        // The hint is restored together with the map; otherwise the next scan would start past a
        // unit that was never handed out.
        const std::uint32_t hint_before = hint;
        const std::uint32_t address = m_address + m_stride * m_fill_map.allocUnit(count, hint);
        if (exceeds(address, m_stride, bound)) {
            m_fill_map = before;
            hint = hint_before;
            return std::nullopt;
        }
        return address;
    }

    std::optional<std::uint32_t> Alloc::unitOf(std::uint64_t a) const
    {
        // The range test must come first: it keeps the subtraction from wrapping, and a default
        // record with stride 0 has no range, so the modulo is never reached with 0.
        if (a < m_address || a >= endAddr() || (a - m_address) % m_stride != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>((a - m_address) / m_stride);
    }

    std::uint32_t Alloc::getAllocSize(std::uint64_t a) const
    {
        const auto unit = unitOf(a);
        if (!unit || !m_fill_map[*unit]) {
            invalidAddress(a);
        }
        return m_stride;
    }

    bool Alloc::isAllocated(std::uint64_t a, std::uint64_t *size_of_result) const
    {
        const auto unit = unitOf(a);
        if (!unit || !m_fill_map[*unit]) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_stride;
        }
        return true;
    }

    std::pair<std::uint32_t, std::uint32_t> Alloc::findAllocation(std::uint64_t a) const
    {
        if (a < m_address || a >= endAddr()) {
            invalidAddress(a);
        }
        // Division rounds down to the unit holding the address: in a block at 1000 with stride
        // 100, 1250 gives unit 2 and the result (1200, 100).
        const auto unit = static_cast<std::uint32_t>((a - m_address) / m_stride);
        if (!m_fill_map[unit]) {
            invalidAddress(a);
        }
        const std::uint32_t stride = m_stride;
        return {m_address + stride * unit, stride};
    }

    bool Alloc::deallocUnit(std::uint64_t a)
    {
        if (const auto unit = unitOf(a)) {
            // Checked before the reset, so freeing a unit twice throws with the map unchanged.
            if (!m_fill_map[*unit]) {
                invalidAddress(a);
            }
            m_fill_map.reset(*unit);
        }
        return !m_fill_map.empty();
    }

    bool Alloc::canReclaimSpace(std::uint64_t size) const
    {
        return m_fill_map.canDownsize(static_cast<std::uint32_t>((size + m_stride - 1) / m_stride));
    }

    Blank Alloc::reclaimSpace(std::uint64_t size)
    {
        // Read before tryDownsize, which changes the class. For 24 units of 100 bytes at 1000 with
        // units 8 to 23 free, a request of 1500 rounds up to 15 units, 16 are given, and the blank
        // is 1600 bytes at 1800.
        const std::uint32_t units = m_fill_map.units();
        const std::uint32_t given = m_fill_map.tryDownsize(static_cast<std::uint32_t>((size + m_stride - 1) / m_stride));
        return Blank(std::uint64_t(m_stride) * given, m_address + std::uint64_t(m_stride) * (units - given));
    }

    std::ostream &operator<<(std::ostream &os, const Blank &blank)
    {
        return os << "size=" << blank.size() << ", address=" << blank.address();
    }

    std::ostream &operator<<(std::ostream &os, const Alloc &alloc)
    {
        return os << "address=" << alloc.address() << ", stride=" << alloc.stride() << ", size=" << alloc.capacity();
    }

    std::ostream &operator<<(std::ostream &os, const Stripe &stripe)
    {
        return os << "stride=" << stripe.stride() << ", address=" << stripe.address();
    }

}
