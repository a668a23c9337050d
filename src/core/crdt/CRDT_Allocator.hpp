// CRDT_Allocator: the sub-page allocator of one slab's data area, the slab-relative range
// [0, size). Allocations of one size are grouped into blocks of 1, 8, 24 or 56 units (Alloc);
// a block of a size that may have room is found through its stripe, free space between blocks
// is kept as blanks (twice: by size, and the page-alignable ones by aligned size), the L0
// cache serves repeated sizes without a tree search, the stripe cache remembers what the
// stripe search finds for each size and where that block lies, and the allocation-tree node
// last written stays mapped until the commit, where the next write or a free in address order
// often finds its block without a search. The first block of a size holds one unit,
// each further block one class more (1 → 8 → 24 → 56). Allocations asked aligned start on a
// page boundary.
// A dynamic bound (green, red, critical), given by the slab, keeps the data away from the admin
// pages that grow down from the slab's end; with H the high-water mark:
//   green     no bound or H < green: new blocks may be made;
//   red       H >= red: partly freed blocks get no stripe (their free units are counted lost);
//   critical  H > critical - 2 pages: emptied blocks are not released.
// All persistent state is in the four trees (owned by the slab); the high-water mark is
// rebuilt at construction, the allocated and lost bytes count from 0 for each instance.
// An operation that fails part way (a page that cannot be mapped) leaves the trees and the
// counts as they were: what can fail comes first, and tree changes already made are undone.
// Not thread-safe: the slab's callers serialise every call.
// Invariants: every byte of [0, size) lies in exactly one block or one blank, consecutive gaps
// are one blank each; has-stripe is set exactly when the block's stripe exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <core/crdt/CRDT_Records.hpp>
#include <core/crdt/L0_Cache.hpp>
#include <core/crdt/StripeCache.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    class CRDT_Allocator
    {
    public:
        using Alloc = crdt::Alloc;
        using Blank = crdt::Blank;
        using Stripe = crdt::Stripe;
        using FillMap = crdt::FillMap;

        using AllocTreeT = SGB_Tree<sgb_types<Alloc, Alloc::CompT, Alloc::EqualT>>;
        using BlankTreeT = SGB_Tree<sgb_types<Blank, Blank::CompT, Blank::EqualT>>;
        using AlignedBlankTreeT = SGB_Tree<sgb_types<Blank, Blank::AlignedCompT, Blank::EqualT>>;
        using StripeTreeT = SGB_Tree<sgb_types<Stripe, Stripe::CompT, Stripe::EqualT>>;

        struct Bounds
        {
            std::uint32_t m_green;
            std::uint32_t m_red;
            std::uint32_t m_critical;
        };
        using BoundFunction = std::function<Bounds()>;

        CRDT_Allocator(AllocTreeT &allocs, BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks, StripeTreeT &stripes,
                       std::uint32_t size, std::uint32_t page_size,
                       std::optional<std::uint32_t> min_aligned_size = std::nullopt);
        // Its caches hold handles on its trees' nodes.
        CRDT_Allocator(const CRDT_Allocator &) = delete;
        CRDT_Allocator &operator=(const CRDT_Allocator &) = delete;

        // A slab-relative address, or empty (out of space, or refused by the green bound).
        std::optional<std::uint32_t> tryAlloc(std::uint64_t size, bool aligned = false);
        std::optional<std::uint32_t> tryAlignedAlloc(std::uint64_t size) { return tryAlloc(size, true); }
        // tryAlloc, or InternalException "CRDT_Allocator: out of memory".
        std::uint32_t alloc(std::uint64_t size, bool aligned = false);
        // BadAddressException "Invalid address: " + address, nothing changed, unless the
        // address starts a unit in use.
        void free(std::uint64_t address);
        // free, or false and nothing changed for an address that starts no unit in use.
        bool tryFree(std::uint64_t address);

        std::uint32_t getAllocSize(std::uint64_t address) const;
        bool isAllocated(std::uint64_t address, std::uint64_t *size_of_result = nullptr) const;
        std::pair<std::uint32_t, std::uint32_t> findAllocation(std::uint64_t address) const;

        // Gives back the free top of one partly used block, enough for size bytes.
        bool tryReclaimSpaceFromStripes(std::uint32_t size);

        void setDynamicBound(BoundFunction bound) { m_bound = std::move(bound); }
        bool greenZone() const;
        bool redZone() const;
        bool criticalZone() const;

        // Both empty the L0 cache and forget where the stripe cache's blocks lie; detach also
        // forgets the stripes and marks the high-water mark stale, since the prefix may roll
        // back under them, and its next use recomputes it.
        void commit();
        void detach();

        // The high-water mark: the end of the block with the greatest address (0: none).
        std::uint32_t getHighWaterMark() const;
        // Adds a free range to both blank trees (the aligned one when eligible): the whole data
        // area when a slab is formatted. Requires: the range lies in no block or blank.
        void insertBlank(const Blank &blank);
        // Bytes allocated and lost since construction (signed: frees of older allocations).
        std::int64_t getAllocatedBytes() const { return m_allocated; }
        std::int64_t getLostBytes() const { return m_lost; }
        std::uint32_t size() const { return m_size; }

        static constexpr std::uint64_t getFirstAddress() { return 0; }
        // The default minimum aligned size is one page and a byte.
        static std::uint32_t getMinAlignedAllocSize(std::optional<std::uint32_t> value, std::uint32_t page_size)
        {
            return value ? *value : page_size + 1;
        }

    private:
        std::optional<std::uint32_t> tryAllocFromStripe(std::uint64_t size, std::uint32_t &last_full);
        // Tries the block of one stripe; a full block loses its stripe and sets last_full.
        std::optional<std::uint32_t> tryStripe(const Stripe &stripe, std::uint32_t &last_full,
                                               std::optional<std::uint32_t> limit);
        std::optional<std::uint32_t> tryAllocFromBlanks(std::uint64_t size, std::uint32_t units);
        std::optional<std::uint32_t> tryAlignedAllocFromBlanks(std::uint64_t size);
        // Records a new block of units × size bytes at the address inside a blank taken out
        // of both trees, with its first unit in use, and the blank's parts before and after it;
        // on failure the blank goes back. Returns the address.
        std::uint32_t placeBlock(const Blank &blank, std::uint32_t address, std::uint64_t size, std::uint32_t units);
        // One blank of at least n bytes in the tree's measure, taken out of both trees.
        template <typename TreeT> std::optional<Blank> tryPullBlank(TreeT &tree, std::uint64_t n);
        // InternalException "CRDT_Allocator internal error: blank not found (address = " ...
        void eraseBlank(const Blank &blank);
        template <typename TreeT> void eraseFrom(TreeT &tree, const Blank &blank);
        bool isAligned(const Blank &blank) const;
        std::uint32_t alignedAddress(const Blank &blank) const;
        std::uint32_t alignedSize(const Blank &blank) const;
        void addStripe(const Stripe &stripe);
        void eraseStripe(const Stripe &stripe);
        // The block recorded at the address, when there is one.
        void eraseBlock(std::uint32_t address);
        // The block's record writable, in its node mapped for writing, which the allocator
        // holds (m_written) until the next one, a commit, a detach or a block's removal.
        Alloc *modifyItem(const Alloc *block, const AllocTreeT::node_ptr &node);
        // The greatest block not above the address (null: none), read in m_written's node when
        // it holds the address there (searched stays null), else found by a search of the
        // tree, whose answer searched holds.
        const Alloc *findBlock(std::uint64_t address, AllocTreeT::ConstItemIterator &searched) const;
        // The node of the block findBlock returned with searched.
        const AllocTreeT::node_ptr &blockNode(const AllocTreeT::ConstItemIterator &searched) const
        {
            return searched.isNull() ? m_written : searched.m_node;
        }
        // Drops every hold on a node's mapping (the stripe cache's places, m_written).
        void forgetNodes();
        void refreshHighWaterMark() const;
        void raiseHighWaterMark(std::uint64_t end);

        AllocTreeT &m_allocs;
        BlankTreeT &m_blanks;
        AlignedBlankTreeT &m_aligned_blanks;
        StripeTreeT &m_stripes;
        const std::uint32_t m_size;
        const std::uint32_t m_page_size;
        const std::uint32_t m_page_size_2;
        const std::uint32_t m_min_aligned_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_page_mask;
        BoundFunction m_bound;
        mutable std::uint32_t m_high_water_mark = 0;
        mutable bool m_high_water_stale = true;
        std::int64_t m_allocated = 0;
        std::int64_t m_lost = 0;
        crdt::L0_Cache<4, AllocTreeT> m_l0;
        crdt::StripeCache<256, AllocTreeT> m_stripe_cache;
        // the allocation-tree node last mapped for writing, kept for the next write to it
        AllocTreeT::node_ptr m_written;
        // the slot of m_written's node where findBlock last found a block
        mutable std::size_t m_written_slot = 0;
    };

}
