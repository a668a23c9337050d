// The records of the sub-page allocator, each kept in its own sorted-group tree inside the
// slab; all addresses are u32 offsets from the slab's start, all fields little-endian:
//   crdt::Alloc  (16 bytes) u32 address, u32 stride, u64 fill map: one allocation block, a run
//                of equal units [address, address + stride × units); ordered by address, also
//                against a bare u32 or u64 address (its low 32 bits); equal by address.
//   crdt::Blank  (8 bytes) u32 size, u32 address: one free range; ordered by (size, address)
//                or, in the aligned tree, by (aligned size, address); equal by address.
//   crdt::Stripe (8 bytes) u32 stride, u32 address: a block that may have free units; ordered
//                by (stride, address), against a bare u32 by stride alone; equal by both.
// Aligned address and size of a blank, for page size P and mask P - 1: an address on a page
// boundary and its size; otherwise the next boundary and what remains after it (0 if none).
// Packed values (alignment 1): fields are read by value, never bound to references.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

#include <core/crdt/FillMap.hpp>

namespace hvk::crdt
{

#pragma pack(push, 1)
    struct Blank
    {
        std::uint32_t m_size = 0;
        std::uint32_t m_address = 0;

        Blank() = default;
        Blank(std::uint64_t size, std::uint64_t address)
            : m_size(static_cast<std::uint32_t>(size)), m_address(static_cast<std::uint32_t>(address))
        {
        }

        std::uint32_t size() const { return m_size; }
        std::uint32_t address() const { return m_address; }
        std::uint64_t end() const { return std::uint64_t(m_address) + m_size; }
        std::uint32_t getAlignedAddress(std::uint32_t page_mask, std::uint32_t page_size) const
        {
            return (m_address & page_mask) == 0 ? m_address : (m_address & ~page_mask) + page_size;
        }
        std::uint32_t getAlignedSize(std::uint32_t page_mask, std::uint32_t page_size) const
        {
            const std::uint64_t aligned = getAlignedAddress(page_mask, page_size);
            return end() > aligned ? static_cast<std::uint32_t>(end() - aligned) : 0;
        }

        struct CompT
        {
            bool operator()(const Blank &lhs, const Blank &rhs) const
            {
                return lhs.m_size != rhs.m_size ? lhs.m_size < rhs.m_size : lhs.m_address < rhs.m_address;
            }
        };

        struct AlignedCompT
        {
            std::uint32_t m_page_mask = 0;
            std::uint32_t m_page_size = 0;

            bool operator()(const Blank &lhs, const Blank &rhs) const
            {
                const std::uint32_t a = lhs.getAlignedSize(m_page_mask, m_page_size);
                const std::uint32_t b = rhs.getAlignedSize(m_page_mask, m_page_size);
                return a != b ? a < b : lhs.m_address < rhs.m_address;
            }
        };

        struct EqualT
        {
            bool operator()(const Blank &lhs, const Blank &rhs) const { return lhs.m_address == rhs.m_address; }
        };
    };

    struct Stripe
    {
        std::uint32_t m_stride = 0;
        std::uint32_t m_address = 0;

        Stripe() = default;
        Stripe(std::uint32_t stride, std::uint32_t address) : m_stride(stride), m_address(address) {}

        std::uint32_t stride() const { return m_stride; }
        std::uint32_t address() const { return m_address; }

        struct CompT
        {
            bool operator()(const Stripe &lhs, const Stripe &rhs) const
            {
                return lhs.m_stride != rhs.m_stride ? lhs.m_stride < rhs.m_stride : lhs.m_address < rhs.m_address;
            }
            bool operator()(const Stripe &lhs, std::uint32_t stride) const { return lhs.m_stride < stride; }
            bool operator()(std::uint32_t stride, const Stripe &rhs) const { return stride < rhs.m_stride; }
        };

        struct EqualT
        {
            bool operator()(const Stripe &lhs, const Stripe &rhs) const
            {
                return lhs.m_stride == rhs.m_stride && lhs.m_address == rhs.m_address;
            }
        };
    };

    struct Alloc
    {
        std::uint32_t m_address = 0;
        std::uint32_t m_stride = 0;
        FillMap m_fill_map;

        Alloc() = default;
        Alloc(std::uint32_t address, std::uint32_t stride, std::uint32_t units, bool has_stripe)
            : m_address(address), m_stride(stride), m_fill_map(units, has_stripe)
        {
        }

        std::uint32_t address() const { return m_address; }
        std::uint32_t stride() const { return m_stride; }
        FillMap fillMap() const { return m_fill_map; }
        std::uint64_t capacity() const { return std::uint64_t(m_stride) * m_fill_map.units(); }
        std::uint64_t endAddr() const { return m_address + capacity(); }
        std::uint64_t span() const { return std::uint64_t(m_fill_map.span()) * m_stride; }

        std::uint32_t allocUnit() { return m_address + m_stride * m_fill_map.allocUnit(); }
        // Empty when full, or when the unit taken would end above the bound (then undone).
        std::optional<std::uint32_t> tryAllocUnit(std::optional<std::uint32_t> bound);
        std::optional<std::uint32_t> tryAllocUnit(std::optional<std::uint32_t> bound, std::uint32_t count,
                                                  std::uint32_t &hint);

        // The stride for the start of a used unit; BadAddressException "Invalid address: " + a
        // for anything else.
        std::uint32_t getAllocSize(std::uint64_t a) const;
        bool isAllocated(std::uint64_t a, std::uint64_t *size_of_result = nullptr) const;
        // (unit start, stride) of the used unit holding a; the same error otherwise.
        std::pair<std::uint32_t, std::uint32_t> findAllocation(std::uint64_t a) const;
        // Frees the unit starting at a: BadAddressException "Invalid address: " + a when it is
        // not in use; an address outside the block or inside a unit changes nothing. Returns
        // whether any unit is still in use.
        bool deallocUnit(std::uint64_t a);

        bool canReclaimSpace(std::uint64_t size) const;
        // Moves to a smaller class giving back at least size bytes at the top; the blank given
        // back (size 0 when nothing was).
        Blank reclaimSpace(std::uint64_t size);

        Stripe toStripe() const { return Stripe(m_stride, m_address); }

        struct CompT
        {
            bool operator()(const Alloc &lhs, const Alloc &rhs) const { return lhs.m_address < rhs.m_address; }
            bool operator()(const Alloc &lhs, std::uint64_t address) const
            {
                return lhs.m_address < static_cast<std::uint32_t>(address);
            }
            bool operator()(std::uint64_t address, const Alloc &rhs) const
            {
                return static_cast<std::uint32_t>(address) < rhs.m_address;
            }
        };

        struct EqualT
        {
            bool operator()(const Alloc &lhs, const Alloc &rhs) const { return lhs.m_address == rhs.m_address; }
            bool operator()(const Alloc &lhs, std::uint64_t address) const
            {
                return lhs.m_address == static_cast<std::uint32_t>(address);
            }
        };

    private:
        // The unit index of a unit start inside the block, or none.
        std::optional<std::uint32_t> unitOf(std::uint64_t a) const;
    };
#pragma pack(pop)

    static_assert(sizeof(Alloc) == 16 && sizeof(Blank) == 8 && sizeof(Stripe) == 8);

    // "size=" size ", address=" address
    std::ostream &operator<<(std::ostream &os, const Blank &blank);
    // "address=" address ", stride=" stride ", size=" capacity
    std::ostream &operator<<(std::ostream &os, const Alloc &alloc);
    // "stride=" stride ", address=" address
    std::ostream &operator<<(std::ostream &os, const Stripe &stripe);

}
