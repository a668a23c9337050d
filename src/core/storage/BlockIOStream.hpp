// BlockIOStream: a byte stream in a chain of fixed-size blocks of a prefix file, carrying chunks
// (a u32 length, then that many bytes, running on across blocks). Every stream of a prefix file
// is one. A block ends in a u64 next-block offset (0 while last) and, with checksums, a u64 word:
// the XOR of the data area's words and next. Writers append chunks at the end; readers walk them
// from any remembered position and, read-only, pick up what another process appended (refresh).
//
// Crash safety: a commit writes only the bytes and blocks it adds (flushData), and the
// checksummed trailer of the block that was the tail when it began last (flushTrailer), so a
// torn write never damages what was there. A checksummed block that fails as a whole reads as
// its longest chunk-aligned prefix whose checksum matches, the rest zero: the old tail before
// its new trailer is written. beginCut and completeCut make a writer's stream end at its position
// after a crash.
//
// Reading enters a next block lazily (at the next read), so a reader stays in the block whose
// trailer tells it of a successor. A failed readChunk leaves the stream at the chunk's start.
// A next link that does not lead past its block is damage and ends the chain there.
// Not thread-safe: the owning storage serialises every call.
// Invariant: m_pos <= m_limit; a writer stays at end-of-stream once it appended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/AccessOptions.hpp>

namespace hvk
{

    class CFile;

    class BlockIOStream
    {
    public:
        // The first free file offset past every block and step the storage has reserved.
        using TailFunction = std::function<std::uint64_t()>;

        struct State
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_pos = 0;
            std::uint64_t m_ordinal = 0;
            bool m_eos = false;
        };

        // InternalException "BlockIOStream block size must be 64-bit padded" and "BlockIOStream
        // unable to write to read-only file". A missing or invalid first block gives an empty
        // stream (written on the first flush when read-write).
        BlockIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size, TailFunction tail_function,
                      AccessType access_type, bool checksums);
        // The source is left closed.
        BlockIOStream(BlockIOStream &&other) noexcept;
        BlockIOStream &operator=(BlockIOStream &&) = delete;
        // Neither flushes nor closes.
        virtual ~BlockIOStream();

        // The next chunk's bytes into the buffer (grown, never shrunk); its size, 0 when none could
        // be read (the stream then stays at the chunk's start). A non-zero expected size that
        // differs raises InternalException "BlockIOStream::readChunk: chunk size mismatch".
        virtual std::uint32_t readChunk(std::vector<std::uint8_t> &buffer, std::uint32_t expected_size = 0,
                                        std::uint64_t *address = nullptr);
        // InternalException "BlockIOStream::readChunk() operation not supported".
        virtual std::uint32_t readChunk();
        // Back to the start of the chunk the last readChunk returned. Requires: nothing else ran since.
        void unreadChunk();
        // The next n bytes without moving, those past the data area read unchecked from the next
        // block; false when there is none or the file is too short.
        bool peek(void *destination, std::uint32_t n, std::uint64_t *address = nullptr) const;
        bool eos() const { return m_eos; }
        // Read-only: re-reads the current block; true when there may be more to read.
        // InternalException "BlockIOStream::refresh only allowed for read-only streams".
        bool refresh();

        // Opens a chunk of the given length; InternalException "BlockIOStream unable to append to
        // read-only stream", "BlockIOStream unable to append to stream" (not at the end),
        // "BlockIOStream::addChunk: chunk is not finished".
        void addChunk(std::uint32_t size, std::uint64_t *address = nullptr);
        // InternalException "BlockIOStream::appendToChunk: chunk size is too large".
        void appendToChunk(const void *data, std::uint32_t n);
        // Sizes the buffer to size + 4 with the length in front; returns where the body goes.
        static std::uint8_t *prepareChunk(std::uint32_t size, std::vector<std::uint8_t> &buffer);
        // In place at a block-aligned chunk address: InternalException "BlockIOStream::writeChunk:
        // invalid chunk size", "BlockIOStream::writeToChunk not allowed with checksums enabled".
        void writeToChunk(std::uint64_t address, const void *data, std::uint32_t n);
        // The same, writing only what differs from the chunk as the file holds it: of each run of
        // 4 KiB file pages with changed bytes, from the first changed byte to the last.
        void rewriteChunk(std::uint64_t address, const void *data, std::uint32_t n);
        // InternalException "BlockIOStream::readChunk: invalid chunk size".
        void readFromChunk(std::uint64_t address, void *buffer, std::uint32_t n) const;

        // Writes the bytes and blocks added since the last flush; the trailer of a checksummed block
        // that was already in the file is kept back for flushTrailer. True when it wrote.
        bool flushData();
        // Writes the kept-back trailer; true when there was one.
        bool flushTrailer();
        // Both, then the file's flush and, unless no_fsync, its sync; nothing when nothing changed.
        void flush(bool no_fsync = false);
        // Both, without the file's flush; true when anything was written.
        bool flushModified();
        // Marks the end of the data (read-write), writes what is left and flushes the file.
        void close();

        // Makes the stream end at its position: beginCut writes the trailer (next 0, the checksum
        // of the bytes before the position; true when the file differed), completeCut then zeroes
        // the rest of the block. A writer opening after a crash syncs between the two.
        bool beginCut();
        void completeCut();

        std::uint64_t tell() const;
        // (ordinal, offset in block), (ordinal + 1, 0) at the end of a data area.
        std::pair<std::uint64_t, std::uint64_t> tellBlock() const;
        // (block offset, logical position)
        std::pair<std::uint64_t, std::uint64_t> getStreamPos() const;
        // InternalException "BlockIOStream unable to set position in stream".
        void setStreamPos(std::uint64_t address, std::uint64_t pos);
        void setStreamPos(const std::pair<std::uint64_t, std::uint64_t> &pos) { setStreamPos(pos.first, pos.second); }
        // The same, false instead of raising.
        bool trySetStreamPos(std::uint64_t address, std::uint64_t pos);
        void setStreamPosHead() { setStreamPos(m_head, 0); }
        // InternalException "BlockIOStream::saveState: stream is closed", "...: stream is modified,
        // must be flushed first", "...: chunk is not finished".
        void saveState(State &state) const;
        // InternalException "BlockIOStream unable to restore state".
        void restoreState(const State &state);
        // The first n bytes of the body of the chunk at a stream position, without moving; false
        // when the block is missing or invalid or the chunk is shorter.
        bool peekChunkAt(std::uint64_t address, std::uint64_t pos, void *destination, std::uint32_t n) const;

        // The end of the stream's last block; InternalException "BlockIOStream::tail: Failed (must be EOS)".
        std::uint64_t tail() const;
        // Where a next new block would go.
        std::uint64_t nextAddress() const;
        std::uint32_t getBlockSize() const { return m_block_size; }
        std::uint64_t getHead() const { return m_head; }
        // One block into destination (block-size bytes); with checksums only when it verifies.
        bool readBlock(std::uint64_t address, void *destination) const;
        bool isModified() const { return m_modified; }
        AccessType getAccessType() const { return m_access_type; }

    protected:
        CFile &m_file;

    private:
        struct PendingTrailer
        {
            std::uint64_t m_address;
            std::uint8_t m_bytes[16];
        };

        std::uint32_t trailerSize() const { return m_checksums ? 16 : 8; }
        // writeToChunk's and rewriteChunk's errors.
        void checkChunkWrite(std::uint32_t n) const;
        std::uint64_t nextOf(const std::uint8_t *block) const;
        // The next link of the block at the address, 0 when it does not lead past the block: a
        // new block always lies past its predecessor, so every walk ends within the file.
        std::uint64_t linkOf(const std::uint8_t *block, std::uint64_t address) const;
        void setNext(std::uint64_t next);
        void sealChecksum(std::uint8_t *block) const;
        // Whether the raw block verifies, fully or by a chunk-aligned prefix at or past first_boundary
        // (then zeroed past it); unchecked without checksums.
        bool verify(std::uint8_t *block, std::uint64_t first_boundary) const;
        // Reads and verifies the block into the buffer; false (buffer kept) when it is missing or invalid.
        bool loadBlock(std::uint64_t address, std::uint64_t first_boundary);
        bool enterNext(bool writing, std::uint64_t first_boundary);
        void writeCurrent();
        void markDirty(std::uint32_t begin, std::uint32_t end);
        void appendBytes(const std::uint8_t *data, std::uint32_t n);
        // Keeps the current block so that a chunk spanning blocks can go back to its start.
        void takeSnapshot();
        void restoreSnapshot();

        std::uint64_t m_head;
        std::uint64_t m_address;
        const std::uint32_t m_block_size;
        TailFunction m_tail_function;
        std::unique_ptr<std::uint8_t[]> m_buffer;
        std::uint32_t m_pos = 0;
        std::uint32_t m_limit;
        std::uint32_t m_chunk_left = 0;
        bool m_modified = false;
        bool m_eos = false;
        std::uint64_t m_ordinal = 0;
        AccessType m_access_type;
        bool m_closed = false;
        // blocks are read here first, then swapped in once they verify
        mutable std::unique_ptr<std::uint8_t[]> m_verify;
        bool m_checksums;
        // writer: whether the current block is in the file, which of its bytes differ from it and
        // whether its next does
        bool m_on_disk = false;
        std::uint32_t m_dirty_begin = 0;
        std::uint32_t m_dirty_end = 0;
        bool m_next_changed = false;
        std::optional<PendingTrailer> m_pending_trailer;
        // the start of the last chunk read, with its block when the chunk left it
        struct Snapshot
        {
            std::uint64_t m_address = 0;
            std::uint32_t m_pos = 0;
            std::uint64_t m_ordinal = 0;
            bool m_has_block = false;
        } m_snapshot;
        std::unique_ptr<std::uint8_t[]> m_snapshot_block;
        // whether completeCut has zeros to write
        bool m_cut_pending = false;
    };

}
