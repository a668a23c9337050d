// v_bdata_block<T>: the handle on one block of a block vector (o_block_data<T>): a data block
// of items T, or, with T = u64, a pointer block. Blocks of every class share this handle; the
// class only fixes how many bytes the block has. Opening maps nothing; the first access maps
// the whole allocation (its size asked of the allocator once) and checks that it holds the
// bytes the vector's geometry gives the block, so a stored address that names a shorter
// allocation raises BadAddressException "Invalid address access" instead of reading past it.
// Thread-safety: as vtypeless; a pointer-block handle is shared by the threads that walk one
// vector under its block lock, a data-block handle belongs to one vector or iterator.
#pragma once

#include <cstdint>
#include <optional>

#include <core/collections/vector/o_block_data.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T> class v_bdata_block : public v_object<o_block_data<T>>
    {
        using base_type = v_object<o_block_data<T>>;
        static_assert(base_type::c_fixed_size == 0, "a block is mapped over its whole allocation");

    public:
        using base_type::base_type;
        v_bdata_block() = default;

        // The block's bytes for reading; bytes: the block's size by the geometry.
        const std::uint8_t *readBytes(std::uint64_t bytes) const
        {
            if (!this->isAttached()) {
                this->assureInitialized();
                // a new block is mapped by its creation with exactly its size
                const std::optional<std::uint32_t> size = this->getCachedSize();
                if (size && *size < bytes) {
                    this->detach();
                    safe_buf_t::m_bad_address();
                }
            }
            return this->getData()->bytes();
        }

        // The block's bytes for writing (mapped as readBytes first).
        std::uint8_t *writeBytes(std::uint64_t bytes)
        {
            readBytes(bytes);
            return this->modify()->bytes();
        }
    };

}
