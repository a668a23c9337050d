#include <core/storage/BDevStorage.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/FailPoint.hpp>
#include <core/storage/SparseIndexQuery.hpp>
#include <core/utils/ProcessTimer.hpp>

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t c_header_size = o_prefix_config::c_header_size;
        // A creation writes fewer than this many blocks past the reserved ones; a longer file
        // without a DRAM change log record is damaged, not new.
        constexpr std::uint64_t c_creation_blocks = 16;
        // A reader's open tries its refresh this many times, this long apart, while it rolls back.
        constexpr int c_open_refresh_attempts = 50;
        constexpr std::chrono::milliseconds c_open_refresh_pause{10};

        bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

        // The lock that a storage operation takes: shared for a read-only storage, whose indexes
        // are only read, else exclusive (lookups reorganise a read-write storage's index nodes).
        class StorageLock
        {
        public:
            StorageLock(std::shared_mutex &mutex, bool exclusive) : m_mutex(mutex), m_exclusive(exclusive)
            {
                exclusive ? m_mutex.lock() : m_mutex.lock_shared();
            }
            ~StorageLock() { m_exclusive ? m_mutex.unlock() : m_mutex.unlock_shared(); }
            StorageLock(const StorageLock &) = delete;
            StorageLock &operator=(const StorageLock &) = delete;

        private:
            std::shared_mutex &m_mutex;
            const bool m_exclusive;
        };

        // The stream blocks that creation reserves: DRAM stream and log, data-page log, meta
        // stream, and the extension space's two.
        std::uint64_t reservedEnd(const o_prefix_config &config)
        {
            return c_header_size + (config.hasExtSpace() ? 6 : 4) * std::uint64_t(config.m_block_size);
        }

        // The states of a change log's last two records, and where the one before the last began.
        struct LogTail
        {
            std::optional<std::uint32_t> last;
            std::optional<std::uint32_t> previous;
            BlockIOStream::State before_previous;
        };

        // Reads the log to its end, or to its last record of a state at most max_state.
        LogTail readTail(DRAM_ChangeLogStreamT &log, std::optional<std::uint32_t> max_state)
        {
            LogTail tail;
            BlockIOStream::State before_last;
            while (!log.eos()) {
                BlockIOStream::State before;
                log.saveState(before);
                const DRAM_ChangeLogT *record =
                    max_state ? log.readChangeLogChunkUpTo(*max_state) : log.readChangeLogChunk();
                if (!record) {
                    break;
                }
                tail.previous = tail.last;
                tail.before_previous = before_last;
                tail.last = record->getStateNum();
                before_last = before;
            }
            return tail;
        }

        // Puts the log right after the record before its last, which becomes its last record.
        // Requires: tail.previous.
        void stepBack(DRAM_ChangeLogStreamT &log, const LogTail &tail)
        {
            log.restoreState(tail.before_previous);
            log.readChangeLogChunk();
        }

        // The newest state that every log holds whole, given the DRAM log read to its end. The
        // data-page and extension logs are left right after that state's record, and so is the
        // DRAM log when that is not its newest record. Between a commit's two syncs the trailers
        // of its three records may reach the disk in any subset, so a newest DRAM record whose
        // data-page or extension record did not is passed over. Only that one record: a log
        // further behind is damaged, not cut by a crash (the open reports a data-page log's lag).
        std::uint32_t seekCommittedState(const LogTail &dram, DRAM_ChangeLogStreamT &dram_log, MetaIOStream &meta,
                                         const DP_ChangeLogStreamT &dp_log, DRAM_ChangeLogStreamT *ext_log)
        {
            const std::uint32_t newest = dram.last.value_or(0);
            std::optional<LogTail> ext;
            if (ext_log) {
                ext = readTail(*ext_log, newest);
            }
            // whether a log whose last record up to the newest is of that state holds the record
            // before the newest but not the newest (no data-page record has state 0)
            auto lacksNewest = [&](std::uint32_t held) {
                return dram.previous && held < newest && held == *dram.previous;
            };
            const bool ext_lacks = ext && ext->last && lacksNewest(*ext->last);
            const std::uint32_t state = ext_lacks ? *dram.previous : newest;
            meta.setTailAll(state);
            const DP_ChangeLogT *dp = dp_log.getLastChangeLogChunk();
            if (!ext_lacks && !lacksNewest(dp ? dp->getStateNum() : 0)) {
                return newest;
            }
            stepBack(dram_log, dram);
            if (ext && ext->last == newest) {
                stepBack(*ext_log, *ext);
            }
            return *dram.previous;
        }

        // The head of the first change log that a writer cannot stand on: a DRAM change log
        // without a record, or a data-page log head in the file that fails its checksum. Past
        // its creation, a file that a crash cut or reordered the writes of has neither.
        std::optional<std::uint64_t> damagedLogHead(CFile &file, const o_prefix_config &config)
        {
            // copies: the packed fields cannot be bound to references
            const std::uint32_t e = config.m_block_size;
            const std::uint64_t dram_log = config.m_dram_changelog_offset;
            const std::uint64_t ext_log = config.m_ext_dram_changelog_offset;
            const std::uint64_t head = config.m_dp_changelog_offset;
            if (file.size() < c_header_size) {
                return dram_log;
            }
            for (const std::uint64_t log_head : {dram_log, ext_log}) {
                if (log_head == 0) {
                    continue;
                }
                DRAM_ChangeLogStreamT log(file, log_head, e, {}, AccessType::READ_ONLY);
                if (!log.readChangeLogChunk()) {
                    return log_head;
                }
            }
            const BlockIOStream log(file, head, e, {}, AccessType::READ_ONLY, true);
            std::vector<std::uint8_t> block(e);
            if (file.size() >= head + e && !log.readBlock(head, block.data())) {
                return head;
            }
            return std::nullopt;
        }

        std::vector<char> headerBytes(const o_prefix_config &config)
        {
            std::vector<char> bytes(c_header_size, 0);
            std::memcpy(bytes.data(), &config, sizeof(config));
            return bytes;
        }

        // Whether the file holds at most what a creation writes: the header, the first blocks of
        // the DRAM change logs and, in the DRAM streams' chains, chunks of state 0; every other
        // block is zero. Any commit writes its data-page log record and chunks of its own state.
        bool isInterruptedCreation(const CFile &file, const o_prefix_config &config)
        {
            const std::uint64_t e = config.m_block_size;
            const std::uint64_t size = file.size();
            if (size > reservedEnd(config) + c_creation_blocks * e) {
                return false;
            }
            if (size <= c_header_size) {
                return true;
            }
            std::vector<bool> own((size - c_header_size + e - 1) / e, false);
            auto indexOf = [&](std::uint64_t offset) { return (offset - c_header_size) / e; };
            std::vector<std::uint8_t> block(e);
            // a block cut by the file's end reads with zeros after it
            auto readBlock = [&](std::uint64_t offset) {
                std::fill(block.begin(), block.end(), 0);
                file.read(offset, std::min(e, size - offset), block.data());
            };
            // copies: the packed fields cannot be bound to references
            std::vector<std::uint64_t> logs = {config.m_dram_changelog_offset};
            std::vector<std::uint64_t> streams = {config.m_dram_io_offset};
            if (config.hasExtSpace()) {
                logs = {config.m_dram_changelog_offset, config.m_ext_dram_changelog_offset};
                streams = {config.m_dram_io_offset, config.m_ext_dram_io_offset};
            }
            for (const std::uint64_t log : logs) {
                if (log < size) {
                    own[indexOf(log)] = true;
                }
            }
            for (std::uint64_t at : streams) {
                // each link leads on to a later block, so the walk ends
                while (at != 0 && at < size) {
                    if (own[indexOf(at)]) {
                        return false;
                    }
                    own[indexOf(at)] = true;
                    readBlock(at);
                    o_dram_chunk_header header;
                    std::memcpy(&header, block.data() + 4, sizeof(header));
                    std::uint64_t next = 0;
                    std::memcpy(&next, block.data() + e - sizeof(next), sizeof(next));
                    if (header.m_state_num != 0 || (next != 0 && (next < at + e || (next - c_header_size) % e != 0))) {
                        return false;
                    }
                    at = next;
                }
            }
            for (std::uint64_t i = 0; i < own.size(); ++i) {
                if (!own[i]) {
                    readBlock(c_header_size + i * e);
                    if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) {
                        return false;
                    }
                }
            }
            return true;
        }
    }

    void BDevStorage::create(const std::string &path, std::optional<std::uint64_t> page_size,
                             std::uint32_t dram_page_size, std::optional<std::uint64_t> page_io_step_size,
                             const LockFlags &lock_flags, bool exclusive)
    {
        const std::uint64_t page = page_size.value_or(c_default_page_size);
        if (!isPowerOfTwo(page) || page > 0x10000) {
            THROWF(InputException) << "Invalid page size: " << page;
        }
        const std::uint64_t block_size = (std::uint64_t(dram_page_size) + 32 + page - 1) / page * page;
        if (block_size - 32 > 0xFFFF) {
            THROWF(InputException) << "Invalid DRAM page size: " << dram_page_size;
        }
        std::uint64_t step = 1;
        if (page_io_step_size && *page_io_step_size != 0) {
            step = (*page_io_step_size + block_size - 1) / block_size;
        }
        o_prefix_config config(static_cast<std::uint32_t>(block_size), static_cast<std::uint32_t>(page),
                               static_cast<std::uint32_t>(block_size - 32), static_cast<std::uint32_t>(step));
        config.m_dram_io_offset = c_header_size;
        config.m_dram_changelog_offset = c_header_size + block_size;
        config.m_dp_changelog_offset = c_header_size + 2 * block_size;
        config.m_meta_io_offset = c_header_size + 3 * block_size;
        if (step > 1) {
            config.m_ext_dram_io_offset = c_header_size + 4 * block_size;
            config.m_ext_dram_page_size = static_cast<std::uint32_t>(block_size - 32);
            config.m_ext_dram_changelog_offset = c_header_size + 5 * block_size;
        }
        // Under the lock file, so that concurrent creators and openers take turns: the loser of
        // a race finds the file with content and fails; an opener never sees half a creation.
        std::unique_ptr<InterProcessLock> lock;
        if (!lock_flags.skip_lock) {
            lock = std::make_unique<InterProcessLock>(path + ".lock", lock_flags);
        }
        failPoint("create.file");
        CFile::create(path, headerBytes(config), true, exclusive);
        try {
            failPoint("create.header");
            CFile file(path, AccessType::READ_WRITE);
            formatStreams(file, config);
            file.fsync();
            CFile::syncDirectory(path);
            file.close();
        } catch (...) {
            // the file is this call's own: nobody else could have made it
            if (exclusive) {
                std::remove(path.c_str());
            }
            throw;
        }
    }

    void BDevStorage::formatStreams(CFile &file, const o_prefix_config &config)
    {
        const std::uint32_t block_size = config.m_block_size;
        const bool ext = config.hasExtSpace();
        std::vector<const BlockIOStream *> streams;
        auto tail = [&] {
            std::uint64_t end = reservedEnd(config);
            for (const BlockIOStream *stream : streams) {
                end = std::max(end, stream->tail());
            }
            return end;
        };
        // every stream first, while their first blocks lie past the end of the file
        DRAM_ChangeLogStreamT log(file, config.m_dram_changelog_offset, block_size, tail, AccessType::READ_WRITE);
        DRAM_IOStream dram(file, config.m_dram_io_offset, block_size, tail, AccessType::READ_WRITE,
                           config.m_dram_page_size);
        std::optional<DRAM_ChangeLogStreamT> ext_log;
        std::optional<DRAM_IOStream> ext_dram;
        streams = {&log, &dram};
        if (ext) {
            // copies: the packed fields cannot be bound to the forwarding references
            const std::uint64_t log_offset = config.m_ext_dram_changelog_offset;
            const std::uint64_t stream_offset = config.m_ext_dram_io_offset;
            const std::uint32_t dram_page_size = config.m_ext_dram_page_size;
            ext_log.emplace(file, log_offset, block_size, tail, AccessType::READ_WRITE);
            ext_dram.emplace(file, stream_offset, block_size, tail, AccessType::READ_WRITE, dram_page_size);
            streams.push_back(&*ext_log);
            streams.push_back(&*ext_dram);
        }
        std::uint32_t state_num = 0;
        {
            const SparsePair pair(SparsePair::tag_create(), dram.getDRAMPair());
            state_num = pair.getMaxStateNum();
        }
        dram.flushUpdates(state_num, log);
        dram.flush(true);
        failPoint("create.dram");
        log.flush(true);
        if (ext) {
            {
                const ExtSpace space(ExtSpace::tag_create(), ext_dram->getDRAMPair());
            }
            ext_dram->flushUpdates(state_num, *ext_log);
            ext_dram->flush(true);
            ext_log->flush(true);
            ext_log->close();
            ext_dram->close();
        }
        dram.close();
        log.close();
    }

    o_prefix_config BDevStorage::readConfig(const CFile &file)
    {
        o_prefix_config config;
        if (file.size() < sizeof(config)) {
            THROWF(IOException) << "Not a halvek file: " << file.getPath();
        }
        file.read(0, sizeof(config), &config);
        const std::uint64_t e = config.m_block_size;
        const std::uint64_t page = config.m_page_size;
        auto isBlock = [e](std::uint64_t offset) {
            return offset >= c_header_size && (offset - c_header_size) % e == 0;
        };
        const bool ext_none =
            config.m_ext_dram_io_offset == 0 && config.m_ext_dram_page_size == 0 && config.m_ext_dram_changelog_offset == 0;
        const bool valid =
            config.m_magic == o_prefix_config::c_magic && config.m_version == o_prefix_config::c_version &&
            isPowerOfTwo(page) && e > 32 && e % page == 0 && e % 8 == 0 && config.m_dram_page_size == e - 32 &&
            e - 32 <= 0xFFFF && isBlock(config.m_dram_io_offset) && isBlock(config.m_dram_changelog_offset) &&
            isBlock(config.m_dp_changelog_offset) && isBlock(config.m_meta_io_offset) && config.m_page_io_step >= 1 &&
            (ext_none || (isBlock(config.m_ext_dram_io_offset) && config.m_ext_dram_page_size == e - 32 &&
                          isBlock(config.m_ext_dram_changelog_offset)));
        if (!valid) {
            THROWF(IOException) << "Not a halvek file: " << file.getPath();
        }
        return config;
    }

    o_prefix_config BDevStorage::openConfig(CFile &file, AccessType access_type, StorageFlags options)
    {
        if (access_type == AccessType::READ_WRITE && options[StorageOptions::NO_LOAD]) {
            THROWF(IOException) << "Cannot open prefix in READ_WRITE mode with NO_LOAD option";
        }
        const o_prefix_config config = readConfig(file);
        if (access_type != AccessType::READ_WRITE) {
            return config;
        }
        // A creation that a crash interrupted leaves a file without a record in a DRAM change
        // log that holds nothing else a commit writes: it is formatted again. Any other such
        // file, or one whose data-page log head is damaged (which a writer would overwrite), is
        // left as it is.
        if (const std::optional<std::uint64_t> damaged = damagedLogHead(file, config)) {
            if (!isInterruptedCreation(file, config)) {
                if (*damaged == config.m_dram_changelog_offset) {
                    THROWF(IOException) << "Not a halvek file: " << file.getPath();
                }
                THROWF(IOException) << "BDevStorage: damaged change log head at offset " << *damaged << ": "
                                    << file.getPath();
            }
            file.truncate(0);
            const std::vector<char> header = headerBytes(config);
            file.write(0, header.size(), header.data());
            formatStreams(file, config);
            file.fsync();
            CFile::syncDirectory(file.getPath());
        }
        return config;
    }

    BDevStorage::BDevStorage(const std::string &path, AccessType access_type, const LockFlags &lock_flags,
                             std::optional<std::uint64_t> meta_io_step_size, StorageFlags options)
        : BaseStorage(access_type, options), m_file(path, access_type, lock_flags),
          m_config(openConfig(m_file, access_type, options)),
          m_dram_changelog(m_file, m_config.m_dram_changelog_offset, m_config.m_block_size, [this] { return tail(); },
                           access_type),
          m_dp_changelog(m_file, m_config.m_dp_changelog_offset, m_config.m_block_size, [this] { return tail(); },
                         access_type),
          m_meta_io(m_file, {&m_dp_changelog}, m_config.m_meta_io_offset, m_config.m_block_size,
                    [this] { return tail(); }, access_type, false, meta_io_step_size.value_or(c_default_meta_io_step)),
          m_dram_io(m_file, m_config.m_dram_io_offset, m_config.m_block_size, [this] { return tail(); }, access_type,
                    m_config.m_dram_page_size)
    {
        failPoint("open.streams");
        const std::uint32_t loaded_newest = load(options);
        const std::uint32_t page_size = m_config.m_page_size;
        const std::uint32_t block_size = m_config.m_block_size;
        const std::uint32_t step = m_config.m_page_io_step;
        if (access_type == AccessType::READ_WRITE) {
            // everything that can find the file damaged runs before the open's first write
            checkLogs();
            const std::optional<std::uint64_t> next = getNextStoragePageNum();
            m_dram_io.trashStale();
            if (m_ext_dram_io) {
                m_ext_dram_io->trashStale();
            }
            cutBack();
            if (next) {
                const std::uint64_t pages_per_block = block_size / page_size;
                std::uint64_t block = c_header_size + *next * page_size / block_size * block_size;
                auto index = static_cast<std::uint32_t>(*next % pages_per_block);
                if (index == 0) {
                    block -= block_size;
                    index = static_cast<std::uint32_t>(pages_per_block);
                }
                m_page_io = std::make_unique<Diff_IO>(c_header_size, m_file, page_size, block_size, block, index, step,
                                                      [this] { return blockIOTail(); });
            } else {
                m_page_io = std::make_unique<Diff_IO>(c_header_size, m_file, page_size, block_size, blockIOTail(), 0,
                                                      step, [this] { return blockIOTail(); }, 0);
            }
        } else {
            m_page_io = std::make_unique<Diff_IO>(c_header_size, m_file, page_size);
            if (!options[StorageOptions::NO_LOAD]) {
                refreshToNewest(loaded_newest);
                checkLogs();
            }
        }
    }

    void BDevStorage::checkLogs() const
    {
        const std::uint32_t state_num = m_sparse_pair->getMaxStateNum();
        // the DRAM pages of the state lost (a damaged chunk stream) read as an older state
        if (state_num != m_committed_state) {
            THROWF(IOException) << "Inconsistent state: DRAM changelog state number " << m_committed_state
                                << " does not match max known state number " << state_num;
        }
        const DP_ChangeLogT *last = m_dp_changelog.getLastChangeLogChunk();
        const std::uint32_t held = last ? last->getStateNum() : 0;
        if (held < state_num) {
            THROWF(IOException) << "Inconsistent state: DRAM state number " << state_num
                                << " exceeds DP changelog state number " << held;
        }
        // records read from a meta record's position on: the first one lies at the head
        const std::uint64_t head = m_dp_changelog.getHead();
        std::uint32_t first_state = 0;
        if (last && !m_dp_changelog.peekChunkAt(head, 0, &first_state, sizeof(first_state))) {
            THROWF(IOException) << "BDevStorage: damaged change log head at offset " << head << ": "
                                << m_file.getPath();
        }
        if (m_ext_dram_changelog) {
            const DRAM_ChangeLogT *ext = m_ext_dram_changelog->getLastChangeLogChunk();
            const std::uint32_t ext_held = ext ? ext->getStateNum() : 0;
            if (ext_held < state_num) {
                THROWF(IOException) << "Inconsistent state: DRAM state number " << state_num
                                    << " exceeds extension changelog state number " << ext_held;
            }
        }
    }

    BDevStorage::~BDevStorage() = default;

    std::uint32_t BDevStorage::load(StorageFlags options)
    {
        const AccessType access_type = getAccessType();
        const LogTail dram = readTail(m_dram_changelog, {});
        if (access_type == AccessType::READ_ONLY) {
            failPoint("open.log");
            // A commit writes all that its DRAM record announces before the record, so a reader
            // takes the rest of the file as it stands once the records are read: its size, and
            // the first blocks that the other streams read when they were made.
            m_file.refresh();
            for (BlockIOStream *stream : std::array<BlockIOStream *, 3>{&m_dp_changelog, &m_meta_io, &m_dram_io}) {
                stream->trySetStreamPos(stream->getHead(), 0);
            }
        }
        // copies: the packed fields cannot be bound to the forwarding references
        const std::uint32_t block_size = m_config.m_block_size;
        if (m_config.hasExtSpace()) {
            const std::uint64_t log_offset = m_config.m_ext_dram_changelog_offset;
            m_ext_dram_changelog = std::make_unique<DRAM_ChangeLogStreamT>(m_file, log_offset, block_size,
                                                                           [this] { return tail(); }, access_type);
        }
        m_committed_state =
            seekCommittedState(dram, m_dram_changelog, m_meta_io, m_dp_changelog, m_ext_dram_changelog.get());
        if (m_committed_state < dram.last.value_or(0)) {
            m_copy_limit = m_committed_state;
        }
        if (!options[StorageOptions::NO_LOAD]) {
            m_dram_io.load(m_dram_changelog, m_committed_state);
        }
        m_sparse_pair = std::make_unique<SparsePair>(m_dram_io.getDRAMPair(), access_type, options);
        DRAM_Pair ext_pair;
        if (m_ext_dram_changelog) {
            const std::uint64_t stream_offset = m_config.m_ext_dram_io_offset;
            const std::uint32_t dram_page_size = m_config.m_ext_dram_page_size;
            m_ext_dram_io = std::make_unique<DRAM_IOStream>(m_file, stream_offset, block_size,
                                                            [this] { return tail(); }, access_type, dram_page_size);
            m_ext_dram_io->load(*m_ext_dram_changelog, m_committed_state);
            ext_pair = m_ext_dram_io->getDRAMPair();
        }
        m_ext_space = std::make_unique<ExtSpace>(ext_pair, access_type);
        return dram.last.value_or(0);
    }

    void BDevStorage::cutBack()
    {
        std::vector<BlockIOStream *> streams = {&m_dram_changelog, &m_dp_changelog, &m_meta_io, &m_dram_io};
        if (m_ext_dram_io) {
            streams.push_back(m_ext_dram_changelog.get());
            streams.push_back(m_ext_dram_io.get());
        }
        bool wrote = false;
        for (BlockIOStream *stream : streams) {
            wrote = stream->beginCut() || wrote;
        }
        if (!wrote) {
            return;
        }
        // the trailers end the streams where they stand; the zeros after them only tidy up
        m_file.fsync();
        failPoint("open.cut");
        for (BlockIOStream *stream : streams) {
            stream->completeCut();
        }
        m_file.flush();
    }

    std::uint64_t BDevStorage::blockIOTail() const
    {
        std::uint64_t end = std::max({m_dram_io.tail(), m_meta_io.tail(), m_dram_changelog.tail(),
                                      m_dp_changelog.tail(), reservedEnd(m_config)});
        if (m_ext_dram_io) {
            end = std::max({end, m_ext_dram_io->tail(), m_ext_dram_changelog->tail()});
        }
        return end;
    }

    std::uint64_t BDevStorage::tail() const
    {
        const std::uint64_t end = blockIOTail();
        return m_page_io ? std::max(end, m_page_io->getPageIO().tail()) : end;
    }

    std::uint64_t BDevStorage::toAbsolute(std::uint64_t page_num) const
    {
        if (!hasExtSpace()) {
            return page_num;
        }
        REL_Index *index = m_ext_space->getREL_Index();
        if (!index) {
            THROWF(InternalException) << "REL_Index: page lookup failed on: " << page_num;
        }
        return index->getAbsolute(page_num);
    }

    void BDevStorage::checkWritable() const
    {
        if (getAccessType() != AccessType::READ_WRITE) {
            THROWF(IOException) << "BDevStorage::write: read-only storage: " << m_file.getPath();
        }
        if (m_failed) {
            THROWF(IOException) << "BDevStorage: an earlier commit failed, reopen the prefix: " << m_file.getPath();
        }
    }

    void BDevStorage::read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           AccessFlags options) const
    {
        StorageLock lock(m_mutex, getAccessType() == AccessType::READ_WRITE);
        _read(address, state_num, size, buffer, options);
    }

    void BDevStorage::_read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                            AccessFlags options, std::uint32_t *diff_count) const
    {
        if (options[AccessOptions::write] && getAccessType() == AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
        }
        if (diff_count) {
            *diff_count = 0;
        }
        const std::uint64_t page_size = m_config.m_page_size;
        auto *bytes = static_cast<std::uint8_t *>(buffer);
        const std::uint64_t first = address / page_size;
        for (std::uint64_t page_num = first; page_num < first + size / page_size; ++page_num, bytes += page_size) {
            SparseIndexQuery query(m_sparse_pair->getSparseIndex(), m_sparse_pair->getDiffIndex(), page_num,
                                   state_num);
            if (query.empty()) {
                if (options[AccessOptions::read]) {
                    THROWF(IOException) << "BDevStorage::read: page not found: " << page_num << ", state: " << state_num;
                }
                std::memset(bytes, 0, page_size);
                continue;
            }
            if (const std::uint64_t base = query.getBaseStoragePageNum(); base != 0) {
                m_page_io->read(toAbsolute(base), bytes);
            } else {
                std::memset(bytes, 0, page_size);
            }
            std::uint32_t diff_state = 0;
            std::uint64_t diff_page = 0;
            while (query.next(diff_state, diff_page)) {
                m_page_io->applyFrom(toAbsolute(diff_page), bytes, {page_num, diff_state});
                if (diff_count) {
                    ++*diff_count;
                }
            }
        }
    }

    void BDevStorage::write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        checkWritable();
        const std::uint64_t page_size = m_config.m_page_size;
        const auto *bytes = static_cast<const std::uint8_t *>(buffer);
        SparseIndex &sparse = m_sparse_pair->getSparseIndex();
        const std::uint64_t first = address / page_size;
        for (std::uint64_t page_num = first; page_num < first + size / page_size; ++page_num, bytes += page_size) {
            const auto stored = sparse.find(page_num, state_num);
            if (stored && stored->m_state_num != 0 && stored->m_state_num == state_num) {
                m_page_io->write(toAbsolute(stored->m_storage_page_num), bytes);
                continue;
            }
            bool first_of_run = false;
            std::uint64_t storage_page_num = m_page_io->append(bytes, &first_of_run);
            if (hasExtSpace()) {
                storage_page_num = m_ext_space->getREL_Index()->assignRelative(storage_page_num, first_of_run);
            }
            sparse.insert(SI_Item(page_num, state_num, storage_page_num));
        }
    }

    bool BDevStorage::tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t, const void *buffer,
                                    const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        checkWritable();
        const std::uint64_t page_num = address / m_config.m_page_size;
        SparseIndex &sparse = m_sparse_pair->getSparseIndex();
        DiffIndex &diff = m_sparse_pair->getDiffIndex();
        // A page that already has a version in this state, full or diff, takes its change in full:
        // a second diff of one state would be chained, and never applied.
        std::uint32_t mutation = 0;
        if (hvk::tryFindMutation(sparse, diff, page_num, state_num, mutation) && mutation == state_num) {
            return false;
        }
        SparseIndexQuery query(sparse, diff, page_num, state_num);
        if (!query.leftLessThan(max_chain)) {
            return false;
        }
        bool first_of_run = false;
        auto [diff_page, spilled] = m_page_io->appendDiff(buffer, {page_num, state_num}, diffs, &first_of_run);
        if (hasExtSpace()) {
            diff_page = m_ext_space->getREL_Index()->assignRelative(diff_page, first_of_run);
        }
        diff.insert(page_num, state_num, diff_page, spilled);
        return true;
    }

    bool BDevStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                      std::uint32_t &mutation_id) const
    {
        StorageLock lock(m_mutex, getAccessType() == AccessType::READ_WRITE);
        std::uint32_t found = 0;
        if (!hvk::tryFindMutation(m_sparse_pair->getSparseIndex(), m_sparse_pair->getDiffIndex(), page_num,
                                  state_num, found)) {
            return false;
        }
        mutation_id = found;
        return true;
    }

    std::uint32_t BDevStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t mutation = 0;
        if (!tryFindMutation(page_num, state_num, mutation)) {
            THROWF(IOException) << "BDevStorage::findMutation: page_num " << page_num << " not found, state: "
                                << state_num;
        }
        return mutation;
    }

    std::uint32_t BDevStorage::getMaxStateNum() const { return m_sparse_pair->getMaxStateNum(); }

    std::optional<std::uint32_t> BDevStorage::getMaxExtStateNum() const
    {
        if (getAccessType() == AccessType::READ_ONLY) {
            return std::nullopt;
        }
        return getMaxStateNum();
    }

    std::optional<std::uint64_t> BDevStorage::getNextStoragePageNum() const
    {
        if (getStorageOptions()[StorageOptions::NO_LOAD]) {
            return (m_file.size() - std::min(m_file.size(), c_header_size)) / m_config.m_page_size;
        }
        const std::optional<std::uint64_t> next = m_sparse_pair->getNextStoragePageNum();
        if (!next || !hasExtSpace()) {
            return next;
        }
        return toAbsolute(*next);
    }

    bool BDevStorage::flush(ProcessTimer *timer)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        std::optional<ProcessTimer> timing;
        if (timer) {
            timing.emplace("BDevStorage::flush", timer);
        }
        if (getAccessType() != AccessType::READ_WRITE) {
            THROWF(IOException) << "BDevStorage::flush error: read-only stream";
        }
        checkWritable();
        if (m_sparse_pair->getChangeLogSize() == 0) {
            return false;
        }
        const std::uint32_t state_num = m_sparse_pair->getMaxStateNum();
        try {
            failPoint("flush.begin");
            m_meta_io.checkAndAppend(state_num);
            m_page_io->flush();
            // the file's size, established here, stands while the following commits fill the block
            m_page_io->getPageIO().padBlock();
            failPoint("flush.pages");
            bool first_of_run = false;
            std::uint64_t end_page_num = m_page_io->getPageIO().getEndPageNum(&first_of_run);
            if (hasExtSpace()) {
                end_page_num = m_ext_space->getREL_Index()->assignRelative(end_page_num, first_of_run);
            }
            m_sparse_pair->extractChangeLog(m_dp_changelog, end_page_num);
            m_dram_io.flushUpdates(state_num, m_dram_changelog);
            failPoint("flush.dram");
            if (m_ext_dram_io) {
                m_ext_space->commit();
                m_ext_dram_io->flushUpdates(state_num, *m_ext_dram_changelog);
            }
            // every byte and block this commit adds; the old tails' trailers are held back
            m_meta_io.flushModified();
            m_dp_changelog.flushData();
            m_dram_io.flushModified();
            m_dram_changelog.flushData();
            if (m_ext_dram_io) {
                m_ext_dram_io->flushModified();
                m_ext_dram_changelog->flushData();
            }
            failPoint("flush.data");
            m_file.syncData();
            failPoint("flush.synced");
            m_dp_changelog.flushTrailer();
            failPoint("flush.dp_trailer");
            if (m_ext_dram_io) {
                m_ext_dram_changelog->flushTrailer();
                failPoint("flush.ext_trailer");
            }
            // the commit point
            m_dram_changelog.flushTrailer();
            failPoint("flush.committed");
            // only trailers since the sync, in place: the size stands
            m_file.syncData();
            failPoint("flush.done");
        } catch (...) {
            m_failed = true;
            throw;
        }
        m_committed_state = state_num;
        m_sparse_pair->commit();
        m_dram_io.onCommitted();
        if (m_ext_dram_io) {
            m_ext_dram_io->onCommitted();
        }
        return true;
    }

    void BDevStorage::close()
    {
        if (m_closed) {
            return;
        }
        if (getAccessType() == AccessType::READ_WRITE && !m_failed) {
            flush();
        }
        m_closed = true;
        if (!m_failed) {
            if (m_ext_dram_io) {
                m_ext_dram_io->close();
                m_ext_dram_changelog->close();
            }
            m_dram_io.close();
            m_dram_changelog.close();
            m_dp_changelog.close();
            m_meta_io.close();
        }
        m_file.close();
    }

    void BDevStorage::getStats(const StatsCallback &callback) const
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        const auto [rand_reads, rand_writes] = m_file.getRandOps();
        const auto [bytes_read, bytes_written] = m_file.getIOBytes();
        const auto [total_bytes, diff_bytes] = m_page_io->getStats();
        callback("dram_io_rand_ops", m_dram_io.getRandOpsCount());
        callback("dram_io_size", m_dram_io.getDRAMPrefix()->size());
        callback("file_rand_read_ops", rand_reads);
        callback("file_rand_write_ops", rand_writes);
        callback("file_bytes_read", bytes_read);
        callback("file_bytes_written", bytes_written);
        callback("dp_size_total", m_sparse_pair->size() * m_config.m_page_size);
        callback("prefix_size", m_file.size());
        callback("page_io_total_bytes", total_bytes);
        callback("page_io_diff_bytes", diff_bytes);
        if (m_ext_dram_io) {
            callback("ext_dram_io_size", m_ext_dram_io->getDRAMPrefix()->size());
        }
    }

    std::pair<std::uint64_t, std::uint64_t> BDevStorage::getDiff_IOStats() const
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        return m_page_io->getStats();
    }

    std::uint64_t BDevStorage::getLastUpdated() const { return m_file.getLastModifiedTime(); }

    bool BDevStorage::beginRefresh()
    {
        if (getAccessType() != AccessType::READ_ONLY) {
            THROWF(IOException) << "BDevStorage::refresh allowed only in read-only mode";
        }
        if (!m_refresh_pending) {
            m_refresh_pending = m_dram_changelog.refresh();
        }
        return m_refresh_pending;
    }

    bool BDevStorage::completeRefresh(const RefreshCallback &callback)
    {
        bool applied = false;
        std::uint32_t newest = 0;
        refreshAll(callback, applied, newest);
        return applied;
    }

    BDevStorage::RefreshEnd BDevStorage::refreshAll(const RefreshCallback &callback, bool &applied,
                                                    std::uint32_t &newest)
    {
        struct ClearPending
        {
            bool &m_flag;
            ~ClearPending() { m_flag = false; }
        } clear{m_refresh_pending};
        for (;;) {
            const RefreshEnd end = refreshCycle(callback, newest);
            if (end != RefreshEnd::applied) {
                return end;
            }
            applied = true;
            m_refresh_pending = false;
            if (!beginRefresh()) {
                return end;
            }
        }
    }

    void BDevStorage::refreshToNewest(std::uint32_t loaded_newest)
    {
        for (int attempt = 1; beginRefresh(); ++attempt) {
            bool applied = false;
            std::uint32_t newest = loaded_newest;
            if (refreshAll({}, applied, newest) != RefreshEnd::rolled_back || applied || newest <= loaded_newest) {
                return;
            }
            if (attempt == c_open_refresh_attempts) {
                THROWF(IOException) << "BDevStorage: unable to open at a complete state: " << m_file.getPath();
            }
            std::this_thread::sleep_for(c_open_refresh_pause);
        }
    }

    BDevStorage::RefreshEnd BDevStorage::refreshCycle(const RefreshCallback &callback, std::uint32_t &newest)
    {
        BlockIOStream::State dram_start;
        BlockIOStream::State ext_start;
        m_dram_changelog.saveState(dram_start);
        if (m_ext_dram_changelog) {
            m_ext_dram_changelog->saveState(ext_start);
        }
        auto rollBack = [&] {
            m_dram_io.dropPendingChanges();
            m_dram_changelog.restoreState(dram_start);
            m_dram_changelog.refresh();
            if (m_ext_dram_changelog) {
                m_ext_dram_io->dropPendingChanges();
                m_ext_dram_changelog->restoreState(ext_start);
                m_ext_dram_changelog->refresh();
            }
        };
        try {
            // the newest state of the last attempt whose chunks did not fit
            std::optional<std::uint32_t> tried;
            for (;;) {
                const std::optional<std::uint32_t> state_num = m_dram_io.beginApplyChanges(m_dram_changelog);
                if (!state_num) {
                    return RefreshEnd::nothing_new;
                }
                newest = std::max(newest, *state_num);
                failPoint("refresh.read");
                std::optional<std::uint32_t> ext_state_num;
                if (m_ext_dram_changelog) {
                    // no extension record above the DRAM state: a commit past it is not complete
                    m_ext_dram_changelog->refresh();
                    ext_state_num = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog, *state_num);
                    // every commit has its extension record, written before its DRAM record
                    if (ext_state_num != state_num) {
                        THROWF(IOException) << "BDevStorage::refresh: extension change log record of state "
                                            << *state_num << " not readable yet";
                    }
                }
                const bool fits = m_dram_io.pendingChangesFit(*state_num) &&
                                  (!ext_state_num || m_ext_dram_io->pendingChangesFit(*ext_state_num));
                // A chunk these records list was rewritten before it was read, by a newer commit or
                // the open one. With newer records, all of them are read again from the cycle's
                // start; without, only the open commit can have touched it, and that one rewrites
                // no chunk the state needs. Newer records announced that cannot be read whole end
                // the refresh: each attempt reads further, or it is the last.
                if (!fits && m_dram_changelog.refresh()) {
                    rollBack();
                    if (tried && *state_num <= *tried) {
                        return RefreshEnd::rolled_back;
                    }
                    tried = state_num;
                    continue;
                }
                // read everything before anything changes
                const std::vector<std::vector<std::uint8_t>> records = readChangedPages(*state_num);
                m_dram_io.completeApplyChanges(*state_num, true);
                if (ext_state_num) {
                    m_ext_dram_io->completeApplyChanges(*ext_state_num, true);
                }
                if (m_ext_dram_io) {
                    m_ext_space->refresh();
                }
                m_sparse_pair->refresh();
                const std::uint32_t max_state = m_sparse_pair->getMaxStateNum();
                if (*state_num != max_state) {
                    THROWF(InternalException) << "Inconsistent state: DRAM changelog state number " << *state_num
                                              << " does not match max known state number " << max_state;
                }
                m_committed_state = *state_num;
                for (std::size_t i = 0; callback && i < records.size(); ++i) {
                    const DP_ChangeLogT &record = DP_ChangeLogT::__const_ref(records[i].data());
                    for (const std::uint64_t page_num : record) {
                        callback(page_num, record.getStateNum());
                    }
                }
                m_meta_io.refresh();
                return RefreshEnd::applied;
            }
        } catch (const IOException &) {
            rollBack();
            return RefreshEnd::rolled_back;
        }
    }

    void BDevStorage::catchUpExtSpace()
    {
        std::optional<std::uint32_t> tried;
        for (;;) {
            BlockIOStream::State start;
            m_ext_dram_changelog->saveState(start);
            m_ext_dram_changelog->refresh();
            const std::optional<std::uint32_t> state_num = m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog);
            if (!state_num) {
                return;
            }
            // as in a refresh: a chunk rewritten before it was read is read again with the newer
            // records, as long as each attempt reads further; without them only the open commit
            // touched it
            if (!m_ext_dram_io->pendingChangesFit(*state_num) && m_ext_dram_changelog->refresh() &&
                (!tried || *state_num > *tried)) {
                tried = state_num;
                m_ext_dram_io->dropPendingChanges();
                m_ext_dram_changelog->restoreState(start);
                continue;
            }
            m_ext_dram_io->completeApplyChanges(*state_num, true);
            m_ext_space->refresh();
        }
    }

    std::vector<std::vector<std::uint8_t>> BDevStorage::readChangedPages(std::uint32_t state_num)
    {
        std::vector<std::vector<std::uint8_t>> records;
        BlockIOStream::State start;
        m_dp_changelog.saveState(start);
        try {
            m_dp_changelog.refresh();
            bool reached = state_num == 0;
            while (!reached) {
                const DP_ChangeLogT *record = m_dp_changelog.readChangeLogChunkUpTo(state_num);
                if (!record) {
                    break;
                }
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(record);
                records.emplace_back(bytes, bytes + record->sizeOf());
                reached = record->getStateNum() == state_num;
            }
            if (!reached && !m_dp_changelog.eos()) {
                const DP_ChangeLogT *later = m_dp_changelog.readChangeLogChunk();
                THROWF(InternalException) << "Inconsistent state: DP changelog state number "
                                          << (later ? later->getStateNum() : 0) << " exceeds max known state number "
                                          << state_num;
            }
            if (!reached) {
                // written before the state's commit point, so only a read that raced a write misses it
                THROWF(IOException) << "BDevStorage::refresh: DP changelog record of state " << state_num
                                    << " not readable yet";
            }
        } catch (const IOException &) {
            if (!records.empty()) {
                m_dp_changelog.restoreState(start);
            }
            throw;
        }
        return records;
    }

    void BDevStorage::fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                                         const ChangeLogCallback &callback) const
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (m_file.size() < m_config.m_dp_changelog_offset + m_config.m_block_size) {
            // no record was ever written
            return;
        }
        if (m_dp_changelog.isModified()) {
            THROWF(IOException) << "BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed "
                                   "first";
        }
        std::uint32_t limit = m_committed_state;
        if (end_state) {
            if (*end_state == 0) {
                return;
            }
            limit = std::min(limit, *end_state - 1);
        }
        BlockIOStream::State saved;
        m_dp_changelog.saveState(saved);
        try {
            std::vector<std::uint8_t> out;
            if (const o_meta_log *record = m_meta_io.lowerBound(begin_state, out)) {
                const auto items = record->getMetaItems();
                m_dp_changelog.setStreamPos(items.at(0).m_address, items.at(0).m_stream_pos);
            } else {
                m_dp_changelog.setStreamPosHead();
            }
            while (const DP_ChangeLogT *record = m_dp_changelog.readChangeLogChunkUpTo(limit)) {
                if (record->getStateNum() >= begin_state) {
                    callback(*record);
                }
            }
        } catch (...) {
            m_dp_changelog.restoreState(saved);
            throw;
        }
        m_dp_changelog.restoreState(saved);
    }

}
