/*
 * Writes and reads back small records that tie a commit's state number to a position in each
 * managed change log. On the write side, checkAndAppend measures how far the logs have grown and
 * adds a record once that passes the step. On the read side, readMetaLog yields one well-formed
 * record at a time, and setTailAll and lowerBound collect these, then search backwards for the
 * newest one that counts confirms against the logs. The records only shorten the search:
 * setTailAll still reads each log onwards from the position found.
 */
#include <core/storage/MetaIOStream.hpp>

#include <limits>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Settings.hpp>
#include <core/storage/CFile.hpp>

namespace hvk
{

    namespace
    {
        // Far more items than any storage manages: a longer length is a torn record.
        constexpr std::uint64_t c_max_items = 1024;

        // The record's size when its fixed part and item list are consistent, else 0.
        std::uint64_t wellFormedSize(const std::uint8_t *begin, std::uint64_t size)
        {
            if (size < o_meta_log::c_fixed_size) {
                return 0;
            }
            std::uint16_t version;
            std::uint32_t total;
            std::uint32_t count;
            std::memcpy(&version, begin, 2);
            std::memcpy(&total, begin + 6, 4);
            std::memcpy(&count, begin + 10, 4);
            // The total counts from offset 6, so it includes itself and the count: two items give
            // 8 + 32 = 40, and the chunk must be 6 + 40 = 46 bytes. Testing the count first also
            // keeps 6 + total far from 32-bit overflow.
            if (version != 0 || count > c_max_items || total != 8 + 16 * std::uint64_t(count) || 6 + total != size) {
                return 0;
            }
            return size;
        }
    }

    o_meta_log &o_meta_log::__new(void *at, std::uint32_t state_num, const std::vector<o_meta_item> &items)
    {
        auto *bytes = static_cast<std::uint8_t *>(at);
        const std::uint16_t version = 0;
        const auto count = static_cast<std::uint32_t>(items.size());
        const std::uint32_t total = 8 + 16 * count;
        std::memcpy(bytes, &version, 2);
        std::memcpy(bytes + 2, &state_num, 4);
        std::memcpy(bytes + 6, &total, 4);
        std::memcpy(bytes + 10, &count, 4);
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (count > 0) {
            std::memcpy(bytes + c_fixed_size, items.data(), sizeof(o_meta_item) * items.size());
        }
        return *static_cast<o_meta_log *>(at);
    }

    std::uint64_t o_meta_log::safeSizeOf(const std::uint8_t *begin, const std::uint8_t *end)
    {
        const const_bounded_buf_t buf(Settings::m_decode_error, begin, end);
        // The fixed part must be known to fit before the total and count are read from it.
        buf.require(c_fixed_size);
        std::uint32_t total;
        std::uint32_t count;
        std::memcpy(&total, begin + 6, 4);
        std::memcpy(&count, begin + 10, 4);
        // Widened to 64 bits so that a huge total cannot wrap: 0xFFFFFFFF + 6 would be 5 in 32
        // bits and pass the bounds check.
        buf.require(6 + std::uint64_t(total));
        if (total != 8 + 16 * std::uint64_t(count)) {
            buf.overflow();
        }
        return 6 + std::uint64_t(total);
    }

    std::vector<o_meta_item> o_meta_log::getMetaItems() const
    {
        // The count is used as stored, with no bounds check here, so the record must come from
        // __new or have passed wellFormedSize or safeSizeOf.
        const std::uint32_t count = field<std::uint32_t>(10);
        std::vector<o_meta_item> items(count);
        if (count > 0) {
            std::memcpy(items.data(), reinterpret_cast<const std::uint8_t *>(this) + c_fixed_size,
                        sizeof(o_meta_item) * count);
        }
        return items;
    }

    // The noted positions start at 0 and move only in checkAndAppend, so the first check of a new
    // object measures each log's growth from position 0.
    MetaIOStream::MetaIOStream(CFile &file, std::vector<ChangeLogStreamBase *> managed_streams,
                               std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                               AccessType access_type, bool checksums, std::uint64_t step_size)
        : BlockIOStream(file, address, block_size, std::move(tail_function), access_type, checksums),
          m_managed_streams(std::move(managed_streams)), m_positions(m_managed_streams.size(), 0),
          m_step_size(step_size)
    {
    }

    bool MetaIOStream::checkAppend() const
    {
        std::uint64_t grown = 0;
        for (std::size_t i = 0; i < m_managed_streams.size(); ++i) {
            const std::uint64_t at = m_managed_streams[i]->tell();
            // A log that now stands before its noted position adds 0; the unsigned difference
            // would otherwise wrap to a huge growth.
            grown += at > m_positions[i] ? at - m_positions[i] : 0;
        }
        // Growth is summed over the logs and must exceed the step: with a step of 1000, logs grown
        // by 600 and 400 write nothing, one more byte does.
        return grown > m_step_size;
    }

    void MetaIOStream::checkAndAppend(std::uint32_t state_num)
    {
        if (!checkAppend()) {
            return;
        }
        std::vector<o_meta_item> items;
        for (std::size_t i = 0; i < m_managed_streams.size(); ++i) {
            // Each saved position must be where that log's record of state_num begins, since
            // counts later looks for the state number there and passes over the meta record
            // otherwise.
            items.emplace_back(m_managed_streams[i]->getStreamPos());
            m_positions[i] = m_managed_streams[i]->tell();
        }
        appendMetaLog(state_num, items);
    }

    void MetaIOStream::appendMetaLog(std::uint32_t state_num, const std::vector<o_meta_item> &items)
    {
        const std::uint64_t size = o_meta_log::measure(state_num, items);
        // The buffer grows but never shrinks here, so the chunk length below comes from size and
        // not from m_record.size(). m_last points into this buffer and is valid only until the
        // next append or successful read.
        if (m_record.size() < size) {
            m_record.resize(size);
        }
        m_last = &o_meta_log::__new(m_record.data(), state_num, items);
        addChunk(static_cast<std::uint32_t>(size));
        appendToChunk(m_record.data(), static_cast<std::uint32_t>(size));
    }

    const o_meta_log *MetaIOStream::readMetaLog()
    {
        std::uint32_t length = 0;
        if (eos() || !peek(&length, sizeof(length))) {
            return nullptr;
        }
        // The length is judged before readChunk, so a torn prefix cannot cause a huge read.
        // Accepted lengths run from 14 to 14 + 16 x 1024 = 16398; a 0 is passed on for readChunk
        // to deal with.
        if (length != 0 &&
            (length < o_meta_log::c_fixed_size || length > o_meta_log::c_fixed_size + 16 * c_max_items)) {
            return nullptr;
        }
        std::vector<std::uint8_t> bytes;
        const std::uint32_t size = BlockIOStream::readChunk(bytes);
        if (size == 0) {
            return nullptr;
        }
        if (wellFormedSize(bytes.data(), size) == 0) {
            // Putting the chunk back leaves the stream in front of the bad record, where new
            // records can replace it.
            unreadChunk();
            return nullptr;
        }
        // The exact size matters: readAll and lowerBound take m_record.size() as the record's
        // length when they copy it.
        bytes.resize(size);
        m_record = std::move(bytes);
        m_last = &o_meta_log::__const_ref(m_record.data());
        return m_last;
    }

    const o_meta_log *MetaIOStream::tailMetaLog()
    {
        // A failed read leaves m_last alone, so after the loop it still names the last good
        // record, or one read or appended earlier if nothing more was found.
        while (readMetaLog()) {
        }
        return m_last;
    }

    std::vector<MetaIOStream::Entry> MetaIOStream::readAll()
    {
        std::vector<Entry> entries;
        while (const o_meta_log *record = readMetaLog()) {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(record);
            // The bytes are copied because the next read replaces m_record. The position taken
            // after the read is the record's end, to which setTailAll may return.
            entries.push_back({std::vector<std::uint8_t>(bytes, bytes + m_record.size()), getStreamPos()});
        }
        return entries;
    }

    bool MetaIOStream::counts(const o_meta_log &record) const
    {
        const auto items = record.getMetaItems();
        // Only pairs of item and log are compared, so a record with too few items can pass;
        // setTailAll checks the number itself before it moves any log.
        for (std::size_t i = 0; i < items.size() && i < m_managed_streams.size(); ++i) {
            std::uint32_t state_num = 0;
            if (!m_managed_streams[i]->peekChunkAt(items[i].m_address, items[i].m_stream_pos, &state_num,
                                                   sizeof(state_num)) ||
                state_num != record.getStateNum()) {
                return false;
            }
        }
        return true;
    }

    void MetaIOStream::setTailAll(std::optional<std::uint32_t> max_state)
    {
        const std::vector<Entry> entries = readAll();
        const Entry *chosen = nullptr;
        // Newest first, so the logs have the least left to read. With max_state 7 and records of
        // states 3, 6 and 9, 9 is over the limit and 6 is taken if it counts; the loop below then
        // reads the logs on through state 7.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const o_meta_log &record = o_meta_log::__const_ref(it->m_bytes.data());
            if ((!max_state || record.getStateNum() <= *max_state) && counts(record)) {
                chosen = &*it;
                break;
            }
        }
        if (chosen) {
            const auto items = o_meta_log::__const_ref(chosen->m_bytes.data()).getMetaItems();
            if (items.size() < m_managed_streams.size()) {
                THROWF(IOException) << "MetaIOStream::setTailAll error: not enough meta items";
            }
            for (std::size_t i = 0; i < m_managed_streams.size(); ++i) {
                m_managed_streams[i]->setStreamPos(items[i].m_address, items[i].m_stream_pos);
            }
        }
        const std::uint32_t limit = max_state.value_or(std::numeric_limits<std::uint32_t>::max());
        for (ChangeLogStreamBase *stream : m_managed_streams) {
            while (stream->readRecordUpTo(limit)) {
            }
        }
        // Nothing needs moving when the chosen record is the last one and no bytes follow it. If
        // eos is false, unreadable bytes remain behind it and the stream must step back to the
        // record's end.
        if (getAccessType() != AccessType::READ_WRITE || (chosen && chosen == &entries.back() && eos())) {
            return;
        }
        // stand right after the record that counts, so that what follows it can be cut off
        if (chosen) {
            setStreamPos(chosen->m_end);
        } else if (m_file.size() >= getHead() + getBlockSize()) {
            // With no record that counts, the whole stream is to be replaced, so it goes back to
            // its head, provided the file already holds the head block.
            setStreamPosHead();
        }
    }

    const o_meta_log *MetaIOStream::lowerBound(std::uint32_t state_num, std::vector<std::uint8_t> &out)
    {
        if (m_file.size() < getHead() + getBlockSize()) {
            return nullptr;
        }
        State state;
        // Only the stream's position is saved, and it is restored on an exception too. m_record
        // and m_last still change, so a record pointer obtained earlier does not survive this
        // call.
        saveState(state);
        const o_meta_log *result = nullptr;
        try {
            setStreamPosHead();
            std::vector<Entry> candidates;
            while (const o_meta_log *record = readMetaLog()) {
                // Stopping at the first higher state relies on records lying in ascending state
                // order.
                if (record->getStateNum() > state_num) {
                    break;
                }
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(record);
                candidates.push_back({std::vector<std::uint8_t>(bytes, bytes + m_record.size()), getStreamPos()});
                if (record->getStateNum() == state_num) {
                    break;
                }
            }
            // The logs are probed only now, from the nearest candidate backwards, so usually few
            // need checking.
            for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
                if (counts(o_meta_log::__const_ref(it->m_bytes.data()))) {
                    // The candidates die with this block, so the result must live in the caller's
                    // buffer. That buffer is only enlarged and may be longer than the record.
                    if (out.size() < it->m_bytes.size()) {
                        out.resize(it->m_bytes.size());
                    }
                    std::memcpy(out.data(), it->m_bytes.data(), it->m_bytes.size());
                    result = &o_meta_log::__const_ref(out.data());
                    break;
                }
            }
        } catch (...) {
            restoreState(state);
            throw;
        }
        restoreState(state);
        return result;
    }

}
