// LimitedVector<T>: a persistent vector of small fixed-size values in blocks of one page each,
// listed by one root page: root entry 0 counts the blocks made so far, entry i + 1 is the
// address of block i (0 while it does not exist); a block holds P / sizeof(T) values, created
// zeroed. It holds at most P / 8 - 1 blocks, and carries a value limit that its owner compares
// values with (a slab's instance counters stop at 0x3FFF). Blocks are made on first use or by
// reserve and never freed or moved; handles on blocks are cached by index.
// Not thread-safe: the owner (the slab allocator) serialises every call.
// Invariant: block i is recorded only in root entry i + 1; the count never shrinks.
#pragma once

#include <cstdint>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/unbound_array.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T> class LimitedVector
    {
    public:
        using block_type = v_object<o_unbound_array<T>>;
        using root_type = v_object<o_unbound_array<std::uint64_t>>;

        // A new vector: its root, all zeros, allocated in the memspace.
        LimitedVector(Memspace &memspace, std::uint64_t page_size, T value_limit)
            : m_memspace(memspace), m_page_size(page_size), m_value_limit(value_limit),
              m_root(memspace, getMaxBlockCount(), std::uint64_t(0))
        {
        }

        // The vector whose root is at the address; nothing is read until first use.
        LimitedVector(Memspace &memspace, std::uint64_t page_size, T value_limit, Address root)
            : m_memspace(memspace), m_page_size(page_size), m_value_limit(value_limit), m_root(mptr(memspace, root))
        {
        }

        // Values per block. InternalException "LimitedVector: page size must be a multiple of
        // value size: " + P + " % " + sizeof(T) otherwise.
        std::uint64_t getBlockSize() const
        {
            if (m_page_size % sizeof(T) != 0) {
                THROWF(InternalException) << "LimitedVector: page size must be a multiple of value size: "
                                          << m_page_size << " % " << sizeof(T);
            }
            return m_page_size / sizeof(T);
        }

        // Root entries. InternalException "LimitedVector: page size must be a multiple of
        // address size: " + P + " % 8" otherwise.
        std::uint64_t getMaxBlockCount() const
        {
            if (m_page_size % 8 != 0) {
                THROWF(InternalException) << "LimitedVector: page size must be a multiple of address size: "
                                          << m_page_size << " % " << 8;
            }
            return m_page_size / 8;
        }

        // The cached handle on block i, made when absent. InternalException "LimitedVector:
        // block index out of range: " + i for an index the root has no room for.
        block_type &getBlock(std::uint32_t index)
        {
            checkIndex(index);
            if (index < m_blocks.size() && !m_blocks[index].isNull()) {
                return m_blocks[index];
            }
            if (m_blocks.size() <= index) {
                m_blocks.resize(index + 1);
            }
            const std::uint64_t address = m_root->get(index + 1);
            m_blocks[index] = address != 0 ? block_type(mptr(m_memspace, Address(address))) : createBlock(index);
            return m_blocks[index];
        }

        // Makes every missing block from block 0 to the one holding value count; the cache is
        // left as it is.
        void reserve(std::uint64_t count)
        {
            const std::uint64_t last = count / getBlockSize();
            checkIndex(last);
            for (std::uint64_t index = 0; index <= last; ++index) {
                if (m_root->get(index + 1) == 0) {
                    createBlock(index);
                }
            }
        }

        // Whether block i was made; nothing is made.
        bool hasBlock(std::uint64_t index) const
        {
            return index < getMaxBlockCount() - 1 && m_root->get(index + 1) != 0;
        }

        Address getAddress() const { return m_root.getAddress(); }
        T getValueLimit() const { return m_value_limit; }
        // The count of blocks made, as the root records it.
        std::uint64_t getBlockCount() const { return m_root->get(0); }

        // Drop every mapping; detach also forgets the cached block handles.
        void commit() const
        {
            m_root.commit();
            for (const block_type &block : m_blocks) {
                block.commit();
            }
        }
        void detach()
        {
            m_root.detach();
            m_blocks.clear();
        }

    private:
        void checkIndex(std::uint64_t index) const
        {
            if (index >= getMaxBlockCount() - 1) {
                THROWF(InternalException) << "LimitedVector: block index out of range: " << index;
            }
        }

        block_type createBlock(std::uint64_t index)
        {
            block_type block(m_memspace, getBlockSize(), T(0));
            auto *root = m_root.modify();
            root->set(index + 1, block.getAddress());
            root->set(0, root->get(0) + 1);
            return block;
        }

        Memspace &m_memspace;
        const std::uint64_t m_page_size;
        const T m_value_limit;
        root_type m_root;
        std::vector<block_type> m_blocks;
    };

}
