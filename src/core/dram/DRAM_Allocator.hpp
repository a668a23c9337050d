// DRAM_Allocator: the allocator of a DRAM space: every allocation is one page, handed out from
// the freed pages first, else from the end; page 0 is never handed out, so the first allocation
// of a fresh allocator is at the page size (firstAlloc), where users keep their root record.
// It keeps nothing persistent: update rebuilds it from the pages that exist after a load.
// Not thread-safe: callers serialise.
// Invariant: every free page number is at least 1 and below the next page number.
#pragma once

#include <cstdint>
#include <unordered_set>

#include <core/memory/Allocator.hpp>

namespace hvk
{

    class DRAM_Allocator : public Allocator
    {
    public:
        explicit DRAM_Allocator(std::uint64_t page_size);
        // As update with the addresses.
        DRAM_Allocator(const std::unordered_set<std::uint64_t> &page_addresses, std::uint64_t page_size);

        // One page, whatever is asked; never empty.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        // InternalException "DRAM_Allocator: invalid free address (" + address + ")" at or past the
        // end, "DRAM_Allocator: double free (" + address + ")"; an address inside a page: nothing.
        void free(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        // BadAddressException "Invalid address: " + address outside a live page.
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        void commit() const override {}
        void detach() const override {}

        // Rebuilds from the addresses of the pages present: pages missing below the highest
        // become free. InternalException "DRAM_Allocator: update called on non-empty allocator",
        // "DRAM_Allocator: invalid alloc address (" + address + ")".
        void update(const std::unordered_set<std::uint64_t> &page_addresses);
        Address firstAlloc() const { return m_page_size; }

        using Allocator::findAllocation;
        using Allocator::getAllocSize;
        using Allocator::isAllocated;

    private:
        bool isLive(std::uint64_t page_num) const;

        const std::uint64_t m_page_size;
        std::uint64_t m_next_page_num = 1;
        std::unordered_set<std::uint64_t> m_free_pages;
    };

}
