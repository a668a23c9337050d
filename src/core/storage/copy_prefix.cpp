/*
 * Copies a stored prefix into another storage while following what the source still commits.
 * BDevStorage::copyTo drives it: copyDRAM_IO copies the DRAM chunks and settles the state,
 * copyDPStream brings the data-page change log up to that state, and copyPageIO copies the pages
 * up to the end named by the last record. The destination lays pages out in its own order, so its
 * relative index gets a mapping for each run.
 */
#include <core/storage/copy_prefix.hpp>

#include <cstring>

#include <core/exception/ThrowIt.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/storage/CFile.hpp>

namespace hvk
{

    namespace
    {
        // 64 MiB, the limit passed to each reader.next call; with 4096-byte pages that is 16384
        // pages.
        constexpr std::uint64_t c_max_read_bytes = 64 << 20;

        std::uint32_t stateOf(const std::vector<std::uint8_t> &bytes)
        {
            // A record starts with its state number; bytes must hold at least these four bytes.
            std::uint32_t state_num = 0;
            std::memcpy(&state_num, bytes.data(), sizeof(state_num));
            return state_num;
        }
    }

    // Copies chunks from the head of the source and returns the last one read, even if the filter
    // rejected it, which copyDPStream depends on. The result is empty when the source cannot be
    // positioned or has no chunk.
    std::vector<std::uint8_t> copyStream(BlockIOStream &source, BlockIOStream &destination, ChunkAddressMap *map,
                                         const ChunkFilter &filter, bool skip_rejected)
    {
        std::vector<std::uint8_t> last;
        if (!source.trySetStreamPos(source.getHead(), 0)) {
            return last;
        }
        std::vector<std::uint8_t> buffer;
        // a refresh after which no chunk reads whole ends the copy
        bool read_since_refresh = true;
        for (;;) {
            std::uint64_t address = 0;
            const std::uint32_t size = source.readChunk(buffer, 0, &address);
            if (size == 0) {
                // After chunks A and B a refresh may bring C; reading C permits one more refresh,
                // and a refresh that brings no chunk ends the loop.
                if (read_since_refresh && source.refresh()) {
                    read_since_refresh = false;
                    continue;
                }
                break;
            }
            read_since_refresh = true;
            last.assign(buffer.begin(), buffer.begin() + size);
            if (!filter || filter(buffer, size)) {
                std::uint64_t copied = 0;
                destination.addChunk(size, &copied);
                destination.appendToChunk(buffer.data(), size);
                if (map) {
                    (*map)[address] = copied;
                }
            } else if (!skip_rejected) {
                // Without skip_rejected the first rejected chunk ends the copy; with it the chunk
                // is left out and the copy goes on.
                break;
            }
        }
        destination.flush(true);
        return last;
    }

    DRAM_ChunkMap filterDRAM_Chunks(DRAM_ChunkMap chunks, const std::function<bool(const DRAM_ChunkImage &)> &accept)
    {
        for (auto it = chunks.begin(); it != chunks.end();) {
            // erase returns the following iterator, so the loop never steps from a removed
            // element.
            it = accept(it->second) ? std::next(it) : chunks.erase(it);
        }
        return chunks;
    }

    // Splits the chunks by whether the copy already has them. With a map of 100 to 40, the image
    // at 100 goes under key 40, to be written over the copied chunk, and an image at 300 goes to
    // the list to be appended.
    std::pair<DRAM_ChunkMap, std::vector<DRAM_ChunkImage>> translateDRAM_Chunks(const DRAM_ChunkMap &chunks,
                                                                                 const ChunkAddressMap &map)
    {
        std::pair<DRAM_ChunkMap, std::vector<DRAM_ChunkImage>> result;
        for (const auto &[address, image] : chunks) {
            if (const auto it = map.find(address); it != map.end()) {
                result.first[it->second] = image;
            } else {
                result.second.push_back(image);
            }
        }
        return result;
    }

    void appendDRAM_IOChunks(DRAM_IOStream &stream, const std::vector<DRAM_ChunkImage> &chunks)
    {
        for (const DRAM_ChunkImage &image : chunks) {
            if (isDRAM_ChunkValid(stream.getDRAMPageSize(), image)) {
                // The four bytes ahead of the content are not passed on: an image of 104 bytes
                // becomes a chunk of 100.
                const auto size = static_cast<std::uint32_t>(image.size() - 4);
                stream.addChunk(size);
                stream.appendToChunk(image.data() + 4, size);
            }
        }
    }

    // Gives the state copied, or nothing when the source log cannot be positioned or has no
    // record. Without max_state the source is followed until a round finds no newer state; with it
    // the log is read up to that state and not refreshed.
    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &source, DRAM_ChangeLogStreamT &source_log,
                                             DRAM_IOStream &destination, DRAM_ChangeLogStreamT::Writer &writer,
                                             std::optional<std::uint32_t> max_state)
    {
        if (!source_log.trySetStreamPos(source_log.getHead(), 0)) {
            return std::nullopt;
        }
        // The source is followed while a refresh of its log brings records that read whole.
        auto grows = [&] { return !max_state && source_log.refresh(); };
        auto readOn = [&] {
            bool read = false;
            while (max_state ? source_log.readChangeLogChunkUpTo(*max_state) : source_log.readChangeLogChunk()) {
                read = true;
            }
            return read;
        };
        readOn();
        while (grows() && readOn()) {
        }
        const DRAM_ChangeLogT *last = source_log.getLastChangeLogChunk();
        if (!last) {
            return std::nullopt;
        }
        std::uint32_t state_num = last->getStateNum();
        const std::uint32_t page_size = source.getDRAMPageSize();
        ChunkAddressMap map;
        copyStream(
            source, destination, &map,
            [&](const std::vector<std::uint8_t> &bytes, std::uint32_t size) {
                o_dram_chunk_header header;
                std::memcpy(&header, bytes.data(), sizeof(header));
                // A chunk that is newer or not whole is skipped without ending the copy; once a
                // record lists it, the rounds below can fetch it.
                return header.m_state_num <= state_num &&
                       isDRAM_ChunkValid(page_size, header, bytes.data() + sizeof(header), bytes.data() + size);
            },
            true);
        // what the source committed meanwhile: the chunks its new records list
        std::optional<std::uint32_t> recorded;
        for (;;) {
            DRAM_ChunkMap chunks;
            while (grows() && fetchDRAM_IOChanges(source, source_log, chunks)) {
            }
            state_num = source_log.getLastChangeLogChunk()->getStateNum();
            // recorded is empty at first, so at least one record is written even if nothing
            // changed. If 7 was copied and 8 committed meanwhile, the first round applies and
            // records 8, the second finds 8 again and ends.
            if (recorded == state_num) {
                break;
            }
            chunks = filterDRAM_Chunks(std::move(chunks), [&](const DRAM_ChunkImage &image) {
                return isDRAM_ChunkValid(page_size, image) && getDRAM_ChunkStateNum(image) <= state_num;
            });
            auto [copied, added] = translateDRAM_Chunks(chunks, map);
            // The chunks are written and flushed before the writer gets the record for their
            // state.
            flushDRAM_IOChanges(destination, copied);
            appendDRAM_IOChunks(destination, added);
            destination.flush(true);
            // a loader needs only the last record's state
            ChangeLogData none;
            writer.appendChangeLog(none, state_num);
            recorded = state_num;
        }
        return state_num;
    }

    std::optional<std::vector<std::uint8_t>> copyDPStream(DP_ChangeLogStreamT &source, DP_ChangeLogStreamT &destination,
                                                          std::uint32_t state_num)
    {
        std::optional<std::vector<std::uint8_t>> found;
        const std::vector<std::uint8_t> last = copyStream(
            source, destination, nullptr,
            [&](const std::vector<std::uint8_t> &bytes, std::uint32_t size) {
                const std::uint32_t record_state = stateOf(bytes);
                // The record of the wanted state goes through appendChangeLog and is kept for the
                // caller; the false returned for it ends the copy. With state 7 and records 5, 6,
                // 7 and 8, the first two are copied as chunks and 8 is not read.
                if (record_state == state_num) {
                    const auto &record = DP_ChangeLogT::__const_ref(bytes.data());
                    destination.appendChangeLog(record);
                    found.emplace(bytes.begin(), bytes.begin() + size);
                }
                return record_state < state_num;
            },
            false);
        // No record had the wanted state, so the last one read is returned for copyTo to name in
        // its error: with records 5, 6 and 8 and state 7 that is 8.
        if (!found && !last.empty()) {
            found = last;
        }
        return found;
    }

    void copyPageIO(const Page_IO &source, const ExtSpace &source_ext, Page_IO &destination, std::uint64_t end_page_num,
                    ExtSpace &destination_ext)
    {
        if (source.getPageSize() != destination.getPageSize()) {
            THROWF(IOException) << "copyPageIO: page size mismatch between input and output streams";
        }
        const std::uint64_t page_size = source.getPageSize();
        Page_IO::Reader reader(source, source_ext, end_page_num);
        std::vector<std::uint8_t> buffer;
        std::uint64_t first = 0;
        while (std::uint64_t count = reader.next(buffer, first, c_max_read_bytes)) {
            std::uint64_t rel_page_num = first;
            if (REL_Index *index = source_ext.getREL_Index()) {
                // Only the first page is looked up, so the pages of one reader run must have
                // consecutive relative numbers.
                rel_page_num = index->getRelative(first);
            }
            const std::uint8_t *pages = buffer.data();
            while (count > 0) {
                const std::uint64_t target = destination.getNextPageNum().first;
                // A run stops at the end of the destination's current step. Ten pages with four
                // left in the step give a run of 4, then at most 6, each with its own mapping.
                const std::uint64_t run = std::min<std::uint64_t>(destination.getCurrentStepRemainingPages(), count);
                destination.append(pages, run);
                destination_ext.getREL_Index()->addMapping(target, rel_page_num, run);
                rel_page_num += run;
                pages += run * page_size;
                count -= run;
            }
        }
    }

    bool comparePages(const Page_IO &first, const ExtSpace &first_ext, const Page_IO &second,
                      const ExtSpace &second_ext, std::uint64_t page_num)
    {
        if (first.getPageSize() != second.getPageSize()) {
            THROWF(IOException) << "comparePages: page size mismatch between input streams";
        }
        // page_num is relative: each side translates it by its own index, so storages with
        // different layouts can be compared. Without an index it is used as it is.
        auto absolute = [page_num](const ExtSpace &ext) {
            REL_Index *index = ext.getREL_Index();
            return index ? index->getAbsolute(page_num) : page_num;
        };
        std::vector<std::uint8_t> a(first.getPageSize());
        std::vector<std::uint8_t> b(second.getPageSize());
        first.read(absolute(first_ext), a.data());
        second.read(absolute(second_ext), b.data());
        return a == b;
    }

    void BDevStorage::copyTo(BDevStorage &destination)
    {
        if (!destination.hasExtSpace()) {
            THROWF(IOException) << "BDevStorage::copyTo: destination storage must have ext-space initialized";
        }
        auto writer = destination.m_dram_changelog.getStreamWriter();
        const std::optional<std::uint32_t> state_num =
            copyDRAM_IO(m_dram_io, m_dram_changelog, destination.m_dram_io, writer, m_copy_limit);
        if (!state_num) {
            return;
        }
        // a source that never committed has no data pages
        if (*state_num > 0) {
            const auto record = copyDPStream(m_dp_changelog, destination.m_dp_changelog, *state_num);
            if (!record) {
                THROWF(IOException) << "BDevStorage::copyTo: failed to copy DP changelog";
            }
            const DP_ChangeLogT &last = DP_ChangeLogT::__const_ref(record->data());
            // The end of the pages comes from this record, so it must be of the very state the
            // DRAM chunks were copied at.
            if (last.getStateNum() != *state_num) {
                THROWF(IOException) << "BDevStorage::copyTo: inconsistent max_state_num in DP changelog: "
                                    << last.getStateNum() << " != " << *state_num;
            }
            std::uint64_t end_page_num = last.header().m_end_storage_page_num;
            if (hasExtSpace()) {
                // the relative index as of the copied state at least, not as opened
                catchUpExtSpace();
                // The record's end is a relative page number here, while the reader works on the
                // source's absolute ones.
                end_page_num = m_ext_space->getREL_Index()->getAbsolute(end_page_num);
            }
            copyPageIO(m_page_io->getPageIO(), *m_ext_space, destination.m_page_io->getPageIO(), end_page_num,
                       *destination.m_ext_space);
        }
        destination.m_meta_io.checkAndAppend(*state_num);
        destination.m_meta_io.flush(true);
        destination.m_ext_space->commit();
        destination.m_ext_dram_io->flushUpdates(*state_num, *destination.m_ext_dram_changelog);
        destination.m_ext_dram_io->flush(true);
        destination.m_ext_dram_changelog->flush(true);
        // Puts pages, logs and indexes on disk ahead of the DRAM record. With a single sync at the
        // end, a crash could leave the record without the data it stands for.
        destination.m_file.fsync();
        // the destination becomes a readable prefix only with its last DRAM change log record
        writer.flush();
        destination.m_dram_changelog.flush(true);
        destination.m_file.fsync();
    }

}
