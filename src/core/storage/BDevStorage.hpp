// BDevStorage: the storage of one prefix file. After the 4096-byte header (o_prefix_config) the
// file is a sequence of blocks: those of the block streams (the DRAM stream and its change log,
// the data-page change log, the meta stream, and with an extension space its DRAM stream and
// change log) and the steps of the data-page area, each new one taken at the end of everything.
// Page versions are appended, never overwritten once committed; the page indexes (sparse and
// diff index, and the relative page index of the extension space) live in DRAM spaces persisted
// as chunks. One process writes (the lock file path + ".lock" keeps a second writer out); any
// number read, following the writer through refresh.
//
// Commit (flush): every new byte and block of the commit first (data and diff pages, DRAM chunks,
// the new log records), sync; then the old tails' trailers of the data-page, extension and DRAM
// change logs, sync. Written in that order, the DRAM record is what makes the state visible to
// readers (the commit point); on disk the state counts once all three records are whole, since a
// power failure before the second sync may keep any of the trailers. A crash anywhere leaves the
// previous state or the new one: opening takes the newest state that every log holds, cuts back
// whatever a crashed commit left after its records, and finishes a creation a crash interrupted;
// a log that holds less than a crash leaves (a damaged head, a lag) is refused as it is.
//
// Thread-safety: one shared mutex; reads of a read-only storage hold it shared, everything else
// (a read-write storage's lookups reorganise index nodes) exclusively. beginRefresh,
// completeRefresh and close take none: their caller keeps every other operation out.
// Invariant: after open, the data-page and extension logs stand right after the record of the
// newest complete state; a writer's streams all stand at their ends.
//
// Syncs: the first sync of a commit follows zeros written over the rest of the data-page block
// the file ends in, so the commits that fill the block leave the file's size as it is; a sync is
// fdatasync unless the size changed since the last one (then fsync), and the trailers, written
// in place, sync no size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <core/storage/BaseStorage.hpp>
#include <core/storage/CFile.hpp>
#include <core/storage/ChangeLogIOStream.hpp>
#include <core/storage/DRAM_IOStream.hpp>
#include <core/storage/Diff_IO.hpp>
#include <core/storage/ExtSpace.hpp>
#include <core/storage/MetaIOStream.hpp>
#include <core/storage/SparsePair.hpp>
#include <core/storage/o_prefix_config.hpp>

namespace hvk
{

    class BDevStorage : public BaseStorage
    {
    public:
        static constexpr std::uint32_t c_default_page_size = 4096;
        static constexpr std::uint32_t c_default_dram_page_size = 16128;
        static constexpr std::uint64_t c_default_meta_io_step = 16777216;

        // Creates a new prefix file under its lock file: e = the DRAM page size request plus 32
        // rounded up to whole pages, the page-IO step (bytes) rounded up to whole blocks; the file
        // and its directory are synced. IOException "File already exists: " + path for a file with
        // content, with exclusive for any file (see CFile::create), which a failure then removes
        // only once this call made it; InputException "Invalid page size: " + size, "Invalid DRAM
        // page size: " + size.
        static void create(const std::string &path, std::optional<std::uint64_t> page_size = {},
                           std::uint32_t dram_page_size = c_default_dram_page_size,
                           std::optional<std::uint64_t> page_io_step_size = {}, const LockFlags &lock_flags = {},
                           bool exclusive = false);

        // Opens a prefix file; read-write takes its lock file. IOException "Not a halvek file: " +
        // path, "Cannot open prefix in READ_WRITE mode with NO_LOAD option", "Inconsistent state:
        // ..." (see checkLogs), "BDevStorage: damaged change log head at offset " + offset + ": " +
        // path, a reader's "BDevStorage: unable to open at a complete state: " + path. A read-only
        // storage starts at the newest complete state; a read-write open that raises has written
        // nothing.
        BDevStorage(const std::string &path, AccessType access_type, const LockFlags &lock_flags = {},
                    std::optional<std::uint64_t> meta_io_step_size = {}, StorageFlags options = {});
        // Does not flush (see close).
        ~BDevStorage() override;

        // A page with no version at or below the state: zeros, or with read in the options
        // IOException "BDevStorage::read: page not found: " + page + ", state: " + state.
        void read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  AccessFlags options) const override;
        // The same, counting the diffs applied.
        void _read(Address address, std::uint32_t state_num, std::uint64_t size, void *buffer, AccessFlags options,
                   std::uint32_t *diff_count = nullptr) const;
        void write(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override;
        // False, storing nothing, for a page with any version in the state or max_chain diffs on
        // its base already.
        bool tryWriteDiffs(Address address, std::uint32_t state_num, std::uint64_t size, const void *buffer,
                           const std::vector<std::uint16_t> &diffs, std::uint32_t max_chain) override;
        // IOException "BDevStorage::findMutation: page_num " + page + " not found, state: " + state.
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_id) const override;
        std::uint64_t getPageSize() const override { return m_config.m_page_size; }
        std::uint32_t getMaxStateNum() const override;
        // The commit point. IOException "BDevStorage::flush error: read-only stream"; after a flush
        // failed past its point of no return every write and flush raises IOException
        // "BDevStorage: an earlier commit failed, reopen the prefix: " + path.
        bool flush(ProcessTimer *timer = nullptr) override;
        // Flushes a read-write storage, then closes the streams and the file (releasing the lock).
        void close() override;
        // "dram_io_rand_ops", "dram_io_size", "file_rand_read_ops", "file_rand_write_ops",
        // "file_bytes_read", "file_bytes_written", "dp_size_total", "prefix_size",
        // "page_io_total_bytes", "page_io_diff_bytes" and, with an extension space, "ext_dram_io_size".
        void getStats(const StatsCallback &callback) const override;
        // IOException "BDevStorage::refresh allowed only in read-only mode".
        bool beginRefresh() override;
        // Takes in every complete commit since the last refresh; true when the state moved.
        bool completeRefresh(const RefreshCallback &callback) override;
        // The file's last-write time.
        std::uint64_t getLastUpdated() const override;
        // The data-page change log records of the committed states from begin_state, below
        // end_state when given. IOException "BDevStorage::fetchChangeLogs: dp-changelog is modified
        // and needs to be flushed first".
        void fetchDP_ChangeLogs(std::uint32_t begin_state, std::optional<std::uint32_t> end_state,
                                const ChangeLogCallback &callback) const override;
        BDevStorage &asFile() override { return *this; }

        // Copies the newest committed state of this storage into the destination (created with
        // an extension space, opened read-write): its streams, its data pages, and a relative
        // page index of the destination's own layout. Of a file that a crash left with a newest
        // DRAM change log record the other logs lack, the state before it (as an open takes).
        // IOException "BDevStorage::copyTo: destination storage must have ext-space initialized",
        // "BDevStorage::copyTo: failed to copy DP changelog", "BDevStorage::copyTo: inconsistent
        // max_state_num in DP changelog: " + state + " != " + state.
        void copyTo(BDevStorage &destination);

        std::uint32_t getDRAMPageSize() const { return m_config.m_dram_page_size; }
        // With NO_LOAD the pages the file holds; else one past the highest recorded (absolute).
        std::optional<std::uint64_t> getNextStoragePageNum() const;
        // None for a read-only storage.
        std::optional<std::uint32_t> getMaxExtStateNum() const;
        void fsync() { m_file.fsync(); }
        const std::string &getFileName() const { return m_file.getPath(); }
        std::uint64_t getMetaIOStepSize() const { return m_meta_io.getStepSize(); }
        std::uint32_t getPageIOBlockSize() const { return m_config.m_block_size; }
        // Blocks per step.
        std::uint32_t getPageIOStep() const { return m_config.m_page_io_step; }
        bool hasExtSpace() const { return m_ext_space && m_ext_space->isPresent(); }
        // (bytes of pages written, of which diff pages)
        std::pair<std::uint64_t, std::uint64_t> getDiff_IOStats() const;
        const o_prefix_config &getConfig() const { return m_config; }
        const Page_IO &getPageIO() const { return m_page_io->getPageIO(); }
        const ExtSpace &getExtSpace() const { return *m_ext_space; }

    private:
        // Reads and checks the header; a read-write open finishes an interrupted creation first.
        static o_prefix_config openConfig(CFile &file, AccessType access_type, StorageFlags options);
        static o_prefix_config readConfig(const CFile &file);
        // The first streams of a file: the DRAM stream and log with empty page indexes (and the
        // extension space's), as a commit of state 0.
        static void formatStreams(CFile &file, const o_prefix_config &config);

        std::uint64_t tail() const;
        std::uint64_t blockIOTail() const;
        // Opens what the DRAM spaces hold: indexes and the extension space. Writes nothing. The
        // newest state the DRAM change log held.
        std::uint32_t load(StorageFlags options);
        // Writer: cuts every stream back to its position (what a crashed commit left behind).
        void cutBack();
        // That the DRAM pages loaded are of the committed state, and that the data-page and
        // extension logs hold it, the former from its head. IOException "Inconsistent state: DRAM
        // changelog state number ... does not match max known state number ...", "Inconsistent
        // state: DRAM state number ... exceeds DP changelog state number ..." (or "... extension
        // changelog state number ..."), "BDevStorage: damaged change log head at offset " +
        // offset + ": " + path.
        void checkLogs() const;
        void checkWritable() const;
        std::uint64_t toAbsolute(std::uint64_t page_num) const;
        enum class RefreshEnd
        {
            applied,
            nothing_new,
            // a record or chunk could not be read whole: the streams stand where the cycle began
            rolled_back
        };
        // One refresh cycle; newest rises to the newest state it read records of.
        RefreshEnd refreshCycle(const RefreshCallback &callback, std::uint32_t &newest);
        // Cycles while they apply and more may wait; how the last ended, applied set when any did.
        RefreshEnd refreshAll(const RefreshCallback &callback, bool &applied, std::uint32_t &newest);
        // Reader's open: the load took the chunks as it found them, some perhaps rewritten under
        // it by commits past the log's newest state, which a refresh reads again. Pages of mixed
        // states are never served: a refresh that rolls back over such commits is tried again, a
        // few times a short while apart (one over the records the load saw leaves its state
        // whole). IOException "BDevStorage: unable to open at a complete state: " + path.
        void refreshToNewest(std::uint32_t loaded_newest);
        // Reader: applies the extension space's new records up to the newest (prefix copy).
        void catchUpExtSpace();
        // The data-page change log records that follow the log's position, up to the state's, read
        // with or without a callback, so that the log keeps up with the state.
        std::vector<std::vector<std::uint8_t>> readChangedPages(std::uint32_t state_num);

        CFile m_file;
        const o_prefix_config m_config;
        DRAM_ChangeLogStreamT m_dram_changelog;
        mutable DP_ChangeLogStreamT m_dp_changelog;
        mutable MetaIOStream m_meta_io;
        DRAM_IOStream m_dram_io;
        std::unique_ptr<SparsePair> m_sparse_pair;
        std::unique_ptr<DRAM_ChangeLogStreamT> m_ext_dram_changelog;
        std::unique_ptr<DRAM_IOStream> m_ext_dram_io;
        std::unique_ptr<ExtSpace> m_ext_space;
        std::unique_ptr<Diff_IO> m_page_io;
        // the state of the newest complete commit this storage knows
        std::uint32_t m_committed_state = 0;
        // set when the open passed over the DRAM change log's newest record, whose commit the
        // other logs do not hold whole: the state a copy stops at
        std::optional<std::uint32_t> m_copy_limit;
        bool m_refresh_pending = false;
        bool m_failed = false;
        bool m_closed = false;
        mutable std::shared_mutex m_mutex;
    };

}
