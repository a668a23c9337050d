// The copy of a prefix file into a new one, while a writer may keep committing to the source:
// the DRAM stream and its change log, the data-page change log and the data pages up to the
// newest committed state. The copy gets its own block layout: chunks are appended and their
// addresses remapped, data pages are laid out in the destination's own steps and reached through
// its relative page index (so the destination needs an extension space), and the page indexes
// are copied unchanged.
// Free functions over the streams of an open read-only source and a new destination; they run
// on one thread and take no storage lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <core/storage/BlockIOStream.hpp>
#include <core/storage/ChangeLogIOStream.hpp>
#include <core/storage/DRAM_IOStream.hpp>
#include <core/storage/ExtSpace.hpp>
#include <core/storage/Page_IO.hpp>

namespace hvk
{

    // source chunk address -> destination chunk address
    using ChunkAddressMap = std::unordered_map<std::uint64_t, std::uint64_t>;
    // Whether a chunk's bytes (without its length) are copied.
    using ChunkFilter = std::function<bool(const std::vector<std::uint8_t> &bytes, std::uint32_t size)>;

    // Copies the source's chunks from its head, following it while it grows; a rejected chunk is
    // passed over with skip_rejected, else it ends the copy. The bytes of the last chunk read.
    std::vector<std::uint8_t> copyStream(BlockIOStream &source, BlockIOStream &destination, ChunkAddressMap *map,
                                         const ChunkFilter &filter, bool skip_rejected);
    // The DRAM stream up to the newest state its change log holds once it stops growing, or up to
    // max_state (the log then is not followed), with a change log record of that state (through
    // the writer); none without any record.
    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &source, DRAM_ChangeLogStreamT &source_log,
                                             DRAM_IOStream &destination, DRAM_ChangeLogStreamT::Writer &writer,
                                             std::optional<std::uint32_t> max_state = {});
    // The data-page change log's records up to the one of the state; a copy of the record of the
    // state, or of the last one read, none when there was none.
    std::optional<std::vector<std::uint8_t>> copyDPStream(DP_ChangeLogStreamT &source, DP_ChangeLogStreamT &destination,
                                                          std::uint32_t state_num);
    // The data pages below the end page into the destination's steps, recording in its relative
    // index where each run went. IOException "copyPageIO: page size mismatch between input and
    // output streams".
    void copyPageIO(const Page_IO &source, const ExtSpace &source_ext, Page_IO &destination, std::uint64_t end_page_num,
                    ExtSpace &destination_ext);
    // The chunks the predicate accepts.
    DRAM_ChunkMap filterDRAM_Chunks(DRAM_ChunkMap chunks, const std::function<bool(const DRAM_ChunkImage &)> &accept);
    // (chunks of copied source addresses, keyed by their destination address; the others)
    std::pair<DRAM_ChunkMap, std::vector<DRAM_ChunkImage>> translateDRAM_Chunks(const DRAM_ChunkMap &chunks,
                                                                                 const ChunkAddressMap &map);
    // Appends every image valid for the stream's DRAM page size as a new chunk.
    void appendDRAM_IOChunks(DRAM_IOStream &stream, const std::vector<DRAM_ChunkImage> &chunks);
    // Whether a relative page reads the same on both sides. IOException "comparePages: page size
    // mismatch between input streams".
    bool comparePages(const Page_IO &first, const ExtSpace &first_ext, const Page_IO &second,
                      const ExtSpace &second_ext, std::uint64_t page_num);

}
