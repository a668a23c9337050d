/*
 * Exercises BlockIOStream, which keeps length-prefixed chunks in a chain of fixed-size blocks
 * inside a CFile. The fixture opens writers and readers on one path through separate CFile
 * objects, so a reader sees only what the writer has put into the file. Tests append chunks, flush
 * and compare what a reader gets back; some damage or restore bytes of the file in between, to
 * show where a reader stops and how it goes on. A writer over existing chunks has to reach their
 * end before it appends.
 */
#include "core/storage/FileFixture.hpp"

#include <cstring>
#include <memory>
#include <numeric>

#include <core/exception/Exceptions.hpp>
#include <core/storage/BlockIOStream.hpp>
#include <core/storage/CFile.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    namespace
    {
        // Small enough for chunks of a few hundred bytes to cross blocks, and a multiple of 8 as
        // the constructor demands.
        constexpr std::uint32_t BLOCK = 256;

        // Each byte depends on its position and the seed, modulo 256, so that a shifted or swapped
        // chunk shows up: seed 0 starts 1, 8, 15 and seed 1 starts 32, 39, 46.
        Bytes chunkBytes(std::uint32_t size, std::uint32_t seed)
        {
            Bytes bytes(size);
            for (std::uint32_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
            }
            return bytes;
        }

        void append(BlockIOStream &stream, const Bytes &bytes)
        {
            // The size is declared first, and the two pieces must add up to exactly that before
            // another chunk can be added.
            stream.addChunk(static_cast<std::uint32_t>(bytes.size()));
            // in two pieces, as a chunk may be filled
            const auto half = static_cast<std::uint32_t>(bytes.size() / 2);
            // For a chunk of one byte half is 0, so this call appends nothing and the next one the
            // whole chunk.
            stream.appendToChunk(bytes.data(), half);
            stream.appendToChunk(bytes.data() + half, static_cast<std::uint32_t>(bytes.size()) - half);
        }

        std::vector<Bytes> readAll(BlockIOStream &stream)
        {
            std::vector<Bytes> chunks;
            Bytes buffer;
            // A size of 0 ends the loop, at the end of the chain as well as at a chunk that cannot
            // be read in full.
            while (const std::uint32_t size = stream.readChunk(buffer)) {
                // The buffer is reused and may be longer than the chunk, so only the first size
                // bytes belong to it.
                chunks.emplace_back(buffer.begin(), buffer.begin() + size);
            }
            return chunks;
        }
    }

    class BlockIOStreamTest : public FileFixture
    {
    protected:
        void SetUp() override
        {
            FileFixture::SetUp();
            m_path = emptyFile();
            m_file = std::make_unique<CFile>(m_path, AccessType::READ_WRITE);
        }

        std::unique_ptr<BlockIOStream> writer(bool checksums = true)
        {
            auto stream = std::make_unique<BlockIOStream>(*m_file, 0, BLOCK, BlockIOStream::TailFunction{},
                                                          AccessType::READ_WRITE, checksums);
            // A new stream stands at its head. Reading everything moves it to the end, where
            // chunks can be appended.
            readAll(*stream);
            return stream;
        }

        // A writer over the file emptied again.
        std::unique_ptr<BlockIOStream> emptied(bool checksums)
        {
            // The file is closed before it is resized. Streams made over the old m_file must not
            // be used after this.
            m_file.reset();
            std::filesystem::resize_file(m_path, 0);
            m_file = std::make_unique<CFile>(m_path, AccessType::READ_WRITE);
            return writer(checksums);
        }

        std::unique_ptr<BlockIOStream> reader(bool checksums = true)
        {
            // Replaces the CFile of the reader made before, so only the latest reader may be used.
            m_reader_file = std::make_unique<CFile>(m_path, AccessType::READ_ONLY);
            return std::make_unique<BlockIOStream>(*m_reader_file, 0, BLOCK, BlockIOStream::TailFunction{},
                                                   AccessType::READ_ONLY, checksums);
        }

        std::string m_path;
        std::unique_ptr<CFile> m_file;
        std::unique_ptr<CFile> m_reader_file;
    };

    TEST_F(BlockIOStreamTest, ChunksOfAnySizeRoundTripAcrossBlocks)
    {
        // lengths that end at, just before and just past a data area's end, split length fields,
        // and chunks longer than several blocks
        const std::uint32_t sizes[] = {1, 7, 235, 236, 237, 240, 500, 1000, 3, 226, 2, 5};
        for (const bool checksums : {true, false}) {
            SCOPED_TRACE(checksums);
            auto stream = emptied(checksums);
            std::vector<Bytes> written;
            for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
                written.push_back(chunkBytes(sizes[i], i));
                append(*stream, written.back());
            }
            stream->flush();
            auto back = reader(checksums);
            EXPECT_EQ(readAll(*back), written);
            EXPECT_TRUE(back->eos());
            // a larger buffer keeps its size
            back->setStreamPosHead();
            Bytes big(5000, 0);
            // The first chunk is a single byte long: the return value gives the length, not the
            // size of the buffer.
            EXPECT_EQ(back->readChunk(big), 1u);
            EXPECT_EQ(big.size(), 5000u);
        }
    }

    TEST_F(BlockIOStreamTest, AnEmptyStreamWritesItsFirstBlockOnFlush)
    {
        auto stream = writer();
        EXPECT_TRUE(stream->eos());
        // Opening and reading an empty file writes nothing. The first flush then writes a whole
        // block, although it holds no chunk.
        EXPECT_EQ(m_file->size(), 0u);
        stream->flush();
        EXPECT_EQ(m_file->size(), BLOCK);
        EXPECT_TRUE(readAll(*reader()).empty());
    }

    TEST_F(BlockIOStreamTest, AnAlteredChecksumEndsTheChainAtTheBlockBefore)
    {
        for (const bool checksums : {true, false}) {
            SCOPED_TRACE(checksums);
            auto stream = emptied(checksums);
            // With its 4-byte length each chunk takes 204 bytes, so the second one starts in the
            // first block and ends in the second.
            append(*stream, chunkBytes(200, 1));
            append(*stream, chunkBytes(200, 2));
            stream->flush();
            stream.reset();
            // the second block's last word: the checksum, or next without checksums; the second
            // chunk runs on into it
            const Bytes flipped = {0x5A};
            patchFile(m_path, 2 * BLOCK - 1, flipped);
            const auto chunks = readAll(*reader(checksums));
            // With checksums the second block is rejected, and the chunk that runs into it is
            // lost. Without them the altered byte belongs to next, which is not needed to finish
            // that chunk, so both are read.
            EXPECT_EQ(chunks.size(), checksums ? 1u : 2u);
        }
    }

    TEST_F(BlockIOStreamTest, ACommitsBytesStayInvisibleUntilTheOldTailsTrailer)
    {
        auto stream = writer();
        append(*stream, chunkBytes(40, 1));
        stream->flush();
        auto back = reader();
        ASSERT_EQ(readAll(*back).size(), 1u);
        // one chunk within the tail block, one that runs on into new blocks
        for (const std::uint32_t size : {30u, 600u}) {
            SCOPED_TRACE(size);
            // This is where the new chunk will begin: 4 + 40 = 44 in the first round, 44 + 34 = 78
            // in the second.
            const std::uint64_t old_end = stream->tell();
            const Bytes added = chunkBytes(size, size);
            append(*stream, added);
            // Writes the new bytes but not yet the trailer of the block that was the tail, so a
            // reader still finds the old end of the chain.
            ASSERT_TRUE(stream->flushData());
            m_file->flush();
            EXPECT_FALSE(back->refresh());
            EXPECT_TRUE(readAll(*back).empty());
            // the bytes of the new chunk torn as well: still only the old prefix is seen
            const Bytes saved = readFile(m_path);
            // Skips the 4-byte length and two data bytes, then overwrites eight bytes of the new
            // chunk.
            patchFile(m_path, old_end + 6, Bytes(8, 0xEE));
            EXPECT_FALSE(back->refresh());
            writeFile(m_path, saved);
            // This is the step that publishes the chunk. It must come after flushData, or a reader
            // could follow the trailer to bytes that are not there yet.
            ASSERT_TRUE(stream->flushTrailer());
            m_file->flush();
            EXPECT_TRUE(back->refresh());
            EXPECT_EQ(readAll(*back), std::vector<Bytes>{added});
        }
    }

    TEST_F(BlockIOStreamTest, AFailedChunkLeavesTheReaderAtItsStartUntilItCanBeRead)
    {
        auto stream = writer();
        append(*stream, chunkBytes(10, 1));
        // Starts at 14 and takes 704 bytes with its length. It ends at data byte 718, which lies
        // in the third block.
        const Bytes spanning = chunkBytes(700, 2);
        append(*stream, spanning);
        stream->flush();
        const Bytes intact = readFile(m_path);
        // the last of the three blocks it spans is bad
        patchFile(m_path, 2 * BLOCK + 3, Bytes{0x77});
        auto back = reader();
        EXPECT_EQ(readAll(*back).size(), 1u);
        // The failed read went back to the start of the chunk, 4 + 10 = 14, instead of stopping
        // inside it. The stream also reports its end, as nothing more can be read for now.
        const std::uint64_t start = back->tell();
        EXPECT_EQ(start, 14u);
        EXPECT_TRUE(back->eos());
        writeFile(m_path, intact);
        EXPECT_TRUE(back->refresh());
        // refresh finds the repaired blocks but does not move the position, so the next read
        // begins with the chunk that failed.
        EXPECT_EQ(back->tell(), start);
        Bytes buffer;
        ASSERT_EQ(back->readChunk(buffer), spanning.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 700), spanning);
        // the reader can step back over what it just read
        back->unreadChunk();
        EXPECT_EQ(back->tell(), start);
        EXPECT_EQ(readAll(*back), std::vector<Bytes>{spanning});
    }

    TEST_F(BlockIOStreamTest, CutBackDropsEverythingAfterThePosition)
    {
        {
            auto stream = writer();
            for (std::uint32_t i = 0; i < 6; ++i) {
                append(*stream, chunkBytes(150, i));
            }
            stream->flush();
        }
        // Built directly because writer() would read to the end, and the cut needs a stream that
        // stands in the middle of its chain.
        auto stream = std::make_unique<BlockIOStream>(*m_file, 0, BLOCK, BlockIOStream::TailFunction{},
                                                      AccessType::READ_WRITE, true);
        Bytes buffer;
        ASSERT_EQ(stream->readChunk(buffer), 150u);
        ASSERT_EQ(stream->readChunk(buffer), 150u);
        // Ends the chain at the current position. The fsync makes that durable before completeCut
        // runs, so a crash between the two steps leaves a valid, shorter stream.
        EXPECT_TRUE(stream->beginCut());
        m_file->fsync();
        // a crash here leaves the chain already ending after two chunks
        EXPECT_EQ(readAll(*reader()).size(), 2u);
        stream->completeCut();
        EXPECT_TRUE(stream->eos());
        append(*stream, chunkBytes(20, 9));
        stream->flush();
        const auto chunks = readAll(*reader());
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[2], chunkBytes(20, 9));
        // a stream that already ends at its position needs no cut
        auto again = writer();
        // writer() has read all three chunks, so nothing follows its position and beginCut returns
        // false.
        EXPECT_FALSE(again->beginCut());
    }

    TEST_F(BlockIOStreamTest, PositionsSavedAfterChunksLeadBackToThem)
    {
        auto stream = writer();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
        for (std::uint32_t i = 0; i < 8; ++i) {
            // Saved before the append, position i is the start of chunk i, and reading from there
            // gives the remaining 8 - i chunks.
            positions.push_back(stream->getStreamPos());
            // Sizes grow from 60 to 270 bytes, so that chunks also start in the middle of blocks
            // and run over their ends.
            append(*stream, chunkBytes(60 + i * 30, i));
        }
        stream->flush();
        auto back = reader();
        for (std::uint32_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            back->setStreamPos(positions[i]);
            EXPECT_EQ(readAll(*back).size(), 8u - i);
        }
        back->setStreamPos(positions[3]);
        BlockIOStream::State state;
        back->saveState(state);
        readAll(*back);
        // readAll moved the stream to its end; the saved state brings it back to chunk 3.
        back->restoreState(state);
        EXPECT_EQ(back->getStreamPos(), positions[3]);
        // The eight chunks take 1352 bytes with their lengths, so block 50 lies far past the end
        // of the file and is refused.
        expectError<InternalException>([&] { back->setStreamPos(BLOCK * 50, 0); },
                                       "BlockIOStream unable to set position in stream");
    }

    // Chunks of one per 12 KiB block from file offset 4096, rewritten in place: only the file
    // pages (4 KiB) with changed bytes are written, each run of them from its first changed byte
    // to its last; the current block's buffer takes one span, written at the flush.
    TEST_F(BlockIOStreamTest, ARewrittenChunkWritesOnlyTheFilePagesThatChanged)
    {
        constexpr std::uint32_t c_block = 3 * 4096;
        constexpr std::uint64_t c_head = 4096;
        // Without checksums a block's trailer takes 8 bytes. The other 12280 hold exactly one
        // chunk here: a 4-byte length and 12276 bytes of data.
        constexpr std::uint32_t c_image = c_block - 8;
        // Records the offset and size of each write to a CFile, which lets the test compare exact
        // spans instead of only the final contents.
        struct Writes : CFile::Observer
        {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
            std::uint64_t onWrite(const CFile &, std::uint64_t offset, std::uint64_t size, const void *) override
            {
                seen.emplace_back(offset, size);
                return size;
            }
            void onSync(const CFile &) override {}
            void crash() override { std::abort(); }
        } writes;
        BlockIOStream stream(*m_file, c_head, c_block, BlockIOStream::TailFunction{}, AccessType::READ_WRITE, false);
        // two chunks: the first block, and the second, which stays current
        Bytes image = chunkBytes(c_image, 1);
        const std::uint32_t length = c_image - 4;
        // The image starts with the length field just as the stream stores it, so rewriting the
        // whole image finds those four bytes unchanged.
        std::memcpy(image.data(), &length, sizeof(length));
        for (int chunk = 0; chunk < 2; ++chunk) {
            // Each chunk fills its block, so the second one has to take a new block. Both hold the
            // same bytes.
            stream.addChunk(c_image - 4);
            stream.appendToChunk(image.data() + 4, c_image - 4);
        }
        stream.flush();
        using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        struct Case
        {
            std::vector<std::uint32_t> changed;
            Spans spans;
        };
        // Changes add up in image, so each case is measured against what the previous one left in
        // the file. For example, 100 and 4000 share a file page and give one span of 4000 - 100 +
        // 1 = 3901 bytes, while 4000 and 4200 lie in neighbouring pages and still make one run of
        // 201.
        const Case cases[] = {
            {{}, {}},
            {{100}, {{c_head + 100, 1}}},
            {{100, 4000}, {{c_head + 100, 3901}}},
            // an unchanged file page between: two runs
            {{100, 9000}, {{c_head + 100, 1}, {c_head + 9000, 1}}},
            {{4000, 4200}, {{c_head + 4000, 201}}},
            {{c_image - 1}, {{c_head + c_image - 1, 1}}},
        };
        // Set only after the first flush, so the writes that built the two blocks are not
        // recorded.
        CFile::setObserver(&writes);
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.changed));
            for (const std::uint32_t at : c.changed) {
                // XOR with a nonzero value is sure to change the byte, also when an earlier case
                // has flipped it before.
                image[at] ^= 0x5A;
            }
            writes.seen.clear();
            stream.rewriteChunk(c_head, image.data(), c_image);
            EXPECT_EQ(writes.seen, c.spans);
            const Bytes file = readFile(m_path);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + c_head));
        }
        // the current block: one span from the first change to the last
        Bytes current = chunkBytes(c_image, 1);
        std::memcpy(current.data(), &length, sizeof(length));
        current[50] ^= 1;
        current[10000] ^= 1;
        writes.seen.clear();
        stream.rewriteChunk(c_head + c_block, current.data(), c_image);
        EXPECT_TRUE(writes.seen.empty());
        stream.flush();
        // 10000 - 50 + 1 = 9951 bytes: the unchanged file page in the middle is written too,
        // unlike in the case of 100 and 9000 above.
        EXPECT_EQ(writes.seen, (Spans{{c_head + c_block + 50, 9951}}));
        // The observer is shared by all CFile objects and points to a local, so it must be removed
        // before the test returns.
        CFile::setObserver(nullptr);
        const Bytes file = readFile(m_path);
        EXPECT_TRUE(std::equal(current.begin(), current.end(), file.begin() + c_head + c_block));
    }

    TEST_F(BlockIOStreamTest, MisuseIsRefused)
    {
        auto stream = writer();
        append(*stream, chunkBytes(10, 1));
        stream->flush();
        auto back = reader();
        // The reader has read nothing yet and stands at its head, while tail needs the end of the
        // stream.
        expectError<InternalException>([&] { back->tail(); }, "BlockIOStream::tail: Failed (must be EOS)");
        expectError<InternalException>([&] { back->addChunk(1); },
                                       "BlockIOStream unable to append to read-only stream");
        expectError<InternalException>([&] { stream->refresh(); },
                                       "BlockIOStream::refresh only allowed for read-only streams");
        expectError<InternalException>([&] { stream->writeToChunk(0, "x", 1); },
                                       "BlockIOStream::writeToChunk not allowed with checksums enabled");
        stream->addChunk(8);
        // Four of the eight bytes are in, so the chunk stays open for the next three checks. Eight
        // more bytes would make 12 and are refused.
        stream->appendToChunk("abcd", 4);
        BlockIOStream::State state;
        expectError<InternalException>([&] { stream->saveState(state); },
                                       "BlockIOStream::saveState: stream is modified, must be flushed first");
        expectError<InternalException>([&] { stream->appendToChunk("abcdefgh", 8); },
                                       "BlockIOStream::appendToChunk: chunk size is too large");
        expectError<InternalException>([&] { stream->addChunk(1); }, "BlockIOStream::addChunk: chunk is not finished");
        // The refused calls left the chunk as it was, so the missing four bytes still fit and
        // finish it. The data ends at 14 + 12 = 26, inside the first block, and tail gives the end
        // of that block.
        stream->appendToChunk("efgh", 4);
        EXPECT_EQ(stream->tail(), BLOCK);
        // 100 is not a multiple of 8.
        expectError<InternalException>(
            [&] { BlockIOStream(*m_file, 0, 100, BlockIOStream::TailFunction{}, AccessType::READ_ONLY, true); },
            "BlockIOStream block size must be 64-bit padded");
        // m_reader_file was opened read-only by the reader() call above, and this check depends on
        // it.
        expectError<InternalException>(
            [&] { BlockIOStream(*m_reader_file, 0, BLOCK, BlockIOStream::TailFunction{}, AccessType::READ_WRITE, true); },
            "BlockIOStream unable to write to read-only file");
    }

}
