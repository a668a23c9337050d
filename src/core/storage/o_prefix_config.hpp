// o_prefix_config: the header of a prefix file, its first 4096 bytes (210 used, the rest zero),
// little-endian: u16 0, u64 magic 0x2F6A2F6A2F6A2F6A, u32 format version 1, u32 block size e,
// u32 page size P, u64 offset of the DRAM stream, u32 DRAM page size (e - 32), u64 offsets of
// the DRAM change log, the data-page change log and the meta stream, u32 page-IO step g (blocks),
// then the extension space's u64 DRAM stream offset, u32 DRAM page size and u64 change log
// offset (all three 0 without one), 128 reserved bytes.
// A plain value, read and written as bytes.
#pragma once

#include <cstdint>

namespace hvk
{

#pragma pack(push, 1)
    class o_prefix_config
    {
    public:
        static constexpr std::uint64_t c_magic = 0x2F6A2F6A2F6A2F6A;
        static constexpr std::uint32_t c_version = 1;
        static constexpr std::uint64_t c_header_size = 4096;

        o_prefix_config() = default;
        // The fields at 0, 2, 10, 14, 18, 30 and 58; the others zero.
        o_prefix_config(std::uint32_t block_size, std::uint32_t page_size, std::uint32_t dram_page_size,
                        std::uint32_t page_io_step)
            : m_magic(c_magic), m_version(c_version), m_block_size(block_size), m_page_size(page_size),
              m_dram_page_size(dram_page_size), m_page_io_step(page_io_step)
        {
        }

        bool hasExtSpace() const { return m_ext_dram_io_offset != 0; }

        std::uint16_t m_zero = 0;
        std::uint64_t m_magic = 0;
        std::uint32_t m_version = 0;
        std::uint32_t m_block_size = 0;
        std::uint32_t m_page_size = 0;
        std::uint64_t m_dram_io_offset = 0;
        std::uint32_t m_dram_page_size = 0;
        std::uint64_t m_dram_changelog_offset = 0;
        std::uint64_t m_dp_changelog_offset = 0;
        std::uint64_t m_meta_io_offset = 0;
        std::uint32_t m_page_io_step = 0;
        std::uint64_t m_ext_dram_io_offset = 0;
        std::uint32_t m_ext_dram_page_size = 0;
        std::uint64_t m_ext_dram_changelog_offset = 0;
        std::uint8_t m_reserved[128] = {};
    };
#pragma pack(pop)
    static_assert(sizeof(o_prefix_config) == 210);

}
