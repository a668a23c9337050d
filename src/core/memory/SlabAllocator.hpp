// SlabAllocator: one slab, a run of S bytes of a prefix from address A that carries all its
// own bookkeeping:
//   [A, A + capacity)        the data area, handed out by a sub-page allocator in slab-relative
//                            addresses (prefix address = A + relative address);
//   admin pages              below the slab's last page, handed out downwards by a bit space:
//                            the nodes and heads of the four allocation trees and the blocks of
//                            the unique-id vector;
//   [H - 2048, H), H         the bit space's bitset and the 36-byte header (o_slab_header) at
//                            H = A + S - 36, both in the last page.
// The data and the admin pages grow towards each other; each side's dynamic bound is computed
// from the other's extent, so they never overlap: the data's zones from the lowest admin page
// in use (green 20 pages, red 10 pages below it, critical 2), the admin pages from the data's
// high-water mark. Every page of the slab has a 16-bit counter from which unique addresses
// draw their 14-bit instance ids, 1 to 16383 each once.
// Held by shared pointer; not thread-safe (the meta allocator's callers serialise every call).
// Invariant: no admin page in use lies below A + the data's high-water mark.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <core/collections/vector/LimitedVector.hpp>
#include <core/crdt/CRDT_Allocator.hpp>
#include <core/memory/Allocator.hpp>
#include <core/memory/BitSpace.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

#pragma pack(push, 1)
    // The slab header: u32 version (1), u32 capacity, then the slab-relative addresses of the
    // allocation, free-range, aligned free-range and stripe tree heads and of the unique-id
    // vector's root, then two reserved u32 zeros.
    class o_slab_header : public o_fixed<o_slab_header>
    {
    public:
        o_slab_header(std::uint32_t capacity, std::uint32_t allocs, std::uint32_t blanks, std::uint32_t aligned_blanks,
                      std::uint32_t stripes, std::uint32_t unique_ids)
            : m_capacity(capacity), m_allocs(allocs), m_blanks(blanks), m_aligned_blanks(aligned_blanks),
              m_stripes(stripes), m_unique_ids(unique_ids)
        {
        }

        std::uint32_t m_version = 1;
        std::uint32_t m_capacity;
        std::uint32_t m_allocs;
        std::uint32_t m_blanks;
        std::uint32_t m_aligned_blanks;
        std::uint32_t m_stripes;
        std::uint32_t m_unique_ids;
        std::uint32_t m_reserved[2] = {0, 0};
    };
#pragma pack(pop)

    static_assert(sizeof(o_slab_header) == 36);

    class SlabAllocator : public Allocator
    {
    public:
        using BitSpaceT = BitSpace<16384>;
        static constexpr std::uint16_t c_instance_id_limit = 0x3FFF;

        // Formats a new slab and returns its capacity. InternalException "Slab size too small: "
        // + S, or "Slab size not multiple of page size: " + S + " % " + P, before any write.
        static std::uint32_t formatSlab(const std::shared_ptr<Prefix> &prefix, Address address,
                                        std::uint32_t slab_size, std::uint64_t page_size);
        static Address headerAddr(Address address, std::uint32_t slab_size) { return address + slab_size - 36; }
        // The admin pages a slab needs beyond its last page: 15 pages of 4096 bytes.
        static std::uint64_t calculateAdminSpaceSize(std::uint64_t page_size);
        // What a new slab keeps out of its data area: 35 pages of 4096 bytes.
        static std::uint64_t formatAdminSize(std::uint64_t page_size);
        // The largest allocation a fresh slab serves: its capacity less a page but a byte (an
        // allocation above a page is page aligned): 66961409 for 64 MiB slabs of 4096-byte pages.
        static std::uint64_t getMaxAllocSize(std::uint32_t slab_size, std::uint64_t page_size);
        static constexpr std::uint64_t getFirstAddress() { return CRDT_Allocator::getFirstAddress(); }

        // Opens the slab formatted at the address. InternalException "Page size is not a power
        // of 2: " + P.
        SlabAllocator(std::shared_ptr<Prefix> prefix, Address address, std::uint32_t slab_size,
                      std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity = std::nullopt,
                      std::optional<std::uint64_t> lost_capacity = std::nullopt);
        SlabAllocator(const SlabAllocator &) = delete;
        SlabAllocator &operator=(const SlabAllocator &) = delete;

        // The forms with a realm ignore it.
        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        // Allocations above a page are page aligned whatever is asked.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(Address address) override;
        // free, or false and nothing changed when the address starts no allocation in use.
        bool tryFree(Address address) { return m_crdt.tryFree(relative(address)); }
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        // BadAddressException "Invalid address: " + address outside the slab.
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        // Both drop every handle's mapping; detach also forgets the cached vector blocks and
        // marks the data's high-water mark and the admin span stale (a cancelled section rolls
        // the pages back under them), to be read again on their next use.
        void commit() const override;
        void detach() const override;
        bool inRange(Address address) const override;
        std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const override;

        std::uint32_t getSlabSize() const { return m_slab_size; }
        std::uint32_t size() const { return m_slab_size; }
        Address getAddress() const { return m_address; }
        const std::shared_ptr<Prefix> &getPrefix() const { return m_prefix; }
        // No block in the allocation tree.
        bool empty() const { return m_allocs.empty(); }
        // Bytes from the lowest admin page in use to the slab's end, and 20 pages more with the margin.
        std::uint64_t getAdminSpaceSize(bool with_margin) const;
        std::uint64_t getMaxAllocSize() const { return getMaxAllocSize(m_slab_size, m_page_size); }
        // The remaining capacity at open, less what was allocated and the admin pages grown
        // since. InternalException "SlabAllocator::getRemainingCapacity() called on a slab
        // without initial capacity" when opened without one.
        std::uint64_t getRemainingCapacity() const;
        // InternalException "SlabAllocator::getLostCapacity() called on a slab without initial
        // lost capacity" when opened without one.
        std::uint64_t getLostCapacity() const;

        // Draws the next instance id of the address's page: false, nothing changed, once the
        // page has issued all 16383.
        bool tryMakeAddressUnique(Address address, std::uint16_t &instance_id);
        // The unique address, or the value 0 when the page's ids are used up.
        UniqueAddress tryMakeAddressUnique(Address address);
        // Raises the counter of the address's page to the instance id when it is below: no id up
        // to it is drawn again (one a cancelled section drew, whose pages rolled the counter back).
        void keepInstanceId(Address address, std::uint16_t instance_id);
        // Whether any page of the slab has drawn an instance id: its counters must then outlive
        // the slab's allocations, or an id would be drawn again.
        bool hasIssuedIds() const;

        // For inspection: the sub-page allocator, its trees, and the start of the lowest admin
        // page in use.
        const CRDT_Allocator &getCRDT() const { return m_crdt; }
        const CRDT_Allocator::AllocTreeT &allocTree() const { return m_allocs; }
        const CRDT_Allocator::BlankTreeT &blankTree() const { return m_blanks; }
        const CRDT_Allocator::AlignedBlankTreeT &alignedBlankTree() const { return m_aligned_blanks; }
        const CRDT_Allocator::StripeTreeT &stripeTree() const { return m_stripes; }
        Address getAdminStart() const;
        std::uint32_t getCapacity() const { return m_capacity; }

    private:
        std::uint32_t relative(Address address) const { return static_cast<std::uint32_t>(address - m_address); }
        CRDT_Allocator::Bounds dataBounds() const;
        // f(counter, set) over the unique-id counter of the address's page.
        template <typename F> auto withPageCounter(Address address, F &&f);

        const std::shared_ptr<Prefix> m_prefix;
        const Address m_address;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_slab_size;
        mutable Memspace m_memspace;
        v_object<o_slab_header> m_header;
        std::uint32_t m_capacity;
        mutable BitSpaceT m_bit_space;
        CRDT_Allocator::AllocTreeT m_allocs;
        CRDT_Allocator::BlankTreeT m_blanks;
        CRDT_Allocator::AlignedBlankTreeT m_aligned_blanks;
        CRDT_Allocator::StripeTreeT m_stripes;
        mutable LimitedVector<std::uint16_t> m_unique_ids;
        mutable CRDT_Allocator m_crdt;
        const std::optional<std::uint64_t> m_remaining_capacity;
        const std::optional<std::uint64_t> m_lost_capacity;
        std::uint64_t m_admin_size_at_open = 0;
    };

}
