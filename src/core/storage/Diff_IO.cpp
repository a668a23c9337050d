/*
 * Packs page diffs as keyed records, several to a storage page, and applies them back to a page
 * image. Diff_IO hands records to DiffWriter, which fills a two-page buffer and writes out its
 * first page; a record that runs over the end continues in the next storage page. DiffReader finds
 * a record by its key and joins the two parts when needed. A storage page starts with two 16-bit
 * numbers: the records that begin in it, and the bytes carried over from the page before. Writing
 * and reading have their own buffer and mutex, and buffered diffs can be read back only after a
 * flush.
 */
#include <core/storage/Diff_IO.hpp>

#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Settings.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

    namespace
    {
        using packed_u16 = o_packed_int<std::uint16_t>;
        using packed_u32 = o_packed_int<std::uint32_t>;
        using packed_u64 = o_packed_int<std::uint64_t>;

        // Records start at arbitrary byte offsets, so the value is copied instead of read through
        // a possibly misaligned pointer.
        std::uint16_t load16(const std::uint8_t *at)
        {
            std::uint16_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void store16(std::uint8_t *at, std::uint16_t value) { std::memcpy(at, &value, sizeof(value)); }
    }

    // Ranges alternate, starting with a changed run: even entries are followed by their bytes, odd
    // entries are bare lengths to skip. If each length packs into one byte, {3, 10, 2} takes 2 +
    // (1 + 3) + 1 + (1 + 2) = 10 bytes, the leading 2 being the size field.
    std::uint64_t o_diff_buffer::measure(const void *, const std::vector<std::uint16_t> &ranges)
    {
        std::uint64_t size = 2;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            size += packed_u16::measure(ranges[i]);
            if (i % 2 == 0) {
                size += ranges[i];
            }
        }
        return size;
    }

    o_diff_buffer &o_diff_buffer::__new(void *at, const void *page, const std::vector<std::uint16_t> &ranges)
    {
        auto *bytes = static_cast<std::uint8_t *>(at);
        const auto *source = static_cast<const std::uint8_t *>(page);
        const std::uint64_t size = measure(page, ranges);
        std::uint8_t *cursor = bytes + 2;
        std::uint8_t *const end = bytes + size;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            packed_u16::write(cursor, ranges[i], end);
            if (i % 2 == 0) {
                std::memcpy(cursor, source + offset, ranges[i]);
                cursor += ranges[i];
            }
            // Unchanged runs move the source offset too, although none of their bytes are stored.
            offset += ranges[i];
        }
        store16(bytes, static_cast<std::uint16_t>(size));
        return *static_cast<o_diff_buffer *>(at);
    }

    std::uint16_t o_diff_buffer::sizeOf() const { return load16(reinterpret_cast<const std::uint8_t *>(this)); }

    void o_diff_buffer::apply(std::uint8_t *begin, std::uint8_t *end) const
    {
        const std::uint16_t size = sizeOf();
        // A record of just the size field comes from an empty range list and leaves the page as it
        // is.
        if (size <= 2) {
            return;
        }
        const auto *self = reinterpret_cast<const std::uint8_t *>(this);
        const std::uint8_t *cursor = self + 2;
        const std::uint8_t *const stop = self + size;
        const const_bounded_buf_t encoded(Settings::m_decode_error, cursor, stop);
        std::uint8_t *at = begin;
        while (cursor < stop) {
            const std::uint16_t changed = packed_u16::read(cursor, stop);
            // Two limits apply to a changed run: its bytes must lie inside the record, and its
            // target must lie inside the page.
            encoded.from(cursor).require(changed);
            if (changed > end - at) {
                THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
            }
            std::memcpy(at, cursor, changed);
            cursor += changed;
            at += changed;
            // A range list of odd length ends with a changed run, so no skip length follows.
            if (cursor == stop) {
                break;
            }
            const std::uint16_t unchanged = packed_u16::read(cursor, stop);
            if (unchanged > end - at) {
                THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
            }
            // A pair of two zero lengths encodes no change of its own and serves as a marker: the
            // page is zeroed from the current position to its end. The position does not move, so
            // later runs are laid over the zeros.
            if (changed == 0 && unchanged == 0) {
                std::memset(at, 0, end - at);
            }
            at += unchanged;
        }
    }

    // The buffer spans two pages so that a record begun in the first can run into the second.
    // Records start at byte 4, after the count and the carry.
    DiffWriter::DiffWriter(Page_IO &page_io, std::uint8_t *begin, std::uint8_t *end)
        : m_page_io(page_io), m_begin(begin), m_cursor(begin + 4), m_end(end), m_page_size(page_io.getPageSize())
    {
        setHeader(0, 0);
    }

    std::uint16_t DiffWriter::count() const { return load16(m_begin); }

    std::uint16_t DiffWriter::carry() const { return load16(m_begin + 2); }

    void DiffWriter::setHeader(std::uint16_t count, std::uint16_t carry)
    {
        store16(m_begin, count);
        store16(m_begin + 2, carry);
    }

    // Returns false with the cursor and count unchanged when the record cannot start on this page;
    // the caller then flushes and retries.
    bool DiffWriter::append(const void *page, DiffKey key, const std::vector<std::uint16_t> &ranges, bool &spilled)
    {
        std::uint8_t *const start = m_cursor;
        std::uint8_t *const first_end = m_begin + m_page_size;
        const std::uint64_t size = packed_u64::measure(key.first) + packed_u32::measure(key.second) +
                                   o_diff_buffer::measure(page, ranges);
        if (size > std::uint64_t(m_end - start)) {
            return false;
        }
        packed_u64::write(m_cursor, key.first, m_end);
        packed_u32::write(m_cursor, key.second, m_end);
        // The key and the size field must both lie in the first page, because the reader needs
        // them to tell whether the rest of the record is on the next page.
        if (first_end - m_cursor < 2) {
            m_cursor = start;
            return false;
        }
        o_diff_buffer::__new(m_cursor, page, ranges);
        m_cursor = start + size;
        setHeader(count() + 1, carry());
        m_last_size = static_cast<std::uint32_t>(size);
        // A record that ends exactly at the page end does not spill.
        spilled = m_cursor > first_end;
        return true;
    }

    // Writes the first page whole, however little of it is used, and returns that size for the
    // statistics.
    std::uint64_t DiffWriter::flushDP()
    {
        if (empty()) {
            return 0;
        }
        m_page_io.append(m_begin);
        std::uint8_t *const first_end = m_begin + m_page_size;
        if (m_cursor > first_end) {
            // The overrun becomes the start of the next page, behind its header. With 4096-byte
            // pages, a 20-byte record at offset 4090 leaves 14 bytes, so the carry is 14 and the
            // cursor goes to 18. The regions can overlap, hence memmove.
            const std::uint64_t spill = m_cursor - first_end;
            std::memmove(m_begin + 4, first_end, spill);
            setHeader(0, static_cast<std::uint16_t>(spill));
            m_cursor = m_begin + 4 + spill;
        } else {
            setHeader(0, 0);
            m_cursor = m_begin + 4;
        }
        return m_page_size;
    }

    std::uint64_t DiffWriter::flush()
    {
        std::uint64_t written = 0;
        while (!empty()) {
            written += flushDP();
        }
        return written;
    }

    // Undoes the last successful append only, since a single size is remembered, and only before
    // flushDP has moved the buffer.
    void DiffWriter::revert()
    {
        setHeader(count() - 1, carry());
        m_cursor -= m_last_size;
    }

    // The page is read into the second half of the buffer; the first half stays free for the tail
    // that loadNext puts in front of the following page. Carried bytes belong to a record that
    // began earlier, so scanning starts behind them.
    DiffReader::DiffReader(const Page_IO &page_io, std::uint64_t page_num, std::uint8_t *begin, std::uint8_t *end)
        : m_page_io(page_io), m_page_size(page_io.getPageSize()), m_page_num(page_num), m_begin(begin), m_end(end)
    {
        std::uint8_t *const page = m_begin + m_page_size;
        m_page_io.read(page_num, page);
        m_left = load16(page);
        const std::uint16_t carry = load16(page + 2);
        if (carry > m_end - page - 4) {
            Settings::m_decode_error();
        }
        m_cursor = page + 4 + carry;
    }

    // Scans forward from the cursor for the key. False with need_more set means the record was
    // found but is cut off by the page end; false without it means the key is not among the
    // records that begin here.
    bool DiffReader::apply(std::uint8_t *page, DiffKey key, bool &need_more)
    {
        need_more = false;
        while (m_left > 0) {
            const std::uint8_t *cursor = m_cursor;
            const std::uint64_t page_num = packed_u64::read(cursor, m_end);
            const std::uint32_t state_num = packed_u32::read(cursor, m_end);
            const_bounded_buf_t(Settings::m_decode_error, cursor, m_end).require(2);
            const std::uint16_t size = o_diff_buffer::__const_ref(cursor).sizeOf();
            const bool loaded = size <= m_end - cursor;
            if (page_num != key.first || state_num != key.second) {
                if (!loaded) {
                    // a record that runs on is the page's last one
                    m_left = 0;
                    return false;
                }
                m_cursor = const_cast<std::uint8_t *>(cursor) + size;
                --m_left;
                continue;
            }
            if (!loaded) {
                // The cursor and m_left still stand at this record, so a second call after
                // loadNext parses it again from its key.
                need_more = true;
                return false;
            }
            if (size < 2) {
                Settings::m_decode_error();
            }
            o_diff_buffer::__const_ref(cursor).apply(page, page + m_page_size);
            m_cursor = const_cast<std::uint8_t *>(cursor) + size;
            --m_left;
            return true;
        }
        return false;
    }

    // Call only after apply has set need_more. The tail must be moved away before the read, which
    // overwrites the second half of the buffer.
    void DiffReader::loadNext()
    {
        const std::uint64_t unread = m_end - m_cursor;
        std::uint8_t *const page = m_begin + m_page_size;
        std::memmove(page - unread, m_cursor, unread);
        m_page_io.read(++m_page_num, page);
        // Shifts the tail over the new page's 4-byte header so that it touches the carried bytes.
        // A 6-byte tail goes from page - 6 to page - 2 and ends at page + 4, where the carry
        // begins. The new page's count is lost, and m_left still refers to the old page.
        std::memmove(page - unread + 4, page - unread, unread);
        m_cursor = page - unread + 4;
    }

    Diff_IO::Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                     std::uint64_t block_offset, std::uint32_t index, std::uint32_t step,
                     Page_IO::TailFunction tail_function, std::optional<std::uint32_t> step_pos)
        : m_page_io(base, file, page_size, block_size, block_offset, index, step, std::move(tail_function), step_pos),
          m_write_buffer(2 * std::uint64_t(page_size), 0), m_read_buffer(2 * std::uint64_t(page_size), 0),
          m_writer(std::make_unique<DiffWriter>(m_page_io, m_write_buffer.data(),
                                                m_write_buffer.data() + m_write_buffer.size()))
    {
    }

    // Without a writer this instance only reads, and flushPending has nothing to do.
    Diff_IO::Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size)
        : m_page_io(base, file, page_size), m_read_buffer(2 * std::uint64_t(page_size), 0)
    {
    }

    // Expects m_write_mutex to be held, as append, write and flush do.
    void Diff_IO::flushPending()
    {
        if (m_writer) {
            m_diff_bytes += m_writer->flush();
        }
    }

    std::uint64_t Diff_IO::append(const void *page, bool *new_step)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        // appendDiff has already returned the number that the buffered diff page will get.
        // Appending a full page first would take that number, so the buffer goes out before it.
        flushPending();
        m_page_bytes += m_page_io.getPageSize();
        return m_page_io.append(page, new_step);
    }

    void Diff_IO::write(std::uint64_t page_num, const void *page)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        flushPending();
        m_page_io.write(page_num, page);
    }

    // Returns the storage page where the record begins and whether it runs into the next one. The
    // number is known before the page is written, because the buffer becomes the next page
    // appended. Each failed try flushes the buffer and starts again on a fresh page.
    std::pair<std::uint64_t, bool> Diff_IO::appendDiff(const void *page, DiffKey key,
                                                       const std::vector<std::uint16_t> &ranges, bool *new_step)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        for (;;) {
            if (m_writer->isFull()) {
                m_diff_bytes += m_writer->flushDP();
            }
            const auto [page_num, left] = m_page_io.getNextPageNum(new_step);
            // Records already in the buffer share this page number, so a new step is not reported
            // again for it.
            if (new_step && !m_writer->empty()) {
                *new_step = false;
            }
            bool spilled = false;
            if (m_writer->append(page, key, ranges, spilled)) {
                if (!spilled) {
                    return {page_num, false};
                }
                // The reader looks for the rest in the page numbered one higher, so a spill is
                // accepted only if two pages are left here. The first is written at once, while
                // the remainder waits in the buffer as carry.
                if (left >= 2) {
                    m_diff_bytes += m_writer->flushDP();
                    return {page_num, true};
                }
                m_writer->revert();
            }
            // Flushing an empty writer changes nothing, so another round would fail the same way
            // and the loop would not end.
            if (m_writer->empty()) {
                THROWF(InternalException) << "Diff_IO::appendDiff: diff does not fit a page";
            }
            m_diff_bytes += m_writer->flushDP();
        }
    }

    // The page must already hold the bytes the diff was made against, since unchanged runs are not
    // stored. The mutex protects the read buffer, which calls share although the method is const.
    void Diff_IO::applyFrom(std::uint64_t diff_page_num, std::uint8_t *page, DiffKey key) const
    {
        std::lock_guard<std::mutex> guard(m_read_mutex);
        DiffReader reader(m_page_io, diff_page_num, m_read_buffer.data(), m_read_buffer.data() + m_read_buffer.size());
        bool need_more = false;
        if (reader.apply(page, key, need_more)) {
            return;
        }
        if (need_more) {
            reader.loadNext();
            if (reader.apply(page, key, need_more)) {
                return;
            }
            // a record runs on into the next page at most
            if (need_more) {
                Settings::m_decode_error();
            }
        }
        THROWF(InternalException) << "Diff block not found";
    }

    void Diff_IO::flush()
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        flushPending();
    }

    // Returns the total first, then the part due to diffs. Diffs count as whole pages once
    // written, not while buffered: one full page and one diff page of 4096 bytes give {8192,
    // 4096}. Pages rewritten through write are not counted.
    std::pair<std::uint64_t, std::uint64_t> Diff_IO::getStats() const
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        return {m_page_bytes + m_diff_bytes, m_diff_bytes};
    }

}
