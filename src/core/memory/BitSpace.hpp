// BitSpace<N>: a memspace whose allocator hands out whole pages from an N-bit persistent
// bitset anchored at an address H: a slab keeps its admin pages (the nodes of its trees and
// the blocks of its id counters) in one, anchored at its header with direction -1, so that
// the pages grow down from the slab's end below the page holding the bitset and the header.
// The bitset lies at B = alignWideRange(H, N / 8, P, d), in [B, B + N / 8) going up or
// [B - N / 8, B) going down; unit 0 starts (or ends) at the first page boundary beyond it.
// The allocator's dynamic bound must be installed again after every construction.
// Not copyable (its handles name its inner memspace). Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <core/memory/BitsetAllocator.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/VFixedBitset.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    template <std::uint32_t N> class BitSpace : public Memspace
    {
    public:
        using BitsetT = VFixedBitset<N>;
        using AllocatorT = BitsetAllocator<BitsetT>;
        static constexpr std::uint64_t c_bitset_size = N / 8;

        // Opens the bit space anchored at the address.
        BitSpace(std::shared_ptr<Prefix> prefix, Address anchor, std::uint64_t page_size, int direction)
            : Memspace(prefix, nullptr), m_page_size(page_size), m_inner(prefix, nullptr)
        {
            const std::uint64_t at = bitsetAddress(anchor, page_size, direction);
            const std::uint64_t beyond = direction > 0 ? at + c_bitset_size : at;
            m_allocator = std::make_shared<AllocatorT>(BitsetT(mptr(m_inner, Address(at))), page_size,
                                                       alignAddress(beyond, page_size, direction), direction);
            init(std::move(prefix), m_allocator);
        }
        BitSpace(const BitSpace &) = delete;
        BitSpace &operator=(const BitSpace &) = delete;

        // Formats a new bit space: its bitset zeroed.
        static void create(const std::shared_ptr<Prefix> &prefix, Address anchor, std::uint64_t page_size,
                           int direction)
        {
            Memspace memspace(prefix, nullptr);
            BitsetT::create(memspace, Address(bitsetAddress(anchor, page_size, direction)));
        }

        void setDynamicBounds(typename AllocatorT::BoundFunction bound) { m_allocator->setDynamicBound(std::move(bound)); }
        AllocatorT &getBitsetAllocator() const { return *m_allocator; }

        // Drops the handles' lists of the memspaces inside (their handles are committed by the owner).
        void clearLists()
        {
            clearModifiedList();
            clearFlushList();
            m_inner.clearModifiedList();
        }

    private:
        // Where the bitset starts.
        static std::uint64_t bitsetAddress(Address anchor, std::uint64_t page_size, int direction)
        {
            const std::uint64_t b = alignWideRange(anchor, c_bitset_size, page_size, direction);
            return direction > 0 ? b : b - c_bitset_size;
        }

        std::uint64_t m_page_size;
        Memspace m_inner;
        std::shared_ptr<AllocatorT> m_allocator;
    };

}
