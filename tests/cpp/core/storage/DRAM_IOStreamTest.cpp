#include "core/storage/FileFixture.hpp"
#include "core/storage/StreamFile.hpp"

#include <cstring>
#include <sstream>

#include <core/exception/Exceptions.hpp>
#include <core/storage/DRAM_IOStream.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    namespace
    {
        constexpr std::uint32_t BLOCK = 512;
        constexpr std::uint32_t DRAM_PAGE = BLOCK - 32;
        constexpr std::uint64_t LOG_HEAD = BLOCK;
    }

    // A DRAM stream at offset 0 and its change log in the next block.
    class DRAM_IOStreamTest : public FileFixture
    {
    protected:
        void SetUp() override
        {
            FileFixture::SetUp();
            emptyFile();
            open(AccessType::READ_WRITE);
        }

        void open(AccessType access, std::optional<std::uint32_t> max_state = {})
        {
            m_stream.reset();
            m_log.reset();
            m_file = std::make_unique<StreamFile>(path(), access);
            m_file->reserve(2 * BLOCK);
            m_log = std::make_unique<DRAM_ChangeLogStreamT>(m_file->file(), LOG_HEAD, BLOCK, m_file->tail(), access);
            m_stream = std::make_unique<DRAM_IOStream>(m_file->file(), 0, BLOCK, m_file->tail(), access, DRAM_PAGE);
            m_stream->load(*m_log, max_state);
            if (access == AccessType::READ_WRITE) {
                m_stream->trashStale();
                m_file->add(m_log);
                m_file->add(m_stream);
            }
        }

        void write(std::uint64_t page_num, char fill)
        {
            std::memset(m_stream->getDRAMPrefix()->update(page_num, true), fill, DRAM_PAGE);
        }

        // One commit: the chunks, the record, then reuse of what it freed.
        std::vector<std::uint64_t> commit(std::uint32_t state)
        {
            m_stream->flushUpdates(state, *m_log);
            m_log->flush(true);
            m_stream->onCommitted();
            const DRAM_ChangeLogT *record = m_log->getLastChangeLogChunk();
            return std::vector<std::uint64_t>(record->begin(), record->end());
        }

        char byteOf(std::uint64_t page_num) { return static_cast<char>(m_stream->getDRAMPrefix()->update(page_num, false)[7]); }

        std::unique_ptr<StreamFile> m_file;
        std::unique_ptr<DRAM_ChangeLogStreamT> m_log;
        std::unique_ptr<DRAM_IOStream> m_stream;
    };

    TEST_F(DRAM_IOStreamTest, LoadTakesEachPagesNewestChunkUpToTheState)
    {
        write(1, 'a');
        write(2, 'b');
        commit(5);
        write(1, 'c');
        commit(7);
        open(AccessType::READ_ONLY);
        EXPECT_EQ(byteOf(1), 'c');
        EXPECT_EQ(byteOf(2), 'b');
        std::ostringstream map;
        m_stream->dumpPageMap(map);
        EXPECT_EQ(map.str(), "(1: state_num=7, address=1536),(2: state_num=5, address=1024),");
        // a writer opening at state 6 keeps the state-5 chunk and zeroes the one of state 7
        open(AccessType::READ_WRITE, 6);
        EXPECT_EQ(byteOf(1), 'a');
        EXPECT_EQ(m_stream->getAllocatedSize(), 3u * BLOCK);
        m_stream->flush(true);
        m_file->file().flush();
        EXPECT_EQ(readFile(path())[1536 + 4 + 8], 0) << "the state-7 chunk was not zeroed";
        EXPECT_TRUE(m_stream->getDRAMAllocator()->isAllocated(2 * DRAM_PAGE));
    }

    TEST_F(DRAM_IOStreamTest, AChunkWhosePageWasAlteredIsNotLoaded)
    {
        write(1, 'a');
        write(2, 'b');
        commit(1);
        m_stream.reset();
        patchFile(path(), 2 * BLOCK + 100, Bytes{0x42});
        open(AccessType::READ_ONLY);
        EXPECT_EQ(byteOf(1), 'a');
        EXPECT_EQ(byteOf(2), 0) << "the altered chunk was loaded";
        open(AccessType::READ_WRITE);
        // the bad chunk is free again, once no longer listed in the last record
        write(3, 'z');
        EXPECT_EQ(commit(2), std::vector<std::uint64_t>{3 * BLOCK});
        write(4, 'w');
        EXPECT_EQ(commit(3), std::vector<std::uint64_t>{2 * BLOCK});
    }

    TEST_F(DRAM_IOStreamTest, WithoutARecordNothingIsLoaded)
    {
        write(1, 'a');
        m_stream->flushUpdates(1, *m_log);
        m_stream->flush(true);
        // the record never reached the file
        open(AccessType::READ_ONLY);
        EXPECT_TRUE(m_stream->empty());
    }

    TEST_F(DRAM_IOStreamTest, AChunkFreedByACommitIsReusedOnlyAfterIt)
    {
        write(1, 'a');
        write(2, 'b');
        const auto first = commit(1);
        write(2, 'c');
        commit(2);
        // page 1 leaves its chunk, which the last record does not list: page 3 must still not
        // take it in the same commit, or a crash before the commit point loses page 1
        write(1, 'd');
        write(3, 'e');
        const auto third = commit(3);
        EXPECT_EQ(std::count(third.begin(), third.end(), first[0]), 0);
        // the next commit may take it (the only free chunk not listed in the last record)
        write(4, 'f');
        EXPECT_EQ(commit(4), std::vector<std::uint64_t>{first[0]});
        open(AccessType::READ_ONLY);
        EXPECT_EQ(byteOf(1), 'd');
        EXPECT_EQ(byteOf(2), 'c');
        EXPECT_EQ(byteOf(3), 'e');
        EXPECT_EQ(byteOf(4), 'f');
    }

    TEST_F(DRAM_IOStreamTest, AReaderAppliesOnlyChunksThatCannotHideANeededPage)
    {
        write(1, 'a');
        commit(1);
        StreamFile reader_file(path(), AccessType::READ_ONLY);
        DRAM_ChangeLogStreamT log(reader_file.file(), LOG_HEAD, BLOCK, {}, AccessType::READ_ONLY);
        DRAM_IOStream reader(reader_file.file(), 0, BLOCK, {}, AccessType::READ_ONLY, DRAM_PAGE);
        reader.load(log);
        write(1, 'b');
        commit(2); // page 1 at 1024
        write(2, 'x');
        write(1, 'c');
        commit(3); // page 2 at 0, page 1 at 1536
        write(3, 'y');
        write(1, 'd');
        commit(4); // page 3 at 1024, page 1 at 2048
        write(5, 'q');
        commit(5); // page 5 at 1536
        auto page = [&](std::uint64_t page_num) { return reader.getDRAMPrefix()->update(page_num, false)[0]; };
        BlockIOStream::State start;
        log.saveState(start);
        log.refresh();
        // the chunk of record 2 holds state 4 by now: it may have hidden a page state 2 needs
        ASSERT_EQ(reader.beginApplyChanges(log, 2), 2u);
        EXPECT_FALSE(reader.completeApplyChanges(2));
        EXPECT_EQ(page(1), 'a') << "a refused apply changed pages";
        // at state 4, the chunk of record 3 rewritten for state 5 held nothing state 4 needs
        log.restoreState(start);
        log.refresh();
        ASSERT_EQ(reader.beginApplyChanges(log, 4), 4u);
        EXPECT_TRUE(reader.completeApplyChanges(4));
        EXPECT_EQ(page(1), 'd');
        EXPECT_EQ(page(2), 'x');
        EXPECT_EQ(page(3), 'y');
        EXPECT_EQ(page(5), 0);
        expectError<InternalException>([&] { m_stream->beginApplyChanges(*m_log); },
                                       "DRAM_IOStream::applyChanges require read-only stream");
        expectError<IOException>([&] { reader.getAllocatedSize(); },
                                 "DRAM_IOStream::getAllocatedSize require read/write stream");
    }

}
