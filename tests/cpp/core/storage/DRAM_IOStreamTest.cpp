#include "core/storage/FileFixture.hpp"
#include "core/storage/StreamFile.hpp"

#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include <core/exception/Exceptions.hpp>
#include <core/storage/DRAM_IOStream.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::dram_io_stream_test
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

    // A page goes back to the chunk that held it before, and only the bytes that differ from
    // that chunk (its header and the page's changes of both commits since) are written.
    TEST_F(DRAM_IOStreamTest, APageRewrittenOverTheChunkThatHeldItWritesOnlyWhatChanged)
    {
        write(1, 'a');
        const auto first = commit(1);
        std::uint8_t *page = m_stream->getDRAMPrefix()->update(1, true);
        page[10] = 'b';
        const auto second = commit(2);
        // the chunk before the current block, read back; then the current block's buffer
        for (const std::uint32_t state : {3u, 4u}) {
            SCOPED_TRACE(state);
            m_stream->getDRAMPrefix()->update(1, true)[10 + state] = 'c';
            const std::uint64_t before = m_file->file().getIOBytes().second;
            m_stream->flushUpdates(state, *m_log);
            const std::uint64_t written = m_file->file().getIOBytes().second - before;
            EXPECT_GT(written, 0u);
            EXPECT_LE(written, 4 + 20 + 10 + state + 1 - 4u);
            m_log->flush(true);
            m_stream->onCommitted();
            EXPECT_EQ(std::vector<std::uint64_t>(m_log->getLastChangeLogChunk()->begin(),
                                                 m_log->getLastChangeLogChunk()->end()),
                      state == 3 ? first : second);
        }
        Bytes expected(DRAM_PAGE, 'a');
        expected[10] = 'b';
        expected[13] = expected[14] = 'c';
        open(AccessType::READ_ONLY);
        const std::uint8_t *loaded = m_stream->getDRAMPrefix()->update(1, false);
        EXPECT_EQ(Bytes(loaded, loaded + DRAM_PAGE), expected);
    }

    // Random pages, changed by a few bytes or whole, committed and reopened, against a model.
    TEST_F(DRAM_IOStreamTest, ReusedChunksKeepEveryPageAcrossCommitsAndReopens)
    {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            m_stream.reset();
            m_log.reset();
            m_file.reset();
            emptyFile();
            open(AccessType::READ_WRITE);
            std::mt19937_64 random(seed);
            std::map<std::uint64_t, Bytes> model;
            auto check = [&] {
                for (const auto &[page_num, bytes] : model) {
                    const std::uint8_t *page = m_stream->getDRAMPrefix()->update(page_num, false);
                    ASSERT_EQ(Bytes(page, page + DRAM_PAGE), bytes) << "page " << page_num;
                }
            };
            for (std::uint32_t state = 1; state <= 40; ++state) {
                for (std::uint64_t n = 1 + random() % 3; n > 0; --n) {
                    const std::uint64_t page_num = random() % 6;
                    Bytes &bytes = model.try_emplace(page_num, DRAM_PAGE, 0).first->second;
                    if (random() % 4 == 0) {
                        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(random()));
                    } else {
                        for (std::uint64_t k = 1 + random() % 3; k > 0; --k) {
                            bytes[random() % DRAM_PAGE] ^= static_cast<std::uint8_t>(1 + random() % 255);
                        }
                    }
                    std::memcpy(m_stream->getDRAMPrefix()->update(page_num, true), bytes.data(), DRAM_PAGE);
                }
                commit(state);
                if (state % 7 == 0) {
                    open(AccessType::READ_ONLY);
                    check();
                    open(AccessType::READ_WRITE);
                    check();
                    ASSERT_FALSE(HasFatalFailure()) << "state " << state;
                }
            }
            open(AccessType::READ_ONLY);
            check();
            ASSERT_FALSE(HasFatalFailure());
        }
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
