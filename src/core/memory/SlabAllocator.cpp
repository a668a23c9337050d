/*
 * Lays out a slab once with formatSlab and then serves it through an object that reopens the same
 * structures from the offsets in the slab header. Requests arrive with prefix addresses, are
 * turned into slab-relative ones and go to the sub-page allocator, whose four trees live on the
 * bit space's pages. Two callbacks tie the sides together: the data side asks dataBounds how far
 * it may climb, and the bit space asks for the data's high-water mark. Capacity figures are the
 * values given at open, corrected by the changes since. Instance ids come from one counter per
 * page.
 */
#include "SlabAllocator.hpp"

#include <algorithm>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/OneShotAllocator.hpp>
#include <core/memory/page_geometry.hpp>

namespace hvk
{

    namespace
    {
        // Pages of the trees' heads and of the unique-id vector, counted generously.
        std::uint64_t adminPages(std::uint64_t page_size, std::uint64_t extra)
        {
            // 2083 is one less than 2048 + 36, so the first term rounds the bitset and the slab
            // header up to whole pages. For 4096-byte pages the sum is 1 + 7 + extra.
            return (page_size + 2083) / page_size + 32767 / page_size + extra;
        }

        using Blank = CRDT_Allocator::Blank;
    }

    std::uint64_t SlabAllocator::calculateAdminSpaceSize(std::uint64_t page_size)
    {
        return page_size * adminPages(page_size, 7);
    }

    // Keeps back 20 pages more than calculateAdminSpaceSize, the same number that
    // getAdminSpaceSize adds as its margin.
    std::uint64_t SlabAllocator::formatAdminSize(std::uint64_t page_size) { return page_size * adminPages(page_size, 27); }

    std::uint64_t SlabAllocator::getMaxAllocSize(std::uint32_t slab_size, std::uint64_t page_size)
    {
        const std::uint64_t admin = formatAdminSize(page_size);
        // A page less one byte covers the worst alignment loss. A slab with no more than a page
        // beyond its admin space yields 0, which also keeps the unsigned subtraction from
        // wrapping.
        return slab_size > admin + page_size ? slab_size - admin - (page_size - 1) : 0;
    }

    std::uint32_t SlabAllocator::formatSlab(const std::shared_ptr<Prefix> &prefix, Address address,
                                            std::uint32_t slab_size, std::uint64_t page_size)
    {
        const std::uint64_t admin = formatAdminSize(page_size);
        if (admin >= slab_size) {
            THROWF(InternalException) << "Slab size too small: " << slab_size;
        }
        if (slab_size % page_size != 0) {
            THROWF(InternalException) << "Slab size not multiple of page size: " << slab_size << " % " << page_size;
        }
        const Address header = headerAddr(address, slab_size);
        const auto capacity = static_cast<std::uint32_t>(slab_size - admin);
        // The bit space must exist first: the four trees and the id vector below take their pages
        // from it.
        BitSpaceT::create(prefix, header, page_size, -1);
        BitSpaceT bits(prefix, header, page_size, -1);
        CRDT_Allocator::AllocTreeT allocs(bits, page_size);
        CRDT_Allocator::BlankTreeT blanks(bits, page_size);
        const auto page = static_cast<std::uint32_t>(page_size);
        // The pair is the offset mask within a page and the page size. The constructor passes the
        // same pair, since a tree has to be reopened with the order it was built in.
        CRDT_Allocator::AlignedBlankTreeT aligned_blanks(bits, page_size, Blank::AlignedCompT{page - 1, page});
        CRDT_Allocator::StripeTreeT stripes(bits, page_size);
        LimitedVector<std::uint16_t> unique_ids(bits, page_size, c_instance_id_limit);
        unique_ids.reserve(16384);
        // A temporary allocator enters the whole data area as a single blank at relative address
        // 0.
        CRDT_Allocator(allocs, blanks, aligned_blanks, stripes, capacity, page).insertBlank(Blank(capacity, 0));

        // The header is written last, because the tree and vector addresses are known only once
        // those objects exist. The one-shot allocator makes it land at its fixed place at the
        // slab's end.
        Memspace memspace(prefix, std::make_shared<OneShotAllocator>(header, sizeof(o_slab_header)));
        const auto rel = [address](Address at) { return static_cast<std::uint32_t>(at - address); };
        v_object<o_slab_header>(memspace, capacity, rel(allocs.getAddress()), rel(blanks.getAddress()),
                                rel(aligned_blanks.getAddress()), rel(stripes.getAddress()),
                                rel(unique_ids.getAddress()));
        return capacity;
    }

    // Members are initialised in the order the class declares them, and that order matters: the
    // header is opened first, its offsets then locate the trees and the vector, and the sub-page
    // allocator comes after the trees it refers to.
    SlabAllocator::SlabAllocator(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                                 std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity,
                                 std::optional<std::uint64_t> lost_capacity)
        : m_prefix(std::move(prefix)), m_address(address), m_page_size(page_size),
          m_page_shift(getPageShift(page_size, true)), m_slab_size(slab_size), m_memspace(m_prefix, nullptr),
          m_header(mptr(m_memspace, headerAddr(address, slab_size))), m_capacity(m_header->m_capacity),
          m_bit_space(m_prefix, headerAddr(address, slab_size), page_size, -1),
          m_allocs(mptr(m_bit_space, address + m_header->m_allocs), page_size),
          m_blanks(mptr(m_bit_space, address + m_header->m_blanks), page_size),
          m_aligned_blanks(mptr(m_bit_space, address + m_header->m_aligned_blanks), page_size,
                           Blank::AlignedCompT{static_cast<std::uint32_t>(page_size - 1),
                                               static_cast<std::uint32_t>(page_size)}),
          m_stripes(mptr(m_bit_space, address + m_header->m_stripes), page_size),
          m_unique_ids(m_bit_space, page_size, c_instance_id_limit, address + m_header->m_unique_ids),
          m_crdt(m_allocs, m_blanks, m_aligned_blanks, m_stripes, m_capacity, static_cast<std::uint32_t>(page_size)),
          m_remaining_capacity(remaining_capacity), m_lost_capacity(lost_capacity)
    {
        // Taken once everything is open, as the baseline from which getRemainingCapacity measures
        // admin growth.
        m_admin_size_at_open = getAdminSpaceSize(true);
        // Both callbacks capture this, so the object must stay where it was built.
        m_crdt.setDynamicBound([this] { return dataBounds(); });
        m_bit_space.setDynamicBounds([this] { return m_address + m_crdt.getHighWaterMark(); });
    }

    // Sets two limits 10 and 20 pages below the lowest admin page, stopping at 0 instead of
    // wrapping. With 4096-byte pages and the lowest admin page at 204800, red is 163840 and green
    // 122880. Computed afresh on each call, so the limits fall as admin pages are added.
    CRDT_Allocator::Bounds SlabAllocator::dataBounds() const
    {
        const auto lowest = static_cast<std::uint32_t>(getAdminStart() - m_address);
        const std::uint64_t ten_pages = 10 * m_page_size;
        const std::uint32_t red = lowest < ten_pages ? 0 : static_cast<std::uint32_t>(lowest - ten_pages);
        const std::uint32_t green = red < ten_pages ? 0 : static_cast<std::uint32_t>(red - ten_pages);
        return {green, red, lowest};
    }

    Address SlabAllocator::getAdminStart() const
    {
        // The span counts pages downwards from the base, so a span of 3 puts the start three pages
        // below it.
        const auto &bits = m_bit_space.getBitsetAllocator();
        return bits.getBase() - std::uint64_t(bits.getSpan()) * m_page_size;
    }

    std::uint64_t SlabAllocator::getAdminSpaceSize(bool with_margin) const
    {
        return m_address + m_slab_size - getAdminStart() + (with_margin ? 20 * m_page_size : 0);
    }

    // A slab without room gives nullopt rather than an exception; SlabManager::tryAlloc relies on
    // that to move on to another slab.
    std::optional<Address> SlabAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool aligned, std::uint8_t,
                                                   std::uint8_t)
    {
        const auto result = m_crdt.tryAlloc(size, aligned || size > m_page_size);
        if (!result) {
            return std::nullopt;
        }
        return m_address + *result;
    }

    // The address must belong to this slab: relative() subtracts the base and narrows to 32 bits
    // without the range test that findAllocation makes.
    void SlabAllocator::free(Address address) { m_crdt.free(relative(address)); }

    std::uint64_t SlabAllocator::getAllocSize(Address address) const { return m_crdt.getAllocSize(relative(address)); }

    bool SlabAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        return m_crdt.isAllocated(relative(address), size_of_result);
    }

    std::pair<Address, std::uint64_t> SlabAllocator::findAllocation(Address address) const
    {
        if (!inRange(address)) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        const auto [start, size] = m_crdt.findAllocation(relative(address));
        return {m_address + start, size};
    }

    // Covers the handles the constructor opened, as detach does; a new persistent member has to be
    // added to both.
    void SlabAllocator::commit() const
    {
        m_header.commit();
        m_bit_space.getBitsetAllocator().commit();
        m_allocs.commit();
        m_blanks.commit();
        m_aligned_blanks.commit();
        m_stripes.commit();
        m_unique_ids.commit();
        m_crdt.commit();
        m_bit_space.clearLists();
        m_memspace.clearModifiedList();
    }

    void SlabAllocator::detach() const
    {
        m_header.detach();
        m_bit_space.getBitsetAllocator().detach();
        m_allocs.detach();
        m_blanks.detach();
        m_aligned_blanks.detach();
        m_stripes.detach();
        m_unique_ids.detach();
        m_crdt.detach();
        m_bit_space.clearLists();
        m_memspace.clearModifiedList();
    }

    bool SlabAllocator::inRange(Address address) const
    {
        return address >= m_address && address < m_address + m_slab_size;
    }

    std::pair<Address, std::optional<Address>> SlabAllocator::getRange(std::uint32_t) const
    {
        return {m_address, Address(m_address + m_slab_size)};
    }

    std::uint64_t SlabAllocator::getRemainingCapacity() const
    {
        if (!m_remaining_capacity) {
            THROWF(InternalException)
                << "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity";
        }
        // Signed, because frees since the open can outweigh allocations. The margin is in both
        // admin sizes and cancels out. Opened with 100000 bytes, after one more 4096-byte admin
        // page and 10000 bytes allocated, the result is 85904.
        const std::int64_t remaining = static_cast<std::int64_t>(*m_remaining_capacity + m_admin_size_at_open) -
                                       static_cast<std::int64_t>(getAdminSpaceSize(true)) - m_crdt.getAllocatedBytes();
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, remaining));
    }

    std::uint64_t SlabAllocator::getLostCapacity() const
    {
        if (!m_lost_capacity) {
            THROWF(InternalException)
                << "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity";
        }
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(*m_lost_capacity) + m_crdt.getLostBytes());
    }

    template <typename F> auto SlabAllocator::withPageCounter(Address address, F &&f)
    {
        // Finds the page, then its block and entry: with 2000 counters to a block, page 4500 is
        // entry 500 of block 2.
        const std::uint64_t page = relative(address) >> m_page_shift;
        const std::uint64_t per_block = m_unique_ids.getBlockSize();
        auto &block = m_unique_ids.getBlock(static_cast<std::uint32_t>(page / per_block));
        const std::uint64_t entry = page % per_block;
        // The block is modified only when the setter is called, so a caller that just reads leaves
        // it unchanged.
        return f(block->get(entry), [&](std::uint16_t counter) { block.modify()->set(entry, counter); });
    }

    bool SlabAllocator::tryMakeAddressUnique(Address address, std::uint16_t &instance_id)
    {
        return withPageCounter(address, [&](std::uint16_t counter, auto &&set) {
            // The counter holds the last id drawn, with 0 for none, so a page's first id is 1.
            if (counter >= m_unique_ids.getValueLimit()) {
                return false;
            }
            instance_id = static_cast<std::uint16_t>(counter + 1);
            set(instance_id);
            return true;
        });
    }

    void SlabAllocator::keepInstanceId(Address address, std::uint16_t instance_id)
    {
        withPageCounter(address, [&](std::uint16_t counter, auto &&set) {
            // A counter at 3 given id 7 becomes 7, while one at 9 stays as it is.
            if (counter < instance_id) {
                set(instance_id);
            }
        });
    }

    bool SlabAllocator::hasIssuedIds() const
    {
        const std::uint64_t pages = m_slab_size >> m_page_shift;
        const std::uint64_t per_block = m_unique_ids.getBlockSize();
        for (std::uint64_t index = 0; index * per_block < pages; ++index) {
            // A block that does not exist holds no counter, so no id was drawn from its pages.
            if (!m_unique_ids.hasBlock(index)) {
                continue;
            }
            const auto &block = m_unique_ids.getBlock(static_cast<std::uint32_t>(index));
            // The last block may reach past the slab: with 16384 pages and 2000 counters to a
            // block, block 8 has just 384 entries to look at.
            const std::uint64_t count = std::min(per_block, pages - index * per_block);
            for (std::uint64_t entry = 0; entry < count; ++entry) {
                if (block->get(entry) != 0) {
                    return true;
                }
            }
        }
        return false;
    }

    UniqueAddress SlabAllocator::tryMakeAddressUnique(Address address)
    {
        std::uint16_t instance_id = 0;
        if (!tryMakeAddressUnique(address, instance_id)) {
            return UniqueAddress();
        }
        return UniqueAddress(address, instance_id);
    }

}
