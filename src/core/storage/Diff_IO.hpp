// Diff_IO: the page IO with page diffs. Whole pages are appended as by Page_IO; diffs are packed,
// many to a page, into diff pages appended to the same area. A diff page: u16 count of records
// that begin in it, u16 carry (bytes at offset 4 that end the previous page's last record), the
// carried bytes, then the records. A record: packed u64 page number, packed u32 state number,
// then an o_diff_buffer. A record may spill into the next page only when that page is the next
// slot of the same block, so applying one reads at most two adjacent pages.
// o_diff_buffer: u16 total size (itself included), then per run pair: packed u16 changed length
// c, the c bytes, packed u16 unchanged length u (left out after a last changed run). Applied from
// offset 0: copy c, skip u; the pair 0, 0 zeroes the rest of the page from there.
// Thread-safety: appends and flushes hold the write mutex, diff reads the read mutex (each with
// its own buffer); whole-page reads take none. The storage serialises everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <core/storage/Page_IO.hpp>

namespace hvk
{

    // (page number, state number) of a diff record.
    using DiffKey = std::pair<std::uint64_t, std::uint32_t>;

    class o_diff_buffer
    {
    public:
        static std::uint64_t measure(const void *page, const std::vector<std::uint16_t> &ranges);
        // Builds the buffer at the address (room for measure bytes) from the page's changed runs.
        static o_diff_buffer &__new(void *at, const void *page, const std::vector<std::uint16_t> &ranges);
        static const o_diff_buffer &__const_ref(const void *at) { return *static_cast<const o_diff_buffer *>(at); }

        std::uint16_t sizeOf() const;
        // Applies the runs to [begin, end). IOException "o_diff_buffer::apply: corrupt diff data"
        // for a run past end; the decode error for encoded bytes that overrun the buffer.
        void apply(std::uint8_t *begin, std::uint8_t *end) const;
    };

    class DiffWriter
    {
    public:
        // Over a buffer of two pages.
        DiffWriter(Page_IO &page_io, std::uint8_t *begin, std::uint8_t *end);

        // Adds the record to the current diff page; false when it does not begin there.
        // spilled: it ends in the second page of the buffer.
        bool append(const void *page, DiffKey key, const std::vector<std::uint16_t> &ranges, bool &spilled);
        // Writes diff pages until the writer is empty; the bytes written.
        std::uint64_t flush();
        // Writes the current diff page once when the writer is not empty; the bytes written.
        std::uint64_t flushDP();
        // Takes the last record out again.
        void revert();
        bool isFull() const { return m_cursor >= m_begin + m_page_size; }
        bool empty() const { return count() == 0 && carry() == 0; }

    private:
        std::uint16_t count() const;
        std::uint16_t carry() const;
        void setHeader(std::uint16_t count, std::uint16_t carry);

        Page_IO &m_page_io;
        std::uint8_t *m_begin;
        std::uint8_t *m_cursor;
        std::uint8_t *m_end;
        const std::uint32_t m_page_size;
        std::uint32_t m_last_size = 0;
    };

    class DiffReader
    {
    public:
        // Reads the diff page into the buffer's second half. IOException "Data decoding error:
        // corrupt data detected" for a carry past the buffer's end.
        DiffReader(const Page_IO &page_io, std::uint64_t page_num, std::uint8_t *begin, std::uint8_t *end);

        // Applies the record of the key to the page; false when it is not here, need_more when it
        // runs on into the next diff page.
        bool apply(std::uint8_t *page, DiffKey key, bool &need_more);
        // Joins the next diff page's bytes to what is left of this one.
        void loadNext();

    private:
        const Page_IO &m_page_io;
        const std::uint32_t m_page_size;
        std::uint64_t m_page_num;
        std::uint8_t *m_begin;
        std::uint8_t *m_cursor;
        std::uint8_t *m_end;
        std::uint32_t m_left;
    };

    class Diff_IO
    {
    public:
        Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                std::uint64_t block_offset, std::uint32_t index, std::uint32_t step,
                Page_IO::TailFunction tail_function, std::optional<std::uint32_t> step_pos = {});
        // Read-only.
        Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size);

        // Pending diff pages first, then the page.
        std::uint64_t append(const void *page, bool *new_step = nullptr);
        void write(std::uint64_t page_num, const void *page);
        void read(std::uint64_t page_num, void *buffer) const { m_page_io.read(page_num, buffer); }
        // (diff page number, spilled into the next page)
        std::pair<std::uint64_t, bool> appendDiff(const void *page, DiffKey key, const std::vector<std::uint16_t> &ranges,
                                                  bool *new_step = nullptr);
        // InternalException "Diff block not found" when the page (and its successor for a spilled
        // record) holds no record of the key; IOException "Data decoding error: corrupt data
        // detected" for a record that runs on past its successor.
        void applyFrom(std::uint64_t diff_page_num, std::uint8_t *page, DiffKey key) const;
        void flush();
        // (bytes of whole pages + bytes of diff pages, bytes of diff pages)
        std::pair<std::uint64_t, std::uint64_t> getStats() const;

        Page_IO &getPageIO() { return m_page_io; }
        const Page_IO &getPageIO() const { return m_page_io; }

    private:
        void flushPending();

        Page_IO m_page_io;
        mutable std::mutex m_write_mutex;
        std::vector<std::uint8_t> m_write_buffer;
        mutable std::mutex m_read_mutex;
        mutable std::vector<std::uint8_t> m_read_buffer;
        std::unique_ptr<DiffWriter> m_writer;
        std::uint64_t m_page_bytes = 0;
        std::uint64_t m_diff_bytes = 0;
    };

}
