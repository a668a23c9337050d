/*
 * Keeps fixed-size memory pages in a block stream, one checksummed chunk per page version, and
 * tracks which chunk holds the current version of a page. load rebuilds the pages from the chunks
 * that the change log's state covers. On a writable stream flushUpdates puts dirty pages into free
 * or new chunks and logs their addresses, and onCommitted must follow once the state is committed,
 * to release the replaced chunks. A read-only stream catches up in two steps: beginApplyChanges
 * fetches the logged chunks, completeApplyChanges checks them and copies them into the pages.
 */
#include <core/storage/DRAM_IOStream.hpp>

#include <algorithm>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/murmurhash.hpp>

namespace hvk
{

    namespace
    {
        // A DRAM_ChunkImage is the 4-byte length, the header, then the page, so its page starts at
        // c_page_offset. The buffer filled by readChunk has no length field, and there the page
        // starts at c_header_size.
        constexpr std::uint32_t c_header_size = sizeof(o_dram_chunk_header);
        // length field + header
        constexpr std::uint32_t c_page_offset = 4 + c_header_size;
    }

    // The seed ties the hash to the page and state as well as the bytes. flushUpdates computes the
    // same hash itself, so the two seeds must change together.
    std::uint64_t o_dram_chunk_header::calculateHash(const void *bytes, std::uint64_t size) const
    {
        return murmurhash64A(bytes, size, m_page_num + m_state_num);
    }

    // A range shorter than a page throws instead of returning false. Only the first page_size
    // bytes are hashed, and an empty header is invalid whatever its hash.
    bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header &header, const std::uint8_t *begin,
                           const std::uint8_t *end)
    {
        if (end - begin < static_cast<std::ptrdiff_t>(page_size)) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        return !!header && header.calculateHash(begin, page_size) == header.m_hash;
    }

    // An image too short to hold a header gives a default one. The copy avoids reading a header in
    // place at offset 4, where it may be misaligned.
    o_dram_chunk_header getDRAM_ChunkHeader(const DRAM_ChunkImage &image)
    {
        o_dram_chunk_header header;
        if (image.size() >= c_page_offset) {
            std::memcpy(&header, image.data() + 4, c_header_size);
        }
        return header;
    }

    bool isDRAM_ChunkValid(std::uint32_t page_size, const DRAM_ChunkImage &image)
    {
        if (image.size() < c_page_offset) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        return isDRAM_ChunkValid(page_size, getDRAM_ChunkHeader(image), image.data() + c_page_offset,
                                 image.data() + image.size());
    }

    std::uint32_t getDRAM_ChunkStateNum(const DRAM_ChunkImage &image) { return getDRAM_ChunkHeader(image).m_state_num; }

    // m_chunk_size counts header and page but not the length field, which is why whole images are
    // 4 + m_chunk_size bytes.
    DRAM_IOStream::DRAM_IOStream(CFile &file, std::uint64_t address, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, std::uint32_t dram_page_size)
        : BlockIOStream(file, address, block_size, std::move(tail_function), access_type, false),
          m_dram_page_size(dram_page_size), m_chunk_size(std::uint64_t(dram_page_size) + c_header_size),
          m_prefix(std::make_shared<DRAM_Prefix>(dram_page_size)),
          m_allocator(std::make_shared<DRAM_Allocator>(dram_page_size))
    {
    }

    // Moving the base touches only the base part of other, so its own members can still be read
    // afterwards. The prefix and the allocator are shared with other, not taken from it.
    DRAM_IOStream::DRAM_IOStream(DRAM_IOStream &&other) noexcept
        : BlockIOStream(std::move(other)), m_dram_page_size(other.m_dram_page_size),
          m_chunk_size(other.m_chunk_size), m_held_chunks(std::move(other.m_held_chunks)),
          m_free_chunks(std::move(other.m_free_chunks)),
          m_freed_chunks(std::move(other.m_freed_chunks)), m_page_map(std::move(other.m_page_map)),
          m_prefix(other.m_prefix), m_allocator(other.m_allocator), m_stale_chunks(std::move(other.m_stale_chunks))
    {
    }

    // A read-only stream never writes chunks and so keeps no list of free ones.
    void DRAM_IOStream::freeChunk(std::uint64_t address)
    {
        if (getAccessType() == AccessType::READ_WRITE) {
            m_free_chunks.insert(address);
        }
    }

    // Decides whether the chunk at address becomes the current version of its page; if so, returns
    // the page for the caller to fill, else null. With page 5 known at state 3 in chunk A, a chunk
    // B at state 6 takes over and A is freed; had B been found first, A would be freed on arrival.
    // An equal state also takes over.
    std::uint8_t *DRAM_IOStream::updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *loaded,
                                                const o_dram_chunk_header &header, std::uint32_t max_state,
                                                bool *in_range)
    {
        if (!header || header.m_state_num > max_state) {
            // One state past max_state still counts as in range, though the chunk is refused: with
            // max_state 7, state 8 is in range and 9 is not. The sum is made in 64 bits so that
            // the largest state does not wrap to 0.
            if (in_range) {
                *in_range = header.m_state_num <= std::uint64_t(max_state) + 1;
            }
            freeChunk(address);
            return nullptr;
        }
        if (in_range) {
            *in_range = true;
        }
        const auto page_key = static_cast<std::uint32_t>(header.m_page_num);
        auto it = m_page_map.find(page_key);
        if (it != m_page_map.end()) {
            if (it->second.m_state_num > header.m_state_num) {
                freeChunk(address);
                return nullptr;
            }
            // A chunk rewritten in place for the same page keeps its address, which must not be
            // freed while it is live.
            if (it->second.m_address != address) {
                freeChunk(it->second.m_address);
            }
        } else if (loaded) {
            // Recorded as a byte offset, once per page: page 3 of 4096 bytes gives 12288.
            loaded->insert(header.m_page_num * m_dram_page_size);
        }
        std::uint8_t *page = m_prefix->update(header.m_page_num, false);
        m_page_map[page_key] = {header.m_state_num, address};
        // The address may have been freed earlier; left in the set, the live chunk could be
        // overwritten by flushUpdates.
        m_free_chunks.erase(address);
        return page;
    }

    std::uint8_t *DRAM_IOStream::updateDRAMPage(std::uint64_t address, std::unordered_set<std::uint64_t> *loaded,
                                                const o_dram_chunk_header &header, const std::uint8_t *bytes,
                                                std::uint32_t max_state, bool *in_range)
    {
        std::uint8_t *page = updateDRAMPage(address, loaded, header, max_state, in_range);
        if (page) {
            std::memcpy(page, bytes, m_dram_page_size);
        }
        return page;
    }

    // Winds the log forward first, since only the state reached matters, then scans the chunks and
    // lets updateDRAMPage pick the newest version of each page. With no log record nothing counts
    // as committed: no chunk is read and the allocator is not updated.
    void DRAM_IOStream::load(DRAM_ChangeLogStreamT &change_log, std::optional<std::uint32_t> max_state)
    {
        if (max_state) {
            while (change_log.readChangeLogChunkUpTo(*max_state)) {
            }
        } else {
            while (change_log.readChangeLogChunk()) {
            }
        }
        const DRAM_ChangeLogT *last = change_log.getLastChangeLogChunk();
        if (!last) {
            return;
        }
        const std::uint32_t max = max_state.value_or(last->getStateNum());
        const bool writable = getAccessType() == AccessType::READ_WRITE;
        std::unordered_set<std::uint64_t> loaded;
        std::vector<std::uint8_t> chunk;
        for (;;) {
            // A chunk has to start and end on a block boundary; getAllocatedSize relies on this
            // when it counts one block per chunk.
            if (tellBlock().second != 0) {
                THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
            }
            std::uint64_t address = 0;
            const std::uint32_t size = readChunk(chunk, static_cast<std::uint32_t>(m_chunk_size), &address);
            if (size == 0) {
                break;
            }
            if (tellBlock().second != 0) {
                THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
            }
            o_dram_chunk_header header;
            std::memcpy(&header, chunk.data(), c_header_size);
            const std::uint8_t *page = chunk.data() + c_header_size;
            // The state is tested before the hash, so an intact chunk newer than max is not loaded
            // either.
            if (header.m_state_num <= max && isDRAM_ChunkValid(m_dram_page_size, header, page, page + m_dram_page_size)) {
                updateDRAMPage(address, &loaded, header, page, max);
            } else if (writable) {
                if (!header) {
                    // already empty on disk
                    m_free_chunks.insert(address);
                } else {
                    // Corrupt or too new. Not free yet: a chunk left at state 8 by an unfinished
                    // flush, with the log at 7, would pass as valid in a later load once the log
                    // reaches 8, so trashStale has to overwrite it.
                    m_stale_chunks.push_back(address);
                }
            }
        }
        m_allocator->update(loaded);
    }

    // Until this runs, the chunks load set aside are in no free list and flushUpdates cannot reuse
    // them. Meant for a writable stream, after load.
    void DRAM_IOStream::trashStale()
    {
        for (const std::uint64_t address : m_stale_chunks) {
            trashDRAMPage(address);
        }
        m_stale_chunks.clear();
    }

    void DRAM_IOStream::trashDRAMPage(std::uint64_t address)
    {
        m_free_chunks.insert(address);
        const DRAM_ChunkImage image = getTrashDRAMPage();
        writeToChunk(address, image.data(), static_cast<std::uint32_t>(image.size()));
        ++m_rand_ops;
    }

    // Only the length field is filled in, so a later scan can still step over the chunk; header
    // and page are zero.
    DRAM_ChunkImage DRAM_IOStream::getTrashDRAMPage() const
    {
        DRAM_ChunkImage image(4 + m_chunk_size, 0);
        const auto length = static_cast<std::uint32_t>(m_chunk_size);
        std::memcpy(image.data(), &length, sizeof(length));
        return image;
    }

    // Writes each dirty page to a chunk other than its current one, so the committed version stays
    // on disk until onCommitted. The record is appended even when no page was dirty, so that the
    // log still carries state_num.
    void DRAM_IOStream::flushUpdates(std::uint32_t state_num, DRAM_ChangeLogStreamT &change_log)
    {
        if (getAccessType() != AccessType::READ_WRITE) {
            THROWF(IOException) << "DRAM_IOStream::flushUpdates error: read-only stream";
        }
        DRAM_ChunkImage image;
        std::uint8_t *body = prepareChunk(static_cast<std::uint32_t>(m_chunk_size), image);
        std::unordered_set<std::uint64_t> excluded;
        // Chunks named by the last record are not reused in this flush, because a reader following
        // the log fetches its pages from those addresses.
        if (const DRAM_ChangeLogT *last = change_log.getLastChangeLogChunk()) {
            excluded.insert(last->begin(), last->end());
        }
        std::vector<std::uint64_t> written;
        m_prefix->flushDirty([&](std::uint64_t page_num, const std::uint8_t *bytes) {
            const auto page_key = static_cast<std::uint32_t>(page_num);
            const o_dram_chunk_header header(murmurhash64A(bytes, m_dram_page_size, page_num + state_num), state_num,
                                             page_num);
            auto free = m_free_chunks.end();
            // the chunk that held the page last has most of its bytes
            if (auto held = m_held_chunks.find(page_key); held != m_held_chunks.end()) {
                if (excluded.count(held->second) == 0) {
                    free = m_free_chunks.find(held->second);
                }
                // Dropped whether or not the chunk could be used; onCommitted sets a new one after
                // the page moves.
                m_held_chunks.erase(held);
            }
            if (free == m_free_chunks.end()) {
                // No usable held chunk: take the first free one that is not excluded. If there is
                // none, the page is appended as a new chunk.
                free = std::find_if(m_free_chunks.begin(), m_free_chunks.end(),
                                    [&](std::uint64_t address) { return excluded.count(address) == 0; });
            }
            std::uint64_t address = 0;
            if (free != m_free_chunks.end()) {
                address = *free;
                m_free_chunks.erase(free);
                std::memcpy(body, &header, c_header_size);
                std::memcpy(body + c_header_size, bytes, m_dram_page_size);
                rewriteChunk(address, image.data(), static_cast<std::uint32_t>(image.size()));
                ++m_rand_ops;
            } else {
                addChunk(static_cast<std::uint32_t>(m_chunk_size), &address);
                appendToChunk(&header, c_header_size);
                appendToChunk(bytes, m_dram_page_size);
            }
            written.push_back(address);
            auto it = m_page_map.find(page_key);
            if (it != m_page_map.end()) {
                // Not free yet: the last committed state still needs this chunk. Only onCommitted
                // moves it to m_free_chunks.
                m_freed_chunks.emplace(it->second.m_address, page_key);
            }
            m_page_map[page_key] = {state_num, address};
        });
        // Page data goes out before the record that names it, so the log does not point at chunks
        // still waiting to be written.
        flushData();
        ChangeLogData data(std::move(written), false, false, false);
        change_log.appendChangeLog(data, state_num);
    }

    // Makes pages alternate between two chunks. If page 5 moved from A to B at state 8, A becomes
    // free and is held for page 5; the flush at state 9 excludes only what record 8 names, B among
    // it, and so can write page 5 back into A.
    void DRAM_IOStream::onCommitted()
    {
        for (const auto &[address, page_key] : m_freed_chunks) {
            m_free_chunks.insert(address);
            m_held_chunks[page_key] = address;
        }
        m_freed_chunks.clear();
    }

    // Only collects chunk images; the pages stay as they are until completeApplyChanges. Returns
    // the state of the last record read, or nothing when there was no new one.
    std::optional<std::uint32_t> DRAM_IOStream::beginApplyChanges(DRAM_ChangeLogStreamT &change_log,
                                                                  std::optional<std::uint32_t> max_state)
    {
        if (getAccessType() != AccessType::READ_ONLY) {
            THROWF(InternalException) << "DRAM_IOStream::applyChanges require read-only stream";
        }
        return fetchDRAM_IOChanges(*this, change_log, m_pending_chunks, max_state);
    }

    // A chunk may have been rewritten since its record was logged. With max_state 7, one already
    // at state 8 is tolerated, though updateDRAMPage will not apply it; state 9 or a bad hash
    // fails the whole set. An empty set fits.
    bool DRAM_IOStream::pendingChangesFit(std::uint32_t max_state) const
    {
        return std::all_of(m_pending_chunks.begin(), m_pending_chunks.end(), [&](const auto &entry) {
            return isDRAM_ChunkValid(m_dram_page_size, entry.second) &&
                   getDRAM_ChunkStateNum(entry.second) <= std::uint64_t(max_state) + 1;
        });
    }

    // Without lenient it is all or nothing: a set that does not fit leaves the pages untouched.
    // With lenient, invalid chunks are passed over and the rest applied. The fetched images are
    // dropped in either case, so another attempt has to fetch again.
    bool DRAM_IOStream::completeApplyChanges(std::uint32_t max_state, bool lenient)
    {
        const bool result = lenient || pendingChangesFit(max_state);
        if (result) {
            for (const auto &[address, image] : m_pending_chunks) {
                if (isDRAM_ChunkValid(m_dram_page_size, image)) {
                    updateDRAMPage(address, nullptr, getDRAM_ChunkHeader(image), image.data() + c_page_offset,
                                   max_state);
                }
            }
        }
        m_pending_chunks.clear();
        return result;
    }

    // Live, free and not yet released chunks are separate groups, so their counts add up: 10
    // pages, 3 free and 2 awaiting commit make 15 blocks. Stale chunks are missing until
    // trashStale has run.
    std::uint64_t DRAM_IOStream::getAllocatedSize() const
    {
        if (getAccessType() != AccessType::READ_WRITE) {
            THROWF(IOException) << "DRAM_IOStream::getAllocatedSize require read/write stream";
        }
        return (m_page_map.size() + m_free_chunks.size() + m_freed_chunks.size()) * getBlockSize();
    }

    std::ostream &DRAM_IOStream::dumpPageMap(std::ostream &os) const
    {
        // Sorted in a copy, so the output does not depend on the map's own order.
        std::vector<std::pair<std::uint32_t, DRAM_PageInfo>> entries(m_page_map.begin(), m_page_map.end());
        std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[page_num, info] : entries) {
            os << "(" << page_num << ": state_num=" << info.m_state_num << ", address=" << info.m_address << "),";
        }
        return os;
    }

    // Reads the chunks named by each new record into chunks, keyed by address; an address named
    // twice is read again and the later image stays. On IOException the log returns to where it
    // was and chunks is emptied, so the call can be repeated from the same record.
    std::optional<std::uint32_t> fetchDRAM_IOChanges(const DRAM_IOStream &stream, DRAM_ChangeLogStreamT &change_log,
                                                     DRAM_ChunkMap &chunks, std::optional<std::uint32_t> max_state,
                                                     const std::function<void(const DRAM_ChangeLogT &)> &callback)
    {
        BlockIOStream::State saved;
        change_log.saveState(saved);
        const std::uint32_t image_size = 4 + stream.getDRAMPageSize() + c_header_size;
        try {
            std::optional<std::uint32_t> last;
            for (;;) {
                const DRAM_ChangeLogT *record = max_state ? change_log.readChangeLogChunkUpTo(*max_state)
                                                          : change_log.readChangeLogChunk();
                if (!record) {
                    break;
                }
                if (callback) {
                    callback(*record);
                }
                for (std::uint64_t address : *record) {
                    DRAM_ChunkImage &image = chunks[address];
                    image.resize(image_size);
                    stream.readFromChunk(address, image.data(), image_size);
                }
                // Taken before the next read of the log, which would overwrite the record.
                last = record->getStateNum();
            }
            return last;
        } catch (const IOException &) {
            change_log.restoreState(saved);
            chunks.clear();
            throw;
        }
    }

    // Writes images back at the addresses they were fetched from, length field included, so the
    // target stream must have the same chunk layout. Invalid images are skipped and leave the
    // target's chunk as it was.
    void flushDRAM_IOChanges(DRAM_IOStream &stream, const DRAM_ChunkMap &chunks)
    {
        for (const auto &[address, image] : chunks) {
            if (isDRAM_ChunkValid(stream.getDRAMPageSize(), image)) {
                stream.writeToChunk(address, image.data(), static_cast<std::uint32_t>(image.size()));
            }
        }
    }

}
