/*
 * Turns a single counter into an allocator with the help of two functions given at construction.
 * An allocation passes the counter's value to the first and raises it; the lookups round an
 * address down to its block, take it through the second and compare the index with the counter.
 * The counter is plain memory that commit and detach leave alone, so the owner restores it through
 * setMaxAddress or setNextIndex.
 */
#include "AlgoAllocator.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    AlgoAllocator::AlgoAllocator(AddressFunction address_func, ReverseFunction reverse_func,
                                 std::uint64_t block_size)
        : m_address_func(std::move(address_func)), m_reverse_func(std::move(reverse_func)), m_block_size(block_size)
    {
    }

    std::optional<Address> AlgoAllocator::tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t, std::uint8_t)
    {
        // The counter rises before the function runs, so an error thrown by it still uses up the
        // index.
        return m_address_func(m_next_index++);
    }

    void AlgoAllocator::free(Address address)
    {
        if (address % m_block_size != 0) {
            return;
        }
        const std::uint32_t index = allocatedIndex(address);
        // With the counter at 5, freeing index 4 lowers it to 4; freeing index 2 changes nothing,
        // and 2 still counts as allocated.
        if (index == m_next_index - 1) {
            m_next_index = index;
        }
    }

    std::uint64_t AlgoAllocator::getAllocSize(Address address) const
    {
        // Called for its check alone; the index is dropped.
        allocatedIndex(blockStart(address));
        return m_block_size - address % m_block_size;
    }

    bool AlgoAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        // An error from the reverse function reaches the caller here, whereas findAllocation turns
        // it into its own.
        if (m_reverse_func(blockStart(address)) >= m_next_index) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_block_size - address % m_block_size;
        }
        return true;
    }

    std::pair<Address, std::uint64_t> AlgoAllocator::findAllocation(Address address) const
    {
        const Address start = blockStart(address);
        bool valid = false;
        try {
            valid = m_reverse_func(start) < m_next_index;
        } catch (const AbstractException &) {
        }
        if (!valid) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return {start, m_block_size};
    }

    void AlgoAllocator::commit() const {}

    void AlgoAllocator::detach() const {}

    void AlgoAllocator::reset() { m_next_index = 0; }

    Address AlgoAllocator::getRootAddress() const { return m_address_func(0); }

    void AlgoAllocator::setMaxAddress(Address address) { m_next_index = m_reverse_func(blockStart(address)) + 1; }

    // Blocks are counted from address 0, not from the root address: with 4096-byte blocks, 10000
    // gives 8192.
    Address AlgoAllocator::blockStart(Address address) const { return address / m_block_size * m_block_size; }

    std::uint32_t AlgoAllocator::allocatedIndex(Address address) const
    {
        const std::uint32_t index = m_reverse_func(address);
        if (index >= m_next_index) {
            THROWF(BadAddressException) << "AlgoAllocator: invalid address " << address;
        }
        return index;
    }

}
