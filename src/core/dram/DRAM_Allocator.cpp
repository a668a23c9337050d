/*
 * Hands out whole pages by number, an address being the page number times the page size. The state
 * is a boundary, where the unused end begins, and a set of freed pages below it. Allocation
 * empties the set before it raises the boundary, and freeing the top page lowers it again. Loading
 * existing pages derives both from their addresses.
 */
#include <core/dram/DRAM_Allocator.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    DRAM_Allocator::DRAM_Allocator(std::uint64_t page_size) : m_page_size(page_size)
    {
        m_free_pages.max_load_factor(1.0);
    }

    DRAM_Allocator::DRAM_Allocator(const std::unordered_set<std::uint64_t> &page_addresses, std::uint64_t page_size)
        : DRAM_Allocator(page_size)
    {
        update(page_addresses);
    }

    std::optional<Address> DRAM_Allocator::tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t, std::uint8_t)
    {
        if (!m_free_pages.empty()) {
            const std::uint64_t page_num = *m_free_pages.begin();
            m_free_pages.erase(m_free_pages.begin());
            return page_num * m_page_size;
        }
        // The old number is used, then advanced: with 4096-byte pages a fresh allocator returns
        // 4096, then 8192.
        return m_next_page_num++ * m_page_size;
    }

    void DRAM_Allocator::free(Address address)
    {
        const std::uint64_t page_num = address / m_page_size;
        if (page_num >= m_next_page_num) {
            THROWF(InternalException) << "DRAM_Allocator: invalid free address (" << address << ")";
        }
        if (address % m_page_size != 0) {
            return;
        }
        if (m_free_pages.count(page_num) != 0) {
            THROWF(InternalException) << "DRAM_Allocator: double free (" << address << ")";
        }
        if (page_num != m_next_page_num - 1) {
            m_free_pages.insert(page_num);
            return;
        }
        m_next_page_num = page_num;
        // Freed pages that are now on top join the unused end, so the set keeps no number at or
        // past the boundary. With boundary 5 and page 3 free, freeing page 4 lowers it to 4, then
        // to 3. The stop at 1 keeps page 0 reserved.
        while (m_next_page_num > 1 && m_free_pages.erase(m_next_page_num - 1) != 0) {
            --m_next_page_num;
        }
    }

    std::uint64_t DRAM_Allocator::getAllocSize(Address address) const { return m_page_size - address % m_page_size; }

    bool DRAM_Allocator::isLive(std::uint64_t page_num) const
    {
        return page_num >= 1 && page_num < m_next_page_num && m_free_pages.count(page_num) == 0;
    }

    // True only for the start of a live page, whereas findAllocation also accepts an address
    // inside one.
    bool DRAM_Allocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        if (address % m_page_size != 0 || !isLive(address / m_page_size)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_page_size;
        }
        return true;
    }

    std::pair<Address, std::uint64_t> DRAM_Allocator::findAllocation(Address address) const
    {
        const std::uint64_t page_num = address / m_page_size;
        if (!isLive(page_num)) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return {page_num * m_page_size, m_page_size};
    }

    void DRAM_Allocator::update(const std::unordered_set<std::uint64_t> &page_addresses)
    {
        if (page_addresses.empty()) {
            return;
        }
        if (!m_free_pages.empty()) {
            THROWF(InternalException) << "DRAM_Allocator: update called on non-empty allocator";
        }
        std::uint64_t next = 1;
        for (std::uint64_t address : page_addresses) {
            if (address % m_page_size != 0) {
                THROWF(InternalException) << "DRAM_Allocator: invalid alloc address (" << address << ")";
            }
            const std::uint64_t page_num = address / m_page_size;
            // The addresses come in no order, but next only rises, so each gap is scanned once. If
            // 4, 1, 2 is the order, page 4 tests 1 to 3, frees just 3 and sets next to 5; the
            // others add nothing.
            for (std::uint64_t missing = next; missing < page_num; ++missing) {
                if (page_addresses.count(missing * m_page_size) == 0) {
                    m_free_pages.insert(missing);
                }
            }
            next = std::max(next, page_num + 1);
        }
        m_next_page_num = next;
    }

}
