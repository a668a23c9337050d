// ChangeLogIOStream<L>: a checksummed block stream whose chunks are change log records of type
// L (o_change_log of a header). Every record read is checked (safeSizeOf) and kept as the last
// record; records are appended one chunk each. Reader caches the records it reads so they can
// be walked twice; Writer holds records back until its flush.
// Not thread-safe: the storage serialises its logs. A pointer returned from a fresh read points
// into the stream's own buffer and lives until the stream's next read or append.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/storage/BlockIOStream.hpp>
#include <core/storage/o_change_log.hpp>

namespace hvk
{

    // A change log whatever its record type, as the meta stream sees it: records that begin
    // with their u32 state number.
    class ChangeLogStreamBase : public BlockIOStream
    {
    public:
        using BlockIOStream::BlockIOStream;
        explicit ChangeLogStreamBase(BlockIOStream &&stream) : BlockIOStream(std::move(stream)) {}

        // Reads the next record when its state is at most max_state; false (the stream before it)
        // otherwise and at the end.
        virtual bool readRecordUpTo(std::uint32_t max_state) = 0;
    };

    template <typename L> class ChangeLogIOStream : public ChangeLogStreamBase
    {
    public:
        class Reader;
        class Writer;

        static constexpr bool c_has_state = L::header_type::c_size > 0;

        ChangeLogIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                          AccessType access_type)
            : ChangeLogStreamBase(file, address, block_size, std::move(tail_function), access_type, true)
        {
        }

        explicit ChangeLogIOStream(BlockIOStream &&stream) : ChangeLogStreamBase(std::move(stream)) {}

        // Header-less records have no state: every one is taken.
        bool readRecordUpTo(std::uint32_t max_state) override
        {
            if constexpr (c_has_state) {
                return readChangeLogChunkUpTo(max_state) != nullptr;
            } else {
                return readChangeLogChunk() != nullptr;
            }
        }

        // A record read is checked: IOException "Data decoding error: corrupt data detected".
        std::uint32_t readChunk(std::vector<std::uint8_t> &buffer, std::uint32_t expected_size = 0,
                                std::uint64_t *address = nullptr) override
        {
            const std::uint32_t size = BlockIOStream::readChunk(buffer, expected_size, address);
            if (size == 0) {
                return 0;
            }
            if (&buffer != &m_record) {
                m_record.assign(buffer.begin(), buffer.begin() + size);
            }
            L::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, m_record.data(), m_record.data() + size));
            m_last = &L::__const_ref(m_record.data());
            return size;
        }

        std::uint32_t readChunk() override { return readChunk(m_record); }

        // The next record, or null at the end.
        const L *readChangeLogChunk() { return readChunk() != 0 ? m_last : nullptr; }
        const L *readChangeLogChunk(std::vector<std::uint8_t> &buffer)
        {
            return readChunk(buffer) != 0 ? m_last : nullptr;
        }

        // The next record when its state is at most max_state; otherwise the stream stays
        // before it and the result is null.
        const L *readChangeLogChunkUpTo(std::uint32_t max_state)
            requires c_has_state
        {
            const std::uint32_t size = BlockIOStream::readChunk(m_scratch);
            if (size == 0) {
                return nullptr;
            }
            L::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, m_scratch.data(), m_scratch.data() + size));
            if (L::__const_ref(m_scratch.data()).getStateNum() > max_state) {
                unreadChunk();
                return nullptr;
            }
            m_record.assign(m_scratch.begin(), m_scratch.begin() + size);
            m_last = &L::__const_ref(m_record.data());
            return m_last;
        }

        // The last record read or appended, or null.
        const L *getLastChangeLogChunk() const { return m_last; }

        const L &appendChangeLog(const L &record)
        {
            const std::uint64_t size = record.sizeOf();
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&record);
            m_record.assign(bytes, bytes + size);
            return writeRecord();
        }

        template <typename... Args> const L &appendChangeLog(ChangeLogData &data, const Args &...args)
        {
            m_record.resize(L::measure(data, args...));
            L::__new(m_record.data(), data, args...);
            return writeRecord();
        }

        Reader getStreamReader() { return Reader(*this); }
        Writer getStreamWriter() { return Writer(*this); }

        // Reads records in order from the stream's position, caching copies; reset replays them
        // before reading on. Replayed pointers live as long as the reader.
        class Reader
        {
        public:
            explicit Reader(ChangeLogIOStream &stream) : m_stream(stream), m_at(m_copies.end()) {}

            const L *readChangeLogChunk() { return read([this] { return m_stream.readChangeLogChunk(); }); }
            // A fresh record only when its state is at most max_state (cached ones replay as read).
            const L *readChangeLogChunkUpTo(std::uint32_t max_state)
                requires c_has_state
            {
                return read([this, max_state] { return m_stream.readChangeLogChunkUpTo(max_state); });
            }
            void reset() { m_at = m_copies.begin(); }

        private:
            template <typename ReadF> const L *read(const ReadF &fresh)
            {
                if (m_at != m_copies.end()) {
                    return &L::__const_ref((m_at++)->data());
                }
                const L *record = fresh();
                if (record) {
                    const auto *bytes = reinterpret_cast<const std::uint8_t *>(record);
                    m_copies.emplace_back(bytes, bytes + record->sizeOf());
                }
                return record;
            }

            ChangeLogIOStream &m_stream;
            std::list<std::vector<std::uint8_t>> m_copies;
            typename std::list<std::vector<std::uint8_t>>::iterator m_at;
        };

        // Holds record images until flush appends them, in order, one chunk each; dropped unflushed.
        class Writer
        {
        public:
            explicit Writer(ChangeLogIOStream &stream) : m_stream(stream) {}

            void appendChangeLog(const L &record)
            {
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(&record);
                m_pending.emplace_back(bytes, bytes + record.sizeOf());
            }
            void appendChangeLog(ChangeLogData &data, std::uint32_t state_num)
                requires std::is_same_v<L, o_change_log<o_dram_changelog_header>>
            {
                std::vector<std::uint8_t> image(L::measure(data, state_num));
                L::__new(image.data(), data, state_num);
                m_pending.push_back(std::move(image));
            }
            void flush()
            {
                for (const auto &image : m_pending) {
                    m_stream.appendChangeLog(L::__const_ref(image.data()));
                }
                m_pending.clear();
            }

        private:
            ChangeLogIOStream &m_stream;
            std::vector<std::vector<std::uint8_t>> m_pending;
        };

    private:
        const L &writeRecord()
        {
            const auto size = static_cast<std::uint32_t>(m_record.size());
            addChunk(size);
            appendToChunk(m_record.data(), size);
            m_last = &L::__const_ref(m_record.data());
            return *m_last;
        }

        std::vector<std::uint8_t> m_record;
        const L *m_last = nullptr;
        std::vector<std::uint8_t> m_scratch;
    };

    using DRAM_ChangeLogT = o_change_log<o_dram_changelog_header>;
    using DP_ChangeLogT = o_change_log<o_dp_changelog_header>;
    using DRAM_ChangeLogStreamT = ChangeLogIOStream<DRAM_ChangeLogT>;
    using DP_ChangeLogStreamT = ChangeLogIOStream<DP_ChangeLogT>;

}
