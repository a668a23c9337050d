// crdt::FillMap: the 64-bit fill map of one allocation block of the sub-page allocator:
//   bits 0-55  unit i is in use (only bits below the class's unit count are used)
//   bits 56-57 the size class: 0 → 56 units, 1 → 24, 2 → 8, 3 → 1 (crdt::SIZE_MAP)
//   bit 58     has-stripe: a stripe record for the block exists
//   bit 59     lost-stripe: the block has free units but no stripe (freed in the red zone)
//   bits 60-63 always 0
// Full and empty compare the unit bits alone with crdt::MASKS[class] and 0. A block can give
// back free units at its top by moving to a smaller class (tryDownsize).
// Stored as 8 little-endian bytes inside an allocation record; a value, not synchronised.
// Invariant: has-stripe and lost-stripe are never both set.
#pragma once

#include <cstdint>

namespace hvk::crdt
{

    inline constexpr std::uint32_t SIZE_MAP[4] = {56, 24, 8, 1};
    inline constexpr std::uint64_t MASKS[4] = {0x00FFFFFFFFFFFFFF, 0xFFFFFF, 0xFF, 0x1};

#pragma pack(push, 1)
    class FillMap
    {
    public:
        static constexpr std::uint64_t c_unit_bits = 0xF0FFFFFFFFFFFFFF;
        static constexpr std::uint64_t c_has_stripe = 0x0400000000000000;
        static constexpr std::uint64_t c_lost_stripe = 0x0800000000000000;

        FillMap() = default;
        // No unit used. InternalException "invalid size (FillMap): " + units unless units is
        // 56, 24, 8 or 1.
        FillMap(std::uint32_t units, bool has_stripe);

        std::uint64_t value() const { return m_value; }
        std::uint32_t sizeClass() const { return static_cast<std::uint32_t>((m_value >> 56) & 3); }
        std::uint32_t units() const { return SIZE_MAP[sizeClass()]; }
        bool hasStripe() const { return (m_value & c_has_stripe) != 0; }
        bool lostStripe() const { return (m_value & c_lost_stripe) != 0; }
        bool full() const { return (m_value & c_unit_bits) == MASKS[sizeClass()]; }
        bool empty() const { return (m_value & c_unit_bits) == 0; }
        bool operator[](std::uint32_t unit) const { return (m_value >> unit) & 1; }

        // Takes the lowest free unit. InternalException "FillMap: allocUnit failed" when full.
        std::uint32_t allocUnit();
        // Takes the first free unit from hint below count, else the lowest free unit; hint
        // becomes the unit after the one taken.
        std::uint32_t allocUnit(std::uint32_t count, std::uint32_t &hint);
        void reset(std::uint32_t unit) { m_value &= ~(std::uint64_t(1) << unit); }

        // true: has-stripe alone; false: clears has-stripe.
        void setHasStripe(bool has_stripe);
        void setLostStripe() { m_value |= c_lost_stripe; }

        // One more than the highest used unit (0 when empty), and the free units above it.
        std::uint32_t span() const;
        std::uint32_t unused() const { return units() - span(); }
        // Where a hinted scan ends: the unit count.
        std::uint32_t getHint() const { return units(); }

        // Whether a smaller class gives back at least n units, all of them free at the top.
        bool canDownsize(std::uint32_t n) const;
        // Moves to the first such class and returns the units given back (0: unchanged).
        std::uint32_t tryDownsize(std::uint32_t n);

    private:
        // The first smaller class that gives back n to unused() units, or 4.
        std::uint32_t downsizeClass(std::uint32_t n) const;

        std::uint64_t m_value = 0;
    };
#pragma pack(pop)

    static_assert(sizeof(FillMap) == 8);

}
