// DRAM_IOStream: persists a DRAM space (the storage's page indexes) in a block stream without
// checksums, one chunk per block: a 20-byte o_dram_chunk_header {u64 hash, u32 state, u64 page}
// then the page. The hash is murmurhash64A of the page with seed page number + state number.
// A commit writes every dirty DRAM page as a chunk stamped with its state (in place over a free
// chunk, preferably the one that held the page before, writing only the bytes that differ; else
// appended) and queues the DRAM change log record listing them; loading takes, per page, the
// newest valid chunk up to the last recorded state. A reader follows a writer by fetching the
// chunks that new change log records list.
//
// Chunk reuse: a chunk that a commit frees becomes reusable only once that commit reached its
// commit point (onCommitted), and a commit never rewrites a chunk listed in the last record. So
// a crash mid-commit loses no page of the previous state, and a chunk a reader finds rewritten
// for state M + 1 held nothing it needs at state M.
// Not thread-safe: the storage serialises it.
// Invariant: a chunk address is in at most one of the page map, the free chunks and the chunks
// freed by the open commit.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <core/dram/DRAMSpace.hpp>
#include <core/storage/BlockIOStream.hpp>
#include <core/storage/ChangeLogIOStream.hpp>

namespace hvk
{

#pragma pack(push, 1)
    class o_dram_chunk_header
    {
    public:
        std::uint64_t m_hash = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_page_num = 0;

        o_dram_chunk_header() = default;
        o_dram_chunk_header(std::uint64_t hash, std::uint32_t state_num, std::uint64_t page_num)
            : m_hash(hash), m_state_num(state_num), m_page_num(page_num)
        {
        }

        // The hash of page bytes for this header's page and state.
        std::uint64_t calculateHash(const void *bytes, std::uint64_t size) const;
        // Empty: holds no page.
        bool operator!() const { return m_hash == 0 && m_state_num == 0 && m_page_num == 0; }
    };
#pragma pack(pop)
    static_assert(sizeof(o_dram_chunk_header) == 20);

    // A raw chunk image: the length field, the header at byte 4, the page at byte 24.
    using DRAM_ChunkImage = std::vector<std::uint8_t>;
    using DRAM_ChunkMap = std::unordered_map<std::uint64_t, DRAM_ChunkImage>;

    struct DRAM_PageInfo
    {
        std::uint32_t m_state_num;
        std::uint64_t m_address;
    };

    // IOException "isDRAM_ChunkValid: invalid chunk size" when fewer than page_size bytes.
    bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header &header, const std::uint8_t *begin,
                           const std::uint8_t *end);
    bool isDRAM_ChunkValid(std::uint32_t page_size, const DRAM_ChunkImage &image);
    o_dram_chunk_header getDRAM_ChunkHeader(const DRAM_ChunkImage &image);
    std::uint32_t getDRAM_ChunkStateNum(const DRAM_ChunkImage &image);

    class DRAM_IOStream : public BlockIOStream
    {
    public:
        // Nothing is read until load.
        DRAM_IOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                      AccessType access_type, std::uint32_t dram_page_size);
        DRAM_IOStream(DRAM_IOStream &&other) noexcept;

        // Reads the change log to its end (up to max_state when given) and loads the newest
        // valid chunk of every page up to that state; a read-write stream keeps the others for
        // trashStale. Nothing without a record. Writes nothing. IOException "DRAM_IOStream::load
        // error: unaligned block".
        void load(DRAM_ChangeLogStreamT &change_log, std::optional<std::uint32_t> max_state = {});
        // Zeroes and frees the chunks that load passed over (invalid, or of a commit that never
        // completed), before a writer's first commit may reuse their space.
        void trashStale();
        // Writes every dirty DRAM page as a chunk of the state and appends the change log record
        // to the log's buffer. IOException "DRAM_IOStream::flushUpdates error: read-only stream".
        void flushUpdates(std::uint32_t state_num, DRAM_ChangeLogStreamT &change_log);
        // The commit flushUpdates served reached its commit point.
        void onCommitted();

        // Reader: collects the chunks that new records (up to max_state) list; the newest state
        // read. InternalException "DRAM_IOStream::applyChanges require read-only stream".
        std::optional<std::uint32_t> beginApplyChanges(DRAM_ChangeLogStreamT &change_log,
                                                       std::optional<std::uint32_t> max_state = {});
        // Applies the collected chunks up to max_state and drops them. False, with nothing
        // applied, when a chunk is invalid or carries a state above max_state + 1, which a
        // newer commit may have rewritten; lenient skips such chunks instead.
        bool completeApplyChanges(std::uint32_t max_state, bool lenient = false);
        // Whether completeApplyChanges would apply the collected chunks without leniency.
        bool pendingChangesFit(std::uint32_t max_state) const;
        void dropPendingChanges() { m_pending_chunks.clear(); }

        // The rule by which a chunk becomes its page's current version: the page's bytes to copy
        // the chunk into, or null when the chunk is skipped. in_range: its state is at most
        // max_state + 1.
        std::uint8_t *updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *loaded,
                                     const o_dram_chunk_header &header, std::uint32_t max_state,
                                     bool *in_range = nullptr);
        std::uint8_t *updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *loaded,
                                     const o_dram_chunk_header &header, const std::uint8_t *bytes,
                                     std::uint32_t max_state, bool *in_range = nullptr);
        // Frees the chunk and zeroes it in the file.
        void trashDRAMPage(std::uint64_t address);
        DRAM_ChunkImage getTrashDRAMPage() const;

        DRAM_Pair getDRAMPair() const { return {m_prefix, m_allocator}; }
        const std::shared_ptr<DRAM_Prefix> &getDRAMPrefix() const { return m_prefix; }
        const std::shared_ptr<DRAM_Allocator> &getDRAMAllocator() const { return m_allocator; }
        bool empty() const { return m_prefix->empty(); }
        std::uint32_t getDRAMPageSize() const { return m_dram_page_size; }
        // IOException "DRAM_IOStream::getAllocatedSize require read/write stream".
        std::uint64_t getAllocatedSize() const;
        std::uint64_t getRandOpsCount() const { return m_rand_ops; }
        // "(" page ": state_num=" state ", address=" chunk "),", by ascending page.
        std::ostream &dumpPageMap(std::ostream &os) const;

    private:
        void freeChunk(std::uint64_t address);

        const std::uint32_t m_dram_page_size;
        const std::uint64_t m_chunk_size;
        // page -> the free chunk that held it last, reused for it first (it may have been reused
        // for another page and freed again since: only the bytes written depend on it)
        std::unordered_map<std::uint32_t, std::uint64_t> m_held_chunks;
        std::unordered_set<std::uint64_t> m_free_chunks;
        // chunk address -> the page it held, freed by the open commit
        std::unordered_map<std::uint64_t, std::uint32_t> m_freed_chunks;
        std::unordered_map<std::uint32_t, DRAM_PageInfo> m_page_map;
        std::shared_ptr<DRAM_Prefix> m_prefix;
        std::shared_ptr<DRAM_Allocator> m_allocator;
        DRAM_ChunkMap m_pending_chunks;
        // passed over by load, not yet trashed
        std::vector<std::uint64_t> m_stale_chunks;
        std::uint64_t m_rand_ops = 0;
    };

    // Reads the records that follow the log's position (up to max_state), calling back with each,
    // and the chunks they list into the map; the newest state read. On an IOException the log is
    // put back and the map emptied.
    std::optional<std::uint32_t>
    fetchDRAM_IOChanges(const DRAM_IOStream &stream, DRAM_ChangeLogStreamT &change_log, DRAM_ChunkMap &chunks,
                        std::optional<std::uint32_t> max_state = {},
                        const std::function<void(const DRAM_ChangeLogT &)> &callback = {});
    // Writes every valid image over its chunk.
    void flushDRAM_IOChanges(DRAM_IOStream &stream, const DRAM_ChunkMap &chunks);

}
