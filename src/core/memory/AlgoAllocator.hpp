// AlgoAllocator: hands out fixed-size blocks at addresses computed from a dense index: block
// i lies at f(i), and g maps an address back to its index. Its only state is the next index
// to hand out; blocks below it count as allocated, so the state is rebuilt from the highest
// address in use. Freeing any block but the last leaves a hole that is never handed out again.
// The meta allocator keeps the meta pages of a prefix in one, blocks of one page.
// Not thread-safe: the owner serialises every call.
// Invariant: indexes 0 .. next index - 1 are allocated, every other index is free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <core/memory/Allocator.hpp>

namespace hvk
{

    class AlgoAllocator : public Allocator
    {
    public:
        using AddressFunction = std::function<Address(std::uint32_t index)>;
        // May raise its own error for an address it does not accept.
        using ReverseFunction = std::function<std::uint32_t(Address address)>;

        AlgoAllocator(AddressFunction address_func, ReverseFunction reverse_func, std::uint64_t block_size);

        // f(next index), whatever is asked; never empty.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                        std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        // An address inside a block is ignored; the last block shrinks the allocator by one.
        // BadAddressException "AlgoAllocator: invalid address " + address beyond the last block.
        void free(Address address) override;
        // The bytes from the address to its block's end; the same error beyond the last block.
        std::uint64_t getAllocSize(Address address) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const override;
        // (block start, block size); BadAddressException "Invalid address: " + address for an
        // address g refuses or beyond the last block.
        std::pair<Address, std::uint64_t> findAllocation(Address address) const override;
        void commit() const override;
        void detach() const override;

        void reset();
        Address getRootAddress() const;
        // The block holding the address becomes the last allocated one (u32 arithmetic).
        void setMaxAddress(Address address);
        std::uint32_t getNextIndex() const { return m_next_index; }
        void setNextIndex(std::uint32_t next_index) { m_next_index = next_index; }

    private:
        Address blockStart(Address address) const;
        // BadAddressException "AlgoAllocator: invalid address " + address unless allocated.
        std::uint32_t allocatedIndex(Address address) const;

        const AddressFunction m_address_func;
        const ReverseFunction m_reverse_func;
        const std::uint64_t m_block_size;
        std::uint32_t m_next_index = 0;
    };

}
