/*
 * Hands out and takes back address ranges in a space of m_size, with the state spread over four
 * trees: blocks of equal units, the blanks between them, those blanks with a useful page-aligned
 * part, and the stripes that lead from a unit size to a block. An unaligned request tries the L0
 * cache, then a stripe's block, then a new block cut from a blank; an aligned one goes straight to
 * the blanks. A free clears one unit, and a block that empties is normally merged with the blanks
 * beside it. Steps that touch several trees register undo actions as they go. Cached nodes,
 * stripes and the high-water mark are shared by these paths, so commit() and detach() drop what
 * may no longer hold.
 */
#include "CRDT_Allocator.hpp"

#include <algorithm>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/utils/OnFailure.hpp>

namespace hvk
{

    namespace
    {
        // The class of a new block after the stripe search met a full block of that many units.
        std::uint32_t classAfter(std::uint32_t last_full)
        {
            // The result is an index into crdt::SIZE_MAP. With no full block met it is 3, the last
            // index tryAlloc() uses, so no fallback follows; full blocks of 1 to 7 units give 2,
            // of 8 to 23 give 1, and larger ones give 0.
            if (last_full == 0) {
                return 3;
            }
            if (last_full < 8) {
                return 2;
            }
            return last_full < 24 ? 1 : 0;
        }
    }

    // The page size has to be a power of two, since page_size - 1 serves as a bit mask: 4096 gives
    // 4095, the bits of an offset within a page.
    CRDT_Allocator::CRDT_Allocator(AllocTreeT &allocs, BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks,
                                   StripeTreeT &stripes, std::uint32_t size, std::uint32_t page_size,
                                   std::optional<std::uint32_t> min_aligned_size)
        : m_allocs(allocs), m_blanks(blanks), m_aligned_blanks(aligned_blanks), m_stripes(stripes), m_size(size),
          m_page_size(page_size), m_page_size_2(2 * page_size),
          m_min_aligned_size(getMinAlignedAllocSize(min_aligned_size, page_size)),
          m_page_shift(getPageShift(page_size, false)), m_page_mask(page_size - 1)
    {
    }

    void CRDT_Allocator::refreshHighWaterMark() const
    {
        // Blocks do not overlap, so the one with the greatest address also has the greatest end.
        // An empty tree gives a mark of 0.
        const auto max = m_allocs.find_max();
        m_high_water_mark = max.isNull() ? 0 : static_cast<std::uint32_t>(max->endAddr());
        m_high_water_stale = false;
    }

    std::uint32_t CRDT_Allocator::getHighWaterMark() const
    {
        // The mark is computed lazily: tryFree() only flags it as stale when it erases a block,
        // and the tree is asked on the next read.
        if (m_high_water_stale) {
            refreshHighWaterMark();
        }
        return m_high_water_mark;
    }

    void CRDT_Allocator::raiseHighWaterMark(std::uint64_t end)
    {
        // Goes through getHighWaterMark() so that a stale mark is refreshed before the comparison;
        // comparing with the raw member could keep the end of a block already erased.
        m_high_water_mark = std::max(getHighWaterMark(), static_cast<std::uint32_t>(end));
    }

    // The bound is a callable asked anew on each check, so its limits may move between calls.
    // Without a bound the zone is always green, and neither red nor critical.
    bool CRDT_Allocator::greenZone() const { return !m_bound || getHighWaterMark() < m_bound().m_green; }

    bool CRDT_Allocator::redZone() const { return m_bound && getHighWaterMark() >= m_bound().m_red; }

    bool CRDT_Allocator::criticalZone() const
    {
        if (!m_bound) {
            return false;
        }
        // saturating: admin pages closer than two pages to the data's start are critical too
        const std::uint32_t critical = m_bound().m_critical;
        // The first test keeps the unsigned subtraction from wrapping. With 4096-byte pages and a
        // critical limit of 100000, marks above 91808 are critical; with a limit of 5000, below
        // 8192, every mark is.
        return critical < m_page_size_2 || getHighWaterMark() > critical - m_page_size_2;
    }

    void CRDT_Allocator::commit()
    {
        // L0 and the kept nodes point at nodes made writable in the cycle that ends here. Dropping
        // them makes the next change go through modifyNode() again. The stripe cache keeps its
        // addresses and loses only its blocks.
        m_l0.clear();
        forgetNodes();
    }

    void CRDT_Allocator::detach()
    {
        // Unlike commit(), this also drops the cached stripe addresses and the high-water mark, so
        // everything is read from the trees again.
        m_l0.clear();
        m_stripe_cache.clear();
        m_written = AllocTreeT::node_ptr();
        m_high_water_stale = true;
    }

    std::uint32_t CRDT_Allocator::alloc(std::uint64_t size, bool aligned)
    {
        const auto result = tryAlloc(size, aligned);
        if (!result) {
            THROWF(InternalException) << "CRDT_Allocator: out of memory";
        }
        return *result;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlloc(std::uint64_t size, bool aligned)
    {
        // Sizes above m_size are refused here, before the 64-bit size is narrowed to a 32-bit
        // stride further down.
        if (size == 0 || size > m_size) {
            return std::nullopt;
        }
        std::optional<std::uint32_t> result;
        if (aligned) {
            // Outside the green zone no new block is placed. The unaligned path makes the same
            // check only after its stripe search, so units of existing blocks can still be handed
            // out there.
            if ((m_bound && !greenZone()) || (m_blanks.empty() && m_aligned_blanks.empty())) {
                return std::nullopt;
            }
            result = tryAlignedAllocFromBlanks(size);
        } else {
            std::uint32_t last_full = 0;
            result = tryAllocFromStripe(size, last_full);
            if (!result) {
                if ((m_bound && !greenZone()) || (m_blanks.empty() && m_aligned_blanks.empty())) {
                    return std::nullopt;
                }
                // last_full tells how large the exhausted block of this size was, so a size in
                // steady use gets a different block class from one seen for the first time.
                const std::uint32_t size_class = classAfter(last_full);
                result = tryAllocFromBlanks(size, crdt::SIZE_MAP[size_class]);
                if (!result && !m_blanks.empty()) {
                    const std::uint64_t largest = m_blanks.find_max()->size();
                    // The chosen class is tried without a size check; the later ones are tried
                    // only when the largest blank could hold them. A blank that is large enough
                    // may still be refused because it lies above the green limit.
                    for (std::uint32_t k = size_class + 1; k < 4 && !result; ++k) {
                        if (crdt::SIZE_MAP[k] * size <= largest) {
                            result = tryAllocFromBlanks(size, crdt::SIZE_MAP[k]);
                        }
                    }
                }
            }
        }
        if (result) {
            // Counts the requested size alone, not the whole block that may have been placed for
            // it.
            m_allocated += static_cast<std::int64_t>(size);
        }
        return result;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromStripe(std::uint64_t size, std::uint32_t &last_full)
    {
        std::optional<std::uint32_t> limit;
        if (m_bound) {
            limit = m_bound().m_green;
        }
        // L0 holds writable blocks with free units, so a hit here needs no tree search. The green
        // limit is passed down because a block may straddle it.
        if (const auto address = m_l0.tryAlloc(size, limit)) {
            return address;
        }
        last_full = 0;
        const auto stride = static_cast<std::uint32_t>(size);
        // the size's stripe of the greatest address, which the search takes
        std::optional<std::uint32_t> greatest = m_stripe_cache.find(stride);
        // A miss is cached too, as c_none, so repeated requests for a size without stripes skip
        // the tree.
        if (!greatest) {
            const auto found = m_stripes.lower_equal_bound(stride);
            greatest = found.isNull() || found->stride() != size ? m_stripe_cache.c_none : found->address();
            m_stripe_cache.found(stride, *greatest);
        }
        if (*greatest == m_stripe_cache.c_none) {
            return std::nullopt;
        }
        const Stripe first(stride, *greatest);
        // A non-zero last_full means that the block was full and its stripe has just been erased.
        // The search then stops with no address, and the caller places a new block instead of
        // trying older stripes.
        if (const auto address = tryStripe(first, last_full, limit); address || last_full != 0) {
            return address;
        }
        // the first stripe was refused by the limit: other blocks of the size may lie lower
        const auto from = m_stripes.find_equal(first);
        const Address first_node = from.m_node.getAddress();
        auto walk = m_stripes.upper_slice(from);
        for (++walk; !walk.is_end(); ++walk) {
            if (walk->stride() == size) {
                // tryStripe() erases a stripe only when it also sets last_full, and then the loop
                // returns at once, so the walk is not advanced past an erased entry.
                if (const auto address = tryStripe(*walk, last_full, limit); address || last_full != 0) {
                    return address;
                }
            } else if (walk->stride() > size && walk.get().m_node.getAddress() != first_node) {
                // A greater stride ends the walk only once it has left the node it began in;
                // within that node the walk does not rely on the order of the items.
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryStripe(const Stripe &stripe, std::uint32_t &last_full,
                                                           std::optional<std::uint32_t> limit)
    {
        const AllocTreeT::ItemIterator *block = m_stripe_cache.block(stripe);
        AllocTreeT::ItemIterator found;
        if (!block) {
            // blocks are unique by address: the greatest at or below it is the one, when any
            AllocTreeT::ConstItemIterator searched;
            const Alloc *lower = findBlock(stripe.address(), searched);
            if (!lower || lower->address() != stripe.address()) {
                THROWF(InternalException) << "CRDT_Allocator internal error: alloc not found";
            }
            // The braces matter: their elements are evaluated left to right, so m_written is read
            // after modifyItem() has set it to the node that holds the block.
            found = {modifyItem(lower, blockNode(searched)), m_written};
            m_stripe_cache.place(stripe, found);
            block = &found;
        }
        Alloc *alloc = block->m_item;
        // A block that fills keeps its stripe until a later request finds it full here. Hence a
        // stripe in the tree does not prove that a unit is free.
        if (alloc->fillMap().full()) {
            // the stripe's entry and its hold on the node go with the stripe
            const AllocTreeT::ItemIterator held = *block;
            last_full = alloc->fillMap().units();
            eraseStripe(stripe);
            alloc->m_fill_map.setHasStripe(false);
            return std::nullopt;
        }
        const auto address = alloc->tryAllocUnit(limit);
        // A block whose last unit was just taken is kept out of L0, which could get nothing more
        // from it.
        if (address && !alloc->fillMap().full()) {
            m_l0.addMutable(*block);
        }
        return address;
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromBlanks(std::uint64_t size, std::uint32_t units)
    {
        const auto blank = tryPullBlank(m_blanks, size * units);
        if (!blank) {
            return std::nullopt;
        }
        return placeBlock(*blank, blank->address(), size, units);
    }

    std::optional<std::uint32_t> CRDT_Allocator::tryAlignedAllocFromBlanks(std::uint64_t size)
    {
        std::optional<Blank> blank;
        // The aligned tree holds only blanks whose aligned part is under four pages, so larger
        // requests skip it.
        if (size < 4 * std::uint64_t(m_page_size)) {
            blank = tryPullBlank(m_aligned_blanks, size);
        }
        if (!blank) {
            // The extra page_size - 1 covers the worst rounding. For 4096 bytes with 4096-byte
            // pages, 8191 are asked for: a blank at address 1 then ends at 8192, exactly where the
            // unit placed at 4096 ends.
            blank = tryPullBlank(m_blanks, size + m_page_size - 1);
        }
        if (!blank) {
            return std::nullopt;
        }
        return placeBlock(*blank, alignedAddress(*blank), size, 1);
    }

    std::uint32_t CRDT_Allocator::placeBlock(const Blank &blank, std::uint32_t address, std::uint64_t size,
                                             std::uint32_t units)
    {
        // The blank has already been taken out of the trees, so it is put back if anything below
        // throws. The guards are destroyed in reverse order, so this one runs last, after the
        // pieces and the block are gone.
        const OnFailure restore_blank([&] { insertBlank(blank); });
        // Inserting a block can move items within the tree's nodes, which would leave the L0
        // pointers wrong.
        m_l0.clear();
        const std::uint64_t end = address + size * units;
        // raised first, so that no admin page the trees take lands under the new block
        const std::uint32_t high_water_mark = getHighWaterMark();
        const OnFailure restore_mark([&] { m_high_water_mark = high_water_mark; });
        raiseHighWaterMark(end);
        const auto stride = static_cast<std::uint32_t>(size);
        auto block = m_allocs.emplace(address, stride, units, true);
        block->allocUnit();
        const OnFailure drop_block([&] { eraseBlock(address); });
        addStripe(Stripe(stride, address));
        const OnFailure drop_stripe([&] { eraseStripe(Stripe(stride, address)); });
        // Only aligned placement leaves a head. With 4096-byte pages, a blank of 10000 at 5000 and
        // a request for 4096, the block takes 8192 to 12288, the head is 3192 bytes at 5000 and
        // the tail 2712 bytes at 12288.
        if (address > blank.address()) {
            insertBlank(Blank(address - blank.address(), blank.address()));
        }
        const OnFailure drop_head([&] {
            if (address > blank.address()) {
                eraseBlank(Blank(address - blank.address(), blank.address()));
            }
        });
        if (blank.end() > end) {
            insertBlank(Blank(blank.end() - end, end));
        }
        // A block of one unit is full already. It still received a stripe, which makes the next
        // request of its size see it as the last full block.
        if (units > 1) {
            m_l0.addMutable(block);
        }
        return address;
    }

    template <typename TreeT> std::optional<CRDT_Allocator::Blank> CRDT_Allocator::tryPullBlank(TreeT &tree, std::uint64_t n)
    {
        if (n > m_size) {
            return std::nullopt;
        }
        constexpr bool from_aligned = std::is_same_v<TreeT, AlignedBlankTreeT>;
        // Finds the smallest blank that fits. The key has address 0, which is page-aligned, so its
        // aligned size equals n as well and the same key serves both trees.
        auto found = tree.upper_equal_bound(Blank(n, 0));
        if (found.isNull()) {
            return std::nullopt;
        }
        auto start = [this](const Blank &blank) -> std::uint64_t {
            return from_aligned ? alignedAddress(blank) : blank.address();
        };
        Blank taken = *found;
        if (m_bound) {
            const std::uint64_t green = m_bound().m_green;
            // The best fit would end above the green limit, so the other candidates are scanned
            // for one that ends at or below it. With a limit of 1000 and n of 100, a start of 950
            // is refused and 900 is accepted.
            if (start(taken) + n > green) {
                auto walk = tree.upper_slice(found);
                for (++walk;; ++walk) {
                    if (walk.is_end()) {
                        return std::nullopt;
                    }
                    const Blank blank = *walk;
                    // The size is measured again for each candidate, so the scan does not count on
                    // sorted items within a node.
                    const std::uint64_t measure = from_aligned ? alignedSize(blank) : blank.size();
                    if (measure >= n && start(blank) + n <= green) {
                        taken = blank;
                        tree.erase(walk);
                        break;
                    }
                }
            } else {
                tree.erase(found);
            }
        } else {
            tree.erase(found);
        }
        // From here the blank is missing from one tree only. If the second erase throws, it goes
        // back, so that both trees agree again.
        const OnFailure restore([&] { tree.emplace(taken); });
        if constexpr (from_aligned) {
            eraseFrom(m_blanks, taken);
        } else if (isAligned(taken)) {
            eraseFrom(m_aligned_blanks, taken);
        }
        return taken;
    }

    template <typename TreeT> void CRDT_Allocator::eraseFrom(TreeT &tree, const Blank &blank)
    {
        auto found = tree.find_equal(blank);
        // A blank that is not there means the trees disagree about the free space, so this throws
        // rather than carrying on.
        if (found.isNull()) {
            THROWF(InternalException) << "CRDT_Allocator internal error: blank not found (address = "
                                      << blank.address() << ", size = " << blank.size() << ")";
        }
        tree.erase(found);
    }

    void CRDT_Allocator::insertBlank(const Blank &blank)
    {
        m_blanks.emplace(blank);
        // A blank belongs to the aligned tree exactly when isAligned() holds. Insertion and
        // removal use the same test, so both must see the same minimum size and page size.
        if (isAligned(blank)) {
            const OnFailure restore([&] { eraseFrom(m_blanks, blank); });
            m_aligned_blanks.emplace(blank);
        }
    }

    void CRDT_Allocator::eraseBlank(const Blank &blank)
    {
        eraseFrom(m_blanks, blank);
        if (isAligned(blank)) {
            const OnFailure restore([&] { m_blanks.emplace(blank); });
            eraseFrom(m_aligned_blanks, blank);
        }
    }

    bool CRDT_Allocator::isAligned(const Blank &blank) const
    {
        const std::uint32_t size = alignedSize(blank);
        // The range is half-open: with 4096-byte pages an aligned part of 16383 bytes qualifies
        // and one of 16384 does not. Such larger blanks are found through m_blanks alone.
        return m_min_aligned_size <= size && size < 4 * std::uint64_t(m_page_size);
    }

    std::uint32_t CRDT_Allocator::alignedAddress(const Blank &blank) const
    {
        return blank.getAlignedAddress(m_page_mask, m_page_size);
    }

    std::uint32_t CRDT_Allocator::alignedSize(const Blank &blank) const
    {
        return blank.getAlignedSize(m_page_mask, m_page_size);
    }

    void CRDT_Allocator::addStripe(const Stripe &stripe)
    {
        // The tree goes first: if the insertion throws, the cache has not yet been told of a
        // stripe that does not exist.
        m_stripes.emplace(stripe);
        m_stripe_cache.added(stripe);
    }

    void CRDT_Allocator::eraseStripe(const Stripe &stripe)
    {
        m_stripe_cache.removed(stripe);
        auto found = m_stripes.find_equal(stripe);
        // A missing stripe is accepted, which lets rollback code call this without checking first.
        if (!found.isNull()) {
            m_stripes.erase(found);
        }
    }

    void CRDT_Allocator::eraseBlock(std::uint32_t address)
    {
        // the node may go
        forgetNodes();
        // The bound returns the nearest block at or below, so the address is compared before
        // erasing; otherwise a neighbour could be removed.
        auto found = m_allocs.lower_equal_bound(std::uint64_t(address));
        if (!found.isNull() && found->address() == address) {
            m_allocs.erase(found);
        }
    }

    void CRDT_Allocator::forgetNodes()
    {
        m_stripe_cache.forgetBlocks();
        m_written = AllocTreeT::node_ptr();
    }

    CRDT_Allocator::Alloc *CRDT_Allocator::modifyItem(const Alloc *block, const AllocTreeT::node_ptr &node)
    {
        // The slot is taken from the node as it was read, because modifyNode() may yield another
        // copy of the node, in which the old pointer means nothing but the slot still does.
        const std::size_t slot = AllocTreeT::nodeOf(node).indexOf(block);
        // a node written in this cycle was read since in its written version: the same bytes
        if (m_written.isNull() || !same_node(m_written, node)) {
            // Works on a local handle, so that m_written keeps its old node if modifyNode()
            // throws.
            AllocTreeT::node_ptr written = node;
            AllocTreeT::modifyNode(written);
            m_written = std::move(written);
        }
        return AllocTreeT::modifyNode(m_written).items() + slot;
    }

    const CRDT_Allocator::Alloc *CRDT_Allocator::findBlock(std::uint64_t address,
                                                           AllocTreeT::ConstItemIterator &searched) const
    {
        if (!m_written.isNull()) {
            // blocks do not overlap: one there that holds the address is the greatest in the
            // tree not above it; the one found last comes first, as frees in address order
            // often fall in it again
            const AllocTreeT::node_t &node = AllocTreeT::nodeOf(m_written);
            const Alloc *const items = node.items();
            const std::size_t count = node.size();
            // One unsigned comparison tests both ends. An address below the block wraps to a huge
            // difference and fails: 100 - 200 is far above any capacity.
            const auto holds = [address](const Alloc &block) { return address - block.address() < block.capacity(); };
            // The remembered slot is only a hint. The node may have changed since, so the slot is
            // checked against the count and the block against the address.
            if (m_written_slot < count && holds(items[m_written_slot])) {
                return items + m_written_slot;
            }
            for (std::size_t slot = 0; slot < count; ++slot) {
                if (holds(items[slot])) {
                    m_written_slot = slot;
                    return items + slot;
                }
            }
        }
        // This result may be a block that ends before the address, or null when none starts at or
        // below it, so callers have to check. On the paths above, searched is left as the caller
        // passed it.
        searched = m_allocs.lower_equal_bound(address);
        return searched.m_item;
    }

    void CRDT_Allocator::free(std::uint64_t address)
    {
        if (!tryFree(address)) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
    }

    bool CRDT_Allocator::tryFree(std::uint64_t address)
    {
        // the flush frees in address order: the next block often lies in the node just written
        AllocTreeT::ConstItemIterator searched;
        const Alloc *found = findBlock(address, searched);
        // Addresses outside the found block or not handed out are refused here, before anything
        // changes.
        if (!found || !found->isAllocated(address)) {
            return false;
        }
        const Alloc before = *found;
        // The free is tried on a copy, which tells whether the block stays in use without touching
        // the tree's record.
        Alloc after = before;
        const bool in_use = after.deallocUnit(address);
        const FillMap map = before.fillMap();
        const std::uint32_t stride = before.stride();
        const std::uint32_t start = before.address();
        const auto capacity = static_cast<std::int64_t>(before.capacity());
        // the record changes last, once every tree has taken its change
        if (in_use || criticalZone()) {
            Alloc *block = modifyItem(found, blockNode(searched));
            // the free units counted lost, as the block's flags change
            std::int64_t lost = 0;
            // A full block whose stripe was erased has a free unit again. Normally it gets a new
            // stripe, so that requests can find it; in the red zone the stripe tree is left alone
            // and the block is flagged as lost instead.
            if (in_use && !map.hasStripe()) {
                if (redZone()) {
                    if (!map.lostStripe()) {
                        after.m_fill_map.setLostStripe();
                        lost = capacity;
                    }
                } else {
                    addStripe(Stripe(stride, start));
                    after.m_fill_map.setHasStripe(true);
                    if (map.lostStripe()) {
                        lost = -capacity;
                    }
                }
            }
            *block = after;
            // Lost capacity counts as allocated. With stride 64 and capacity 640, the free that
            // loses the block changes m_allocated by 640 - 64 = +576 and m_lost by +640; the one
            // that restores its stripe changes them by -704 and -640.
            m_allocated += lost - static_cast<std::int64_t>(stride);
            m_lost += lost;
            return true;
        }
        // the block empties: its neighbours as they are now ({} when absent)
        AllocTreeT::Window window;
        m_allocs.lower_equal_window(address, window);
        const bool has_pred = !window[0].isNull();
        const bool has_succ = !window[2].isNull();
        const Alloc pred = has_pred ? *window[0] : Alloc();
        const Alloc succ = has_succ ? *window[2] : Alloc();
        const std::uint64_t end = before.endAddr();
        std::optional<Blank> gap_before;
        std::optional<Blank> gap_after;
        // A blank is taken to fill the whole gap between two blocks, so the neighbours give its
        // exact key and no search is needed. Without a predecessor the gap starts at 0, and
        // without a successor it ends at m_size.
        if (has_pred) {
            if (start != pred.endAddr()) {
                gap_before = Blank(start - pred.endAddr(), pred.endAddr());
            }
        } else if (start != 0) {
            gap_before = Blank(start, 0);
        }
        if (has_succ) {
            if (succ.address() != end) {
                gap_after = Blank(succ.address() - end, end);
            }
        } else if (m_size > end) {
            gap_after = Blank(m_size - end, end);
        }
        if (map.hasStripe()) {
            eraseStripe(Stripe(stride, start));
        }
        const OnFailure restore_stripe([&] {
            if (map.hasStripe()) {
                addStripe(Stripe(stride, start));
            }
        });
        if (gap_before) {
            eraseBlank(*gap_before);
        }
        const OnFailure restore_before([&] {
            if (gap_before) {
                insertBlank(*gap_before);
            }
        });
        if (gap_after) {
            eraseBlank(*gap_after);
        }
        const OnFailure restore_after([&] {
            if (gap_after) {
                insertBlank(*gap_after);
            }
        });
        // L0 may point at this block or at others in its node, whose places the erase can change.
        m_l0.clear();
        // the node goes with its last block; the places kept in any other stay true
        if (AllocTreeT::nodeOf(window[1].m_node).size() == 1) {
            forgetNodes();
        }
        m_allocs.erase(window[1]);
        const OnFailure restore_block([&] { m_allocs.emplace(before); });
        // With a predecessor ending at 100, the block at 200 to 300 and a successor at 350, the
        // blanks of 100 at 100 and 50 at 300 become one of 250 at 100. This keeps two blanks from
        // lying side by side.
        const std::uint64_t first = gap_before ? gap_before->address() : start;
        const std::uint64_t last = gap_after ? gap_after->end() : end;
        insertBlank(Blank(last - first, first));
        // read again on its next use
        m_high_water_stale = true;
        m_allocated -= stride;
        if (map.lostStripe()) {
            // the free units counted as lost leave with the block
            m_allocated -= capacity;
            m_lost -= capacity;
        }
        return true;
    }

    std::uint32_t CRDT_Allocator::getAllocSize(std::uint64_t address) const
    {
        const auto block = m_allocs.lower_equal_bound(address);
        // Null means that the address lies below the first block. For others the block found
        // decides, even if it ends before the address.
        if (block.isNull()) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return block->getAllocSize(address);
    }

    bool CRDT_Allocator::isAllocated(std::uint64_t address, std::uint64_t *size_of_result) const
    {
        const auto block = m_allocs.lower_equal_bound(address);
        return !block.isNull() && block->isAllocated(address, size_of_result);
    }

    std::pair<std::uint32_t, std::uint32_t> CRDT_Allocator::findAllocation(std::uint64_t address) const
    {
        // Addresses beyond 32 bits are turned into an empty result first, and so end in the same
        // exception as an address below the first block.
        const auto block = address > 0xFFFFFFFF ? AllocTreeT::ConstItemIterator() : m_allocs.lower_equal_bound(address);
        if (block.isNull()) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return block->findAllocation(address);
    }

    bool CRDT_Allocator::tryReclaimSpaceFromStripes(std::uint32_t size)
    {
        if (m_bound && !greenZone()) {
            return false;
        }
        for (auto it = m_stripes.rbegin_unsorted(); !it.is_end(); ++it) {
            const Stripe stripe = *it;
            // The walk comes from the end with the greater strides and gives up at the first one
            // that is too small. For a size of 4096, stride 75 goes on with 4125 and stride 74
            // stops with 4070.
            if (std::uint64_t(stripe.stride()) * 55 < size) {
                return false;
            }
            AllocTreeT::Window window;
            if (!m_allocs.lower_equal_window(std::uint64_t(stripe.address()), window)) {
                THROWF(BadAddressException) << "Invalid address: " << stripe.address();
            }
            if (!window[1]->canReclaimSpace(size)) {
                continue;
            }
            // The successor's address is read before the tree is modified. It marks where the
            // blank after this block ends.
            const std::uint64_t next = window[2].isNull() ? m_size : window[2]->address();
            m_l0.clear();
            Alloc *block = m_allocs.modify(window);
            // The old end is kept because reclaimSpace() can shorten the block, and the gap's key
            // in the blank trees starts at that old end.
            const std::uint64_t end = block->endAddr();
            Blank reclaimed = block->reclaimSpace(size);
            if (reclaimed.size() == 0) {
                continue;
            }
            const bool full = block->fillMap().full();
            // If the units left are all in use, the block can serve no more requests, so its flag
            // is cleared here and its stripe erased below.
            if (full) {
                block->m_fill_map.setHasStripe(false);
            }
            // The shortened block may have been the topmost one, so the mark is computed again at
            // once.
            refreshHighWaterMark();
            // The reclaimed tail borders the gap, so both are merged: 400 bytes at 600 and a gap
            // of 200 at 1000 become one blank of 600 at 600.
            if (next > end) {
                const Blank gap(next - end, end);
                eraseBlank(gap);
                reclaimed = Blank(std::uint64_t(reclaimed.size()) + gap.size(), reclaimed.address());
            }
            insertBlank(reclaimed);
            if (full) {
                eraseStripe(stripe);
            }
            return true;
        }
        return false;
    }

}
