/*
 * Keeps unit bits, size class and stripe flags in one 64-bit word, so each change is a mask
 * operation and a plain copy is enough to undo it. Allocation searches the complement of the unit
 * bits, cut to the class's mask. Shrinking rewrites only the class bits, which is sound because
 * downsizeClass accepts a class only when the units it drops are free.
 */
#include "FillMap.hpp"

#include <bit>

#include <core/exception/ThrowIt.hpp>

namespace hvk::crdt
{

    namespace
    {
        std::uint64_t classBits(std::uint32_t size_class) { return std::uint64_t(size_class) << 56; }
    }

    // The value 4 stands for no class, as in downsizeClass.
    FillMap::FillMap(std::uint32_t units, bool has_stripe)
    {
        std::uint32_t size_class = 4;
        for (std::uint32_t k = 0; k < 4; ++k) {
            if (SIZE_MAP[k] == units) {
                size_class = k;
            }
        }
        if (size_class == 4) {
            THROWF(InternalException) << "invalid size (FillMap): " << units;
        }
        m_value = classBits(size_class) | (has_stripe ? c_has_stripe : 0);
    }

    std::uint32_t FillMap::allocUnit()
    {
        const std::uint64_t free_bits = ~m_value & MASKS[sizeClass()];
        // A zero here would make countr_zero return 64, an invalid shift below. With units 0, 1
        // and 3 used, the lowest free bit is 2.
        if (free_bits == 0) {
            THROWF(InternalException) << "FillMap: allocUnit failed";
        }
        const auto unit = static_cast<std::uint32_t>(std::countr_zero(free_bits));
        m_value |= std::uint64_t(1) << unit;
        return unit;
    }

    std::uint32_t FillMap::allocUnit(std::uint32_t count, std::uint32_t &hint)
    {
        for (std::uint32_t unit = hint; unit < count; ++unit) {
            if (!(*this)[unit]) {
                m_value |= std::uint64_t(1) << unit;
                hint = unit + 1;
                return unit;
            }
        }
        // Reached when nothing is free from the hint up to count; this search starts at unit 0 and
        // so finds units freed below the hint.
        const std::uint32_t unit = allocUnit();
        hint = unit + 1;
        return unit;
    }

    void FillMap::setHasStripe(bool has_stripe)
    {
        if (has_stripe) {
            m_value = (m_value & ~(c_has_stripe | c_lost_stripe)) | c_has_stripe;
        } else {
            m_value &= ~c_has_stripe;
        }
    }

    std::uint32_t FillMap::span() const
    {
        // Masking drops the class and flag bits, which would otherwise count as the highest used
        // unit. Units 0 and 5 used give 64 - 58 = 6.
        const std::uint64_t used = m_value & MASKS[sizeClass()];
        return used == 0 ? 0 : 64 - static_cast<std::uint32_t>(std::countl_zero(used));
    }

    std::uint32_t FillMap::downsizeClass(std::uint32_t n) const
    {
        const std::uint32_t size_class = sizeClass();
        const std::uint32_t free_top = unused();
        if (free_top < n || size_class == 3) {
            return 4;
        }
        for (std::uint32_t k = size_class + 1; k < 4; ++k) {
            // With 56 units and 36 free at the top, a request for 10 picks 24 units (32 given),
            // but 34 finds no class: 32 is too few and 48 would cut into used units.
            const std::uint32_t given = SIZE_MAP[size_class] - SIZE_MAP[k];
            if (n <= given && given <= free_top) {
                return k;
            }
        }
        return 4;
    }

    bool FillMap::canDownsize(std::uint32_t n) const { return downsizeClass(n) != 4; }

    std::uint32_t FillMap::tryDownsize(std::uint32_t n)
    {
        const std::uint32_t k = downsizeClass(n);
        if (k == 4) {
            return 0;
        }
        const std::uint32_t given = units() - SIZE_MAP[k];
        // classBits(3) covers both class bits; the unit bits and stripe flags stay as they are.
        m_value = (m_value & ~classBits(3)) | classBits(k);
        return given;
    }

}
