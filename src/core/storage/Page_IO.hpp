// Page_IO: the data-page area of a prefix file: whole pages (full images and diff pages) written
// one after another into blocks and read back by page number; page n lies at base + n x P. Space
// is reserved in steps of consecutive blocks taken at the end of everything else the file holds
// (the tail function), so the area's steps interleave with the block streams' blocks. With an
// extension space its relative page index records where each step begins; StepIterator and
// Reader walk the area step by step with it.
// Not thread-safe: Diff_IO serialises the writes, the storage's lock the rest.
// Invariant: the current block's first page is (block offset - base) / P; index <= pages per block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace hvk
{

    class CFile;
    class ExtSpace;

    class Page_IO
    {
    public:
        using TailFunction = std::function<std::uint64_t()>;

        // The steps of the data area as the extension space's relative page index records them:
        // each item marks the start of one step, which lasts up to the next item's relative page.
        class StepIterator
        {
        public:
            explicit StepIterator(const ExtSpace &ext_space);
            StepIterator(StepIterator &&) noexcept;
            ~StepIterator();

            // No index at all.
            bool operator!() const { return !m_it; }
            // No current step.
            bool is_end() const { return !m_step_storage_page_num; }
            // The current step's first storage page.
            std::uint64_t operator*() const { return *m_step_storage_page_num; }
            StepIterator &operator++();
            // The current step's length in pages; none for the last.
            std::optional<std::uint64_t> tryGetStepPages() const;

        private:
            std::optional<std::uint64_t> m_step_storage_page_num;
            std::optional<std::uint64_t> m_step_rel_page_num;
            struct Items;
            std::unique_ptr<Items> m_it;
        };

        // Reads the data area's pages in order, step by step, up to an end page.
        class Reader
        {
        public:
            Reader(const Page_IO &page_io, const ExtSpace &ext_space, std::optional<std::uint64_t> end_page_num = {});

            // Up to max_bytes of consecutive pages into the buffer; their count (0 at the end) and
            // the first one's storage page number.
            std::uint64_t next(std::vector<std::uint8_t> &buffer, std::uint64_t &first_page_num, std::uint64_t max_bytes);
            // One past the last page the file holds.
            std::uint64_t endPageNum() const;
            // The first step's storage page; 0 without an index.
            static std::uint64_t getFirstPageNum(const ExtSpace &ext_space);

        private:
            const Page_IO &m_page_io;
            StepIterator m_steps;
            std::uint64_t m_end_page_num;
            std::uint64_t m_next_page_num;
        };

        // A writable area positioned in a block; without a step position the first block change
        // starts a new step.
        Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                std::uint64_t block_offset, std::uint32_t index, std::uint32_t step, TailFunction tail_function,
                std::optional<std::uint32_t> step_pos = {});
        // A read-only area.
        Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size);

        // Writes one page at the next slot, advancing first when the block is full; new_step tells
        // whether it is the first page of a step.
        std::uint64_t append(const void *page, bool *new_step = nullptr);
        // count consecutive pages, one write per step they fall in; the first page's number.
        std::uint64_t append(const void *pages, std::uint64_t count);
        // (the number the next append returns, pages left in its block), advancing first when full.
        std::pair<std::uint64_t, std::uint32_t> getNextPageNum(bool *new_step = nullptr);
        // One past the last page written, without advancing.
        std::uint64_t getEndPageNum(bool *new_step = nullptr) const;
        // InternalException "Page_IO::getCurrentStepRemainingPages: step access not initialized".
        std::uint32_t getCurrentStepRemainingPages() const;
        // InternalException "Page_IO::moveBy: step access not initialized", "Page_IO::moveBy:
        // attempt to move beyond the current step".
        void moveBy(std::uint32_t n);
        void allocateNextBlock() { advance(); }

        void read(std::uint64_t page_num, void *buffer) const;
        void read(std::uint64_t page_num, void *buffer, std::uint32_t count) const;
        void write(std::uint64_t page_num, const void *page);
        // Writes zeros over the current block's free slots where the file ends inside it, so that
        // the pages written there later overwrite bytes the file holds and leave its size as is.
        void padBlock();

        // The reserved end of the area.
        std::uint64_t tail() const;
        std::uint32_t getPageSize() const { return m_page_size; }
        std::uint32_t getBlockSize() const { return m_block_size; }
        // Blocks per step.
        std::uint32_t getStep() const { return m_step; }
        std::uint64_t getPageNum(std::uint64_t offset) const { return (offset - m_base) / m_page_size; }
        CFile &getFile() const { return m_file; }
        std::uint64_t getBase() const { return m_base; }

    private:
        bool isFull() const { return m_index == m_pages_per_block; }
        bool atStepStart() const { return m_step_pos && *m_step_pos == 0 && m_index == 0; }
        void advance();

        const std::uint64_t m_base;
        const std::uint32_t m_page_size;
        const std::uint32_t m_block_size;
        const std::uint32_t m_pages_per_block;
        const std::uint32_t m_step;
        CFile &m_file;
        std::uint64_t m_block_offset;
        std::uint32_t m_index;
        std::uint64_t m_first_page_num;
        TailFunction m_tail_function;
        std::optional<std::uint32_t> m_step_pos;
    };

}
