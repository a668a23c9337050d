// o_bvector: the stored head of a block vector, 34 bytes, little-endian:
//   0  u16 version (0)          2  8-byte object header (u16 0, then two packed counters: zeros)
//   10 u16 instance field (bits 0..13: the instance id of a unique head, set by its owner)
//   12 u64 root block address (0: no block)     20 u64 item count
//   28 u32 page size at creation                32 u16 BVectorOptions
// With full_pages the head's allocation is a whole page and its stored size is the page size
// read at offset 28; bytes from 34 on are not used. Handles map the whole allocation (its
// size asked of the allocator), the same range their creation mapped, so the head's bytes
// are seen through one page-layer lock.
// An overlay of alignment 1; fields are copied by bytes. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/serialization/base.hpp>
#include <core/serialization/unaligned.hpp>
#include <core/utils/FlagSet.hpp>

namespace hvk
{

    enum class BVectorOptions : std::uint16_t
    {
        // The head takes a whole page and every data block is full, whatever the count.
        full_pages = 0x0001,
    };

    using BVectorFlags = FlagSet<BVectorOptions>;

#pragma pack(push, 1)
    class o_bvector : public detail::OverlayPlacement<o_bvector>
    {
    public:
        static constexpr std::uint32_t c_size = 34;

        o_bvector(std::uint64_t page_size, BVectorFlags options)
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            storeUnaligned(m_bytes, c_page_size, static_cast<std::uint32_t>(page_size));
            storeUnaligned(m_bytes, c_options, options.value());
        }

        // The allocation the head needs: the page with full_pages, else 34 bytes.
        static std::uint64_t measure(std::uint64_t page_size, BVectorFlags options)
        {
            return options[BVectorOptions::full_pages] ? page_size : c_size;
        }

        // The stored size of the head at the buffer's begin: the 34 bytes must fit, and with
        // full_pages the page size from offset 28 too; else the buffer's handler runs.
        template <typename Buf> static std::uint64_t safeSizeOf(Buf buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            Foundation::require(b, c_size);
            const std::uint8_t *at = Foundation::startOf(b);
            if (!BVectorFlags::fromValue(loadUnaligned<std::uint16_t>(at, c_options))[BVectorOptions::full_pages]) {
                return c_size;
            }
            const std::uint32_t size = loadUnaligned<std::uint32_t>(at, c_page_size);
            Foundation::require(b, size);
            return size;
        }

        std::uint64_t sizeOf() const { return safeSizeOf(m_bytes); }

        std::uint16_t getInstanceField() const { return loadUnaligned<std::uint16_t>(m_bytes, c_instance); }
        void setInstanceField(std::uint16_t value) { storeUnaligned(m_bytes, c_instance, value); }
        std::uint64_t getRoot() const { return loadUnaligned<std::uint64_t>(m_bytes, c_root); }
        void setRoot(std::uint64_t address) { storeUnaligned(m_bytes, c_root, address); }
        std::uint64_t getSize() const { return loadUnaligned<std::uint64_t>(m_bytes, c_count); }
        void setSize(std::uint64_t size) { storeUnaligned(m_bytes, c_count, size); }
        std::uint32_t getPageSize() const { return loadUnaligned<std::uint32_t>(m_bytes, c_page_size); }
        BVectorFlags getOptions() const
        {
            return BVectorFlags::fromValue(loadUnaligned<std::uint16_t>(m_bytes, c_options));
        }

    private:
        static constexpr unsigned c_instance = 10;
        static constexpr unsigned c_root = 12;
        static constexpr unsigned c_count = 20;
        static constexpr unsigned c_page_size = 28;
        static constexpr unsigned c_options = 32;

        std::uint8_t m_bytes[c_size];
    };
#pragma pack(pop)

    static_assert(sizeof(o_bvector) == o_bvector::c_size);

}
