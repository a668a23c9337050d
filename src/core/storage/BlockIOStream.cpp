/*
 * Keeps a stream of length-prefixed chunks in linked, fixed-size blocks of a file, holding one
 * block in memory at a time. Each block ends in a trailer: the address of the next block and, with
 * checksums, a checksum word. Reading goes chunk by chunk until a zero length, or a block that is
 * absent or does not verify, marks the end; only there may a writer append. With checksums, a
 * block already on disk gets its new bytes first and its trailer later, so the old trailer still
 * vouches for the old content. Readers find later appends through refresh.
 */
#include <core/storage/BlockIOStream.hpp>

#include <algorithm>
#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/storage/CFile.hpp>
#include <core/utils/checksum.hpp>

namespace hvk
{

    namespace
    {
        std::uint64_t load64(const std::uint8_t *at)
        {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        std::uint32_t load32(const std::uint8_t *at)
        {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void store64(std::uint8_t *at, std::uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

        // the unit in which the system writes a file back
        constexpr std::uint64_t c_file_page_size = 4096;
        // bytes compared at once before single ones
        constexpr std::uint32_t c_compare_step = 64;

        // The first index in [from, n) at which a and b differ; n when none.
        std::uint32_t firstDifference(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t from,
                                      std::uint32_t n)
        {
            while (from + c_compare_step <= n && std::memcmp(a + from, b + from, c_compare_step) == 0) {
                from += c_compare_step;
            }
            while (from < n && a[from] == b[from]) {
                ++from;
            }
            return from;
        }

        // One past the last index in [from, n) at which a and b differ; from when none.
        std::uint32_t lastDifference(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t from,
                                     std::uint32_t n)
        {
            // Comparing n with from + 64 keeps the step from passing below from, where the
            // unsigned index could wrap.
            while (n >= from + c_compare_step &&
                   std::memcmp(a + n - c_compare_step, b + n - c_compare_step, c_compare_step) == 0) {
                n -= c_compare_step;
            }
            while (n > from && a[n - 1] == b[n - 1]) {
                --n;
            }
            return n;
        }
    }

    // Starts at the head block. The trailer takes 16 bytes with checksums and 8 without, so a
    // 4096-byte block holds 4080 or 4088 bytes of chunks. A head that is absent or does not verify
    // gives an empty stream at its end; for a writer it is also marked modified, so the next flush
    // writes the head even if nothing is appended.
    BlockIOStream::BlockIOStream(CFile &file, std::uint64_t address, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, bool checksums)
        : m_file(file), m_head(address), m_address(address), m_block_size(block_size),
          m_tail_function(std::move(tail_function)), m_limit(block_size - (checksums ? 16 : 8)),
          m_access_type(access_type), m_checksums(checksums)
    {
        if (block_size % 8 != 0 || block_size < 32) {
            THROWF(InternalException) << "BlockIOStream block size must be 64-bit padded";
        }
        if (access_type == AccessType::READ_WRITE && file.getAccessType() == AccessType::READ_ONLY) {
            THROWF(InternalException) << "BlockIOStream unable to write to read-only file";
        }
        m_buffer = std::make_unique<std::uint8_t[]>(block_size);
        m_verify = std::make_unique<std::uint8_t[]>(block_size);
        if (loadBlock(address, 0)) {
            m_on_disk = true;
        } else {
            std::memset(m_buffer.get(), 0, block_size);
            m_eos = true;
            m_modified = access_type == AccessType::READ_WRITE;
        }
    }

    BlockIOStream::BlockIOStream(BlockIOStream &&other) noexcept
        : m_file(other.m_file), m_head(other.m_head), m_address(other.m_address), m_block_size(other.m_block_size),
          m_tail_function(std::move(other.m_tail_function)), m_buffer(std::move(other.m_buffer)), m_pos(other.m_pos),
          m_limit(other.m_limit), m_chunk_left(other.m_chunk_left), m_modified(other.m_modified),
          m_eos(other.m_eos), m_ordinal(other.m_ordinal), m_access_type(other.m_access_type),
          m_closed(other.m_closed), m_verify(std::move(other.m_verify)), m_checksums(other.m_checksums),
          m_on_disk(other.m_on_disk), m_dirty_begin(other.m_dirty_begin), m_dirty_end(other.m_dirty_end),
          m_next_changed(other.m_next_changed), m_pending_trailer(other.m_pending_trailer),
          m_snapshot(other.m_snapshot), m_snapshot_block(std::move(other.m_snapshot_block)),
          m_cut_pending(other.m_cut_pending)
    {
        // The buffers have moved away, so the source is marked closed and saveState on it throws.
        other.m_closed = true;
    }

    BlockIOStream::~BlockIOStream() = default;

    std::uint64_t BlockIOStream::nextOf(const std::uint8_t *block) const { return load64(block + m_limit); }

    std::uint64_t BlockIOStream::linkOf(const std::uint8_t *block, std::uint64_t address) const
    {
        // Blocks are taken further and further along the file, so a link that points before the
        // end of its own block counts as no link. Following links therefore cannot run in a
        // circle.
        const std::uint64_t next = nextOf(block);
        return next >= address + m_block_size ? next : 0;
    }

    void BlockIOStream::setNext(std::uint64_t next)
    {
        store64(m_buffer.get() + m_limit, next);
        m_next_changed = true;
        m_modified = true;
    }

    void BlockIOStream::sealChecksum(std::uint8_t *block) const
    {
        if (m_checksums) {
            // The link is folded into the stored word, so a change of either the content or the
            // link needs a new checksum, and the two trailer words must be written together.
            store64(block + m_limit + 8, checksum(block, block + m_limit) ^ nextOf(block));
        }
    }

    // Accepts a block whose trailer matches its whole content, or matches a prefix of it that ends
    // at a chunk boundary. In the second case it zeroes the rest in the caller's buffer, so bytes
    // whose trailer has not arrived read as the end of the stream. first_boundary is the offset
    // where the first chunk end or start lies in this block; past m_limit, only a match of the
    // whole block counts.
    bool BlockIOStream::verify(std::uint8_t *block, std::uint64_t first_boundary) const
    {
        if (!m_checksums) {
            return true;
        }
        const std::uint64_t next = nextOf(block);
        const std::uint64_t stored = load64(block + m_limit + 8);
        if ((checksum(block, block + m_limit) ^ next) == stored) {
            return true;
        }
        // The block as it was before a commit appended to it: its bytes up to a chunk end,
        // zeros after, and the trailer then written.
        std::uint64_t folded = 0;
        std::uint64_t folded_words = 0;
        std::optional<std::uint64_t> best;
        // Walks the chunk ends by their lengths. From boundary 0, a 16-byte chunk ends at 4 + 16 =
        // 20 and a following 30-byte chunk at 20 + 4 + 30 = 54, so 0, 20 and 54 are tried.
        std::uint64_t at = first_boundary;
        while (at <= m_limit) {
            const std::uint64_t word = at / 8;
            // Extends the fold by the words passed since the last boundary instead of starting
            // over. This depends on checksum being an XOR over 64-bit words, to which zero bytes
            // add nothing. For boundary 20 the fold covers bytes 0 to 16, and the last four go
            // into partial, padded with zeros.
            folded ^= checksum(block + folded_words * 8, block + word * 8);
            folded_words = word;
            std::uint64_t partial = 0;
            std::memcpy(&partial, block + word * 8, at % 8);
            if ((folded ^ partial ^ next) == stored) {
                // No stop at the first match: a later one replaces it, so the longest prefix that
                // fits the trailer is kept.
                best = at;
            }
            if (at + 4 > m_limit) {
                break;
            }
            const std::uint32_t length = load32(block + at);
            if (length == 0) {
                break;
            }
            at += 4 + std::uint64_t(length);
        }
        if (!best) {
            return false;
        }
        std::memset(block + *best, 0, m_limit - *best);
        return true;
    }

    // Reads into m_verify and swaps only once the block verifies, so a failure leaves the current
    // block and position as they were. The caller sets address, position and ordinal.
    bool BlockIOStream::loadBlock(std::uint64_t address, std::uint64_t first_boundary)
    {
        if (m_file.size() < address + m_block_size) {
            return false;
        }
        m_file.read(address, m_block_size, m_verify.get());
        if (!verify(m_verify.get(), first_boundary)) {
            return false;
        }
        std::swap(m_verify, m_buffer);
        return true;
    }

    bool BlockIOStream::readBlock(std::uint64_t address, void *destination) const
    {
        if (m_file.size() < address + m_block_size) {
            return false;
        }
        m_file.read(address, m_block_size, destination);
        return verify(static_cast<std::uint8_t *>(destination), 0);
    }

    // Moves to the linked block; a writer at the last block makes a new one. m_address, m_pos and
    // m_ordinal change only at the end, so a false return leaves the stream where it stood.
    bool BlockIOStream::enterNext(bool writing, std::uint64_t first_boundary)
    {
        std::uint64_t next = linkOf(m_buffer.get(), m_address);
        bool fresh = false;
        if (writing && next == 0) {
            next = m_address + m_block_size;
            if (m_tail_function) {
                // Other streams may have grown the same file, so the new block goes past whatever
                // the tail function reports, and at least past this block.
                next = std::max(next, m_tail_function());
            }
            setNext(next);
            fresh = true;
        }
        // The link has to be set before this write, because the buffer is about to be reused and
        // the old block's trailer must carry it.
        if (m_modified) {
            writeCurrent();
        }
        if (next == 0) {
            return false;
        }
        const bool short_file = m_file.size() < next + m_block_size;
        if (!writing && short_file) {
            return false;
        }
        // A writer can follow a link to a block the file does not yet hold in full; it starts that
        // one as zeros, like a fresh one.
        if (fresh || short_file) {
            std::memset(m_buffer.get(), 0, m_block_size);
            m_on_disk = false;
            m_modified = true;
            m_eos = true;
        } else {
            if (!loadBlock(next, first_boundary)) {
                return false;
            }
            m_on_disk = true;
        }
        m_address = next;
        m_pos = 0;
        ++m_ordinal;
        return true;
    }

    // Writes a new block whole, trailer included, since no older content depends on it. For a
    // block already on disk only the changed span goes out; with checksums its trailer is kept in
    // m_pending_trailer until flushTrailer, so that the caller can sync the data first.
    void BlockIOStream::writeCurrent()
    {
        std::uint8_t *block = m_buffer.get();
        if (!m_on_disk) {
            sealChecksum(block);
            m_file.write(m_address, m_block_size, block);
            m_on_disk = true;
        } else {
            const bool changed = m_dirty_end > m_dirty_begin;
            if (changed) {
                m_file.write(m_address + m_dirty_begin, m_dirty_end - m_dirty_begin, block + m_dirty_begin);
            }
            if (m_checksums) {
                if (changed || m_next_changed) {
                    sealChecksum(block);
                    const std::uint64_t trailer = m_address + m_limit;
                    // There is room for one held trailer. One for another block must go out before
                    // it is replaced, or that block would keep a trailer that does not cover its
                    // new bytes; one for the same block is simply superseded.
                    if (m_pending_trailer && m_pending_trailer->m_address != trailer) {
                        flushTrailer();
                    }
                    m_pending_trailer.emplace();
                    m_pending_trailer->m_address = trailer;
                    std::memcpy(m_pending_trailer->m_bytes, block + m_limit, 16);
                }
            } else if (m_next_changed) {
                m_file.write(m_address + m_limit, 8, block + m_limit);
            }
        }
        m_dirty_begin = m_dirty_end = 0;
        m_next_changed = false;
        m_modified = false;
    }

    void BlockIOStream::markDirty(std::uint32_t begin, std::uint32_t end)
    {
        // An empty span has equal ends, so the first change sets it and later ones widen it. Bytes
        // between two changes are then written too, which is harmless as the buffer holds their
        // current values.
        if (m_dirty_end == m_dirty_begin) {
            m_dirty_begin = begin;
            m_dirty_end = end;
        } else {
            m_dirty_begin = std::min(m_dirty_begin, begin);
            m_dirty_end = std::max(m_dirty_end, end);
        }
        m_modified = true;
    }

    void BlockIOStream::appendBytes(const std::uint8_t *data, std::uint32_t n)
    {
        while (n > 0) {
            // The next block is entered only when a byte needs it. A chunk that ends exactly at
            // m_limit leaves the stream there, with no successor made.
            if (m_pos == m_limit) {
                enterNext(true, 0);
            }
            const std::uint32_t count = std::min(m_limit - m_pos, n);
            std::memcpy(m_buffer.get() + m_pos, data, count);
            markDirty(m_pos, m_pos + count);
            m_pos += count;
            data += count;
            n -= count;
        }
    }

    void BlockIOStream::takeSnapshot()
    {
        if (!m_snapshot_block) {
            m_snapshot_block = std::make_unique<std::uint8_t[]>(m_block_size);
        }
        std::memcpy(m_snapshot_block.get(), m_buffer.get(), m_block_size);
        m_snapshot.m_has_block = true;
    }

    // Goes back to the start of the chunk last attempted. The block copy exists only if reading
    // left the block or was about to; otherwise the buffer still holds the right block and
    // resetting the position is enough.
    void BlockIOStream::restoreSnapshot()
    {
        if (m_snapshot.m_has_block) {
            std::swap(m_snapshot_block, m_buffer);
            m_snapshot.m_has_block = false;
            m_on_disk = true;
        }
        m_address = m_snapshot.m_address;
        m_pos = m_snapshot.m_pos;
        m_ordinal = m_snapshot.m_ordinal;
    }

    // Returns the chunk's length, or 0 at the end with the position back at the chunk's start, so
    // a refresh can try it again once the rest has arrived. The buffer grows but never shrinks:
    // the return value, not buffer.size(), tells how much is valid. A length other than a nonzero
    // expected_size throws before the position moves.
    std::uint32_t BlockIOStream::readChunk(std::vector<std::uint8_t> &buffer, std::uint32_t expected_size,
                                           std::uint64_t *address)
    {
        if (m_eos) {
            return 0;
        }
        if (m_pos == m_limit && !enterNext(false, 0)) {
            m_eos = true;
            return 0;
        }
        // Remembers the chunk's start without copying the block; most of the cost is avoided for a
        // chunk that stays inside one block.
        m_snapshot = {m_address, m_pos, m_ordinal, false};
        if (address) {
            *address = m_address + m_pos;
        }
        std::uint8_t length_bytes[4];
        if (!peek(length_bytes, 4)) {
            m_eos = true;
            return 0;
        }
        const std::uint32_t length = load32(length_bytes);
        if (length == 0) {
            m_eos = true;
            return 0;
        }
        if (expected_size != 0 && expected_size != length) {
            THROWF(InternalException) << "BlockIOStream::readChunk: chunk size mismatch";
        }
        // The length itself may straddle two blocks. With m_limit 4080 and m_pos 4078, two of its
        // bytes lie here and two at the start of the next block.
        const std::uint32_t in_block = std::min<std::uint32_t>(4, m_limit - m_pos);
        m_pos += in_block;
        if (in_block < 4) {
            takeSnapshot();
            // Tells verify where this chunk ends in the next block: two length bytes left over and
            // a body of 100 give 102. Without it the check would take the middle of the chunk for
            // a length.
            if (!enterNext(false, (4 - in_block) + std::uint64_t(length))) {
                restoreSnapshot();
                m_eos = true;
                return 0;
            }
            m_pos += 4 - in_block;
        }
        if (buffer.size() < length) {
            buffer.resize(length);
        }
        std::uint32_t copied = 0;
        while (copied < length) {
            if (m_pos == m_limit) {
                if (!m_snapshot.m_has_block) {
                    takeSnapshot();
                }
                // The unread part of the body is the first boundary in the next block. If it
                // exceeds what that block holds, no boundary lies there and only a complete block
                // passes.
                if (!enterNext(false, length - copied)) {
                    restoreSnapshot();
                    m_eos = true;
                    return 0;
                }
            }
            const std::uint32_t count = std::min(m_limit - m_pos, length - copied);
            std::memcpy(buffer.data() + copied, m_buffer.get() + m_pos, count);
            m_pos += count;
            copied += count;
        }
        return length;
    }

    std::uint32_t BlockIOStream::readChunk()
    {
        THROWF(InternalException) << "BlockIOStream::readChunk() operation not supported";
        return 0;
    }

    // Undoes the last readChunk, across blocks too, so that the next one returns the same chunk.
    // Only one step back is kept, and the block copy is used up by it.
    void BlockIOStream::unreadChunk()
    {
        restoreSnapshot();
        m_eos = false;
    }

    // Reads ahead without moving, taking bytes that run past this block straight from the linked
    // one. Those are not checked against that block's trailer; readChunk does so when it enters
    // the block.
    bool BlockIOStream::peek(void *destination, std::uint32_t n, std::uint64_t *address) const
    {
        if (address) {
            *address = m_address + m_pos;
        }
        auto *out = static_cast<std::uint8_t *>(destination);
        const std::uint32_t in_block = std::min(n, m_limit - m_pos);
        std::memcpy(out, m_buffer.get() + m_pos, in_block);
        if (in_block == n) {
            return true;
        }
        const std::uint64_t next = linkOf(m_buffer.get(), m_address);
        if (next == 0 || m_file.size() < next + (n - in_block)) {
            return false;
        }
        m_file.read(next, n - in_block, out + in_block);
        return true;
    }

    // Rereads the current block and tells whether a readChunk is worth trying. When the file is
    // too short or the block does not verify, as while a writer is in the middle of an append, the
    // buffer stays as it is and the answer is whether the end had not been reached before.
    bool BlockIOStream::refresh()
    {
        if (m_access_type != AccessType::READ_ONLY) {
            THROWF(InternalException) << "BlockIOStream::refresh only allowed for read-only streams";
        }
        m_file.refresh();
        if (m_file.size() < m_address + m_block_size) {
            return !m_eos;
        }
        m_file.read(m_address, m_block_size, m_verify.get());
        // The position is a chunk boundary, so the check can start there; a prefix ending right
        // here is accepted and reads as nothing new.
        if (!verify(m_verify.get(), m_pos)) {
            return !m_eos;
        }
        if (std::memcmp(m_verify.get(), m_buffer.get(), m_block_size) != 0) {
            std::swap(m_verify, m_buffer);
            m_eos = false;
            return true;
        }
        if (!m_eos) {
            return true;
        }
        // the same block: a chunk may still start here (after a restored position, or once the
        // block it runs on into is complete)
        std::uint32_t length = 0;
        if (peek(&length, sizeof(length)) && length != 0) {
            m_eos = false;
            return true;
        }
        return false;
    }

    // Starts a chunk of a size fixed in advance; appendToChunk must then supply exactly that many
    // bytes before the next addChunk or saveState. The stream must have been read to its end
    // first, or the new chunk would overwrite existing ones.
    void BlockIOStream::addChunk(std::uint32_t size, std::uint64_t *address)
    {
        if (m_access_type != AccessType::READ_WRITE) {
            THROWF(InternalException) << "BlockIOStream unable to append to read-only stream";
        }
        if (!m_eos) {
            THROWF(InternalException) << "BlockIOStream unable to append to stream";
        }
        if (m_chunk_left != 0) {
            THROWF(InternalException) << "BlockIOStream::addChunk: chunk is not finished";
        }
        // Moves on before the address is taken, so that the address reported is where the length
        // really begins and not the end of the full block.
        if (m_pos == m_limit) {
            enterNext(true, 0);
        }
        if (address) {
            *address = m_address + m_pos;
        }
        std::uint8_t length_bytes[4];
        std::memcpy(length_bytes, &size, sizeof(size));
        appendBytes(length_bytes, 4);
        m_chunk_left = size;
    }

    void BlockIOStream::appendToChunk(const void *data, std::uint32_t n)
    {
        if (n > m_chunk_left) {
            THROWF(InternalException) << "BlockIOStream::appendToChunk: chunk size is too large";
        }
        appendBytes(static_cast<const std::uint8_t *>(data), n);
        m_chunk_left -= n;
    }

    // Lays out length and body in one buffer and returns the place for the body. The pointer is
    // valid only until the buffer is resized again.
    std::uint8_t *BlockIOStream::prepareChunk(std::uint32_t size, std::vector<std::uint8_t> &buffer)
    {
        buffer.resize(std::uint64_t(size) + 4);
        std::memcpy(buffer.data(), &size, sizeof(size));
        return buffer.data() + 4;
    }

    void BlockIOStream::checkChunkWrite(std::uint32_t n) const
    {
        if (n > m_block_size - 8) {
            THROWF(InternalException) << "BlockIOStream::writeChunk: invalid chunk size";
        }
        // An in-place change would leave the block's stored checksum stale, so these writes are
        // for streams without checksums. There the trailer is 8 bytes, and the size limit above
        // keeps the data clear of the link.
        if (m_checksums) {
            THROWF(InternalException) << "BlockIOStream::writeToChunk not allowed with checksums enabled";
        }
    }

    void BlockIOStream::writeToChunk(std::uint64_t address, const void *data, std::uint32_t n)
    {
        checkChunkWrite(n);
        // The current block is changed in memory, since its buffer would otherwise hold old bytes
        // and could write them back later. This matches only an address at the block's first byte.
        if (address == m_address) {
            std::memcpy(m_buffer.get(), data, n);
            markDirty(0, n);
        } else {
            m_file.write(address, n, data);
        }
    }

    // Has the effect of writeToChunk but compares with the old bytes first, so that unchanged file
    // pages are not written again.
    void BlockIOStream::rewriteChunk(std::uint64_t address, const void *data, std::uint32_t n)
    {
        checkChunkWrite(n);
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        if (address == m_address) {
            // the current block, written from its buffer as one span
            std::uint8_t *block = m_buffer.get();
            const std::uint32_t begin = firstDifference(block, bytes, 0, n);
            if (begin < n) {
                const std::uint32_t end = lastDifference(block, bytes, begin, n);
                std::memcpy(block + begin, bytes + begin, end - begin);
                markDirty(begin, end);
            }
            return;
        }
        if (m_file.size() < address + n) {
            m_file.write(address, n, data);
            return;
        }
        // m_verify serves as scratch space here; it has block_size bytes and n was checked to be
        // at least 8 less.
        const std::uint8_t *old = m_verify.get();
        m_file.read(address, n, m_verify.get());
        // where the file page that holds byte `at` of the chunk ends
        auto page_end = [&](std::uint32_t at) {
            // Pages are counted from the start of the file, not of the chunk. A chunk at 6144 has
            // its first page end at 8192 - 6144 = 2048, and the next at 6144, each capped at n.
            const std::uint64_t end = ((address + at) / c_file_page_size + 1) * c_file_page_size - address;
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, n));
        };
        std::uint32_t at = 0;
        while (at < n) {
            std::uint32_t end = page_end(at);
            if (std::memcmp(old + at, bytes + at, end - at) != 0) {
                // Joins neighbouring changed pages into one write; the first unchanged page ends
                // the run. The run's ends are then trimmed to the bytes that differ.
                while (end < n && std::memcmp(old + end, bytes + end, page_end(end) - end) != 0) {
                    end = page_end(end);
                }
                const std::uint32_t begin = firstDifference(old, bytes, at, end);
                m_file.write(address + begin, lastDifference(old, bytes, begin, end) - begin, bytes + begin);
            }
            at = end;
        }
    }

    // Reads from the file and not from the buffer, so changes to the current block are seen here
    // only after a flush.
    void BlockIOStream::readFromChunk(std::uint64_t address, void *buffer, std::uint32_t n) const
    {
        if (n > m_block_size - 8) {
            THROWF(InternalException) << "BlockIOStream::readChunk: invalid chunk size";
        }
        m_file.read(address, n, buffer);
    }

    // First half of a commit: with checksums, the trailer of a block that was already on disk
    // stays pending. A caller that needs crash safety syncs between this and flushTrailer.
    bool BlockIOStream::flushData()
    {
        if (!m_modified) {
            return false;
        }
        writeCurrent();
        return true;
    }

    bool BlockIOStream::flushTrailer()
    {
        if (!m_pending_trailer) {
            return false;
        }
        const PendingTrailer trailer = *m_pending_trailer;
        m_pending_trailer.reset();
        m_file.write(trailer.m_address, sizeof(trailer.m_bytes), trailer.m_bytes);
        return true;
    }

    void BlockIOStream::flush(bool no_fsync)
    {
        if (!flushModified()) {
            return;
        }
        m_file.flush();
        if (!no_fsync) {
            m_file.fsync();
        }
    }

    bool BlockIOStream::flushModified()
    {
        // Two separate statements, because a short-circuiting expression would skip the trailer
        // whenever data was written. Data goes first, since writeCurrent is what produces the
        // pending trailer.
        const bool data = flushData();
        const bool trailer = flushTrailer();
        return data || trailer;
    }

    void BlockIOStream::close()
    {
        // the bytes after the last chunk are zero: the end of the data needs no marker
        flush(true);
        m_closed = true;
    }

    // Makes the current position the end of the stream: bytes after it become zero and the link is
    // dropped. Only the trailer is written here, the zeros by completeCut, and the result tells
    // whether anything was written. With checksums, a block caught between the two steps still
    // verifies, as the new trailer matches the prefix that ends at m_pos.
    bool BlockIOStream::beginCut()
    {
        m_eos = true;
        m_cut_pending = false;
        if (!m_on_disk) {
            // written whole, with a zero next, at the next flush
            return false;
        }
        std::uint8_t *block = m_buffer.get();
        std::memset(block + m_pos, 0, m_limit - m_pos);
        store64(block + m_limit, 0);
        sealChecksum(block);
        m_file.read(m_address, m_block_size, m_verify.get());
        if (std::memcmp(m_verify.get(), block, m_block_size) == 0) {
            return false;
        }
        m_file.write(m_address + m_limit, trailerSize(), block + m_limit);
        // Zeros are needed only if the block on disk holds something after the position; a
        // differing trailer alone is already dealt with.
        m_cut_pending = std::memcmp(m_verify.get() + m_pos, block + m_pos, m_limit - m_pos) != 0;
        return true;
    }

    void BlockIOStream::completeCut()
    {
        if (m_cut_pending) {
            m_file.write(m_address + m_pos, m_limit - m_pos, m_buffer.get() + m_pos);
            m_cut_pending = false;
        }
    }

    // A logical position made of block ordinal and offset, not a file address. With 4096-byte
    // blocks, ordinal 2 and offset 100 give 8292, and division by 4096 gives both back. m_limit is
    // less than the block size, so even a full block's end does not spill into the next ordinal.
    std::uint64_t BlockIOStream::tell() const { return m_ordinal * m_block_size + m_pos; }

    std::pair<std::uint64_t, std::uint64_t> BlockIOStream::tellBlock() const
    {
        // The end of a full block and the start of the next are the same place in the stream;
        // reporting the latter makes positions comparable.
        if (m_pos == m_limit) {
            return {m_ordinal + 1, 0};
        }
        return {m_ordinal, m_pos};
    }

    std::pair<std::uint64_t, std::uint64_t> BlockIOStream::getStreamPos() const { return {m_address, tell()}; }

    // Needs both the block's file address and the logical position, as the address does not follow
    // from the ordinal. Pending changes are written first because loading replaces the buffer. The
    // offset must be a chunk boundary, since verify starts there; on false the old position
    // remains.
    bool BlockIOStream::trySetStreamPos(std::uint64_t address, std::uint64_t pos)
    {
        if (m_modified || m_pending_trailer) {
            flushModified();
            m_file.flush();
        }
        const std::uint64_t offset = pos % m_block_size;
        if (offset > m_limit || !loadBlock(address, offset)) {
            return false;
        }
        m_address = address;
        m_ordinal = pos / m_block_size;
        m_pos = static_cast<std::uint32_t>(offset);
        m_chunk_left = 0;
        // Whether a chunk follows is not known yet. A writer has to read up to the end before it
        // can append here.
        m_eos = false;
        m_on_disk = true;
        return true;
    }

    void BlockIOStream::setStreamPos(std::uint64_t address, std::uint64_t pos)
    {
        if (!trySetStreamPos(address, pos)) {
            THROWF(InternalException) << "BlockIOStream unable to set position in stream";
        }
    }

    void BlockIOStream::saveState(State &state) const
    {
        if (m_closed) {
            THROWF(InternalException) << "BlockIOStream::saveState: stream is closed";
        }
        // The state holds only a position, not the block's bytes, so whatever is still in the
        // buffer must be on disk for restoreState to load it again.
        if (m_modified) {
            THROWF(InternalException) << "BlockIOStream::saveState: stream is modified, must be flushed first";
        }
        if (m_chunk_left != 0) {
            THROWF(InternalException) << "BlockIOStream::saveState: chunk is not finished";
        }
        state = {m_address, tell(), m_ordinal, m_eos};
    }

    void BlockIOStream::restoreState(const State &state)
    {
        const std::uint64_t offset = state.m_pos % m_block_size;
        if (offset > m_limit || !loadBlock(state.m_address, offset)) {
            THROWF(InternalException) << "BlockIOStream unable to restore state";
        }
        m_address = state.m_address;
        m_ordinal = state.m_ordinal;
        m_pos = static_cast<std::uint32_t>(offset);
        // Unlike trySetStreamPos, this brings back the end flag, so a stream saved at its end can
        // be appended to at once.
        m_eos = state.m_eos;
        m_chunk_left = 0;
        m_on_disk = true;
    }

    // Copies the first n bytes of the chunk at a given position without moving the stream, using
    // its own buffers. False if the chunk is shorter than n, lies in blocks that do not verify, or
    // would need a third block.
    bool BlockIOStream::peekChunkAt(std::uint64_t address, std::uint64_t pos, void *destination,
                                    std::uint32_t n) const
    {
        const std::uint64_t offset = pos % m_block_size;
        if (offset > m_limit || m_file.size() < address + m_block_size) {
            return false;
        }
        std::vector<std::uint8_t> block(m_block_size);
        m_file.read(address, m_block_size, block.data());
        if (!verify(block.data(), offset)) {
            return false;
        }
        // length and body bytes, from this block and, when they run on, the next one
        std::vector<std::uint8_t> bytes(block.begin() + offset, block.begin() + m_limit);
        if (bytes.size() < 4 + std::uint64_t(n)) {
            const std::uint64_t next = linkOf(block.data(), address);
            std::vector<std::uint8_t> next_block(m_block_size);
            if (next == 0 || m_file.size() < next + m_block_size) {
                return false;
            }
            m_file.read(next, m_block_size, next_block.data());
            const std::uint64_t before = bytes.size();
            bytes.insert(bytes.end(), next_block.begin(), next_block.begin() + m_limit);
            if (bytes.size() < 4 + std::uint64_t(n)) {
                return false;
            }
            const std::uint64_t length = load32(bytes.data());
            // If the chunk ends in the first block it is shorter than n. Otherwise its end gives
            // the next block's first boundary: with 10 bytes before the break and a length of 40,
            // that is 4 + 40 - 10 = 34.
            if (4 + length <= before || !verify(next_block.data(), 4 + length - before)) {
                return false;
            }
        }
        if (load32(bytes.data()) < n) {
            return false;
        }
        std::memcpy(destination, bytes.data() + 4, n);
        return true;
    }

    std::uint64_t BlockIOStream::tail() const
    {
        // Before the end is reached, linked blocks may still follow, and the address after this
        // one would not be the end of the stream.
        if (!m_eos) {
            THROWF(InternalException) << "BlockIOStream::tail: Failed (must be EOS)";
        }
        return m_address + m_block_size;
    }

    // Gives the address enterNext would choose for a new block if one were added now; growth
    // elsewhere in the file can move it.
    std::uint64_t BlockIOStream::nextAddress() const
    {
        std::uint64_t result = tail();
        if (m_tail_function) {
            result = std::max(result, m_tail_function());
        }
        return result;
    }

}
