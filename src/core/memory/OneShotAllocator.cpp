/*
 * Hands out one fixed block and tracks it with a single flag: tryAlloc sets it, free clears it,
 * and the queries find the block only while it is set.
 */
#include "OneShotAllocator.hpp"

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    OneShotAllocator::OneShotAllocator(Address address, std::uint64_t size) : m_address(address), m_size(size) {}

    std::optional<Address> OneShotAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                                      std::uint8_t)
    {
        // The slot, alignment, realm and locality arguments play no part, since the address was
        // fixed at construction. After a free the same block can be handed out again.
        if (size != m_size || m_allocated) {
            return std::nullopt;
        }
        m_allocated = true;
        return m_address;
    }

    void OneShotAllocator::free(Address address)
    {
        if (!holds(address)) {
            THROWF(BadAddressException) << "OneShotAllocator invalid address: " << address;
        }
        m_allocated = false;
    }

    std::uint64_t OneShotAllocator::getAllocSize(Address address) const
    {
        if (!holds(address)) {
            THROWF(BadAddressException) << "OneShotAllocator invalid address: " << address;
        }
        return m_size;
    }

    bool OneShotAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        if (!holds(address)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_size;
        }
        return true;
    }

    std::pair<Address, std::uint64_t> OneShotAllocator::findAllocation(Address address) const
    {
        // Unlike holds, this accepts an address inside the block: for 46 bytes at 4096, 4141 gives
        // {4096, 46} and 4142 throws.
        if (!m_allocated || address < m_address || address >= m_address + m_size) {
            THROWF(BadAddressException) << "Invalid address: " << address;
        }
        return {m_address, m_size};
    }

    void OneShotAllocator::commit() const {}

    void OneShotAllocator::detach() const {}

}
