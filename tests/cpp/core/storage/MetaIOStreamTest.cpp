/*
 * Exercises a meta stream that records, at intervals, the positions of change logs, so that
 * opening can start from such a record instead of the head of each log. The fixture lays out the
 * data-page log, the meta stream and optionally a second log in adjacent blocks of one file, and
 * setTailAll then places the logs. Each commit appends the meta record before the data-page record
 * and flushes in the same order, so a meta record can reach the file without the log record it
 * announces. The tests reopen the file with various steps, access types and state limits to see
 * where the logs end up.
 */
#include "core/storage/FileFixture.hpp"
#include "core/storage/StreamFile.hpp"

#include <core/exception/Exceptions.hpp>
#include <core/storage/MetaIOStream.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::meta_io_stream_test
{

    namespace
    {
        constexpr std::uint32_t BLOCK = 256;
        constexpr std::uint64_t DP_HEAD = 0;
        constexpr std::uint64_t META_HEAD = BLOCK;
    }

    // A data-page log and a meta stream over it in one file, as a storage keeps them.
    class MetaIOStreamTest : public FileFixture
    {
    protected:
        void SetUp() override
        {
            FileFixture::SetUp();
            open(AccessType::READ_WRITE);
        }

        // Reopens everything over the same file, creating it on the first call. The step is how
        // far the logs must grow before a new meta record is due, and max_state limits the state
        // up to which the logs are positioned.
        void open(AccessType access, std::uint64_t step = 100, std::optional<std::uint32_t> max_state = {},
                  bool two_logs = false)
        {
            // The streams were built on the file object, so they go before it does.
            m_meta.reset();
            m_second.reset();
            m_dp.reset();
            // the process opens one writer of a file at a time
            m_file.reset();
            m_file = std::make_unique<StreamFile>(CFile::exists(path()) ? path() : emptyFile(), access);
            // The heads of the streams are fixed offsets, 0, 256 and, with two logs, 512.
            // Reserving those blocks first keeps blocks taken from the tail from landing on them.
            m_file->reserve(2 * BLOCK + (two_logs ? BLOCK : 0));
            m_dp = std::make_unique<DP_ChangeLogStreamT>(m_file->file(), DP_HEAD, BLOCK, m_file->tail(), access);
            std::vector<ChangeLogStreamBase *> managed{m_dp.get()};
            if (two_logs) {
                m_second = std::make_unique<DP_ChangeLogStreamT>(m_file->file(), 2 * BLOCK, BLOCK, m_file->tail(),
                                                                 access);
                managed.push_back(m_second.get());
            }
            m_meta = std::make_unique<MetaIOStream>(m_file->file(), managed, META_HEAD, BLOCK, m_file->tail(), access,
                                                    false, step);
            // This comes after the logs are built, because it moves the managed logs themselves
            // and not just the meta stream.
            m_meta->setTailAll(max_state);
            if (access == AccessType::READ_WRITE) {
                m_file->add(m_dp);
                m_file->add(m_meta);
                if (m_second) {
                    m_file->add(m_second);
                }
            }
        }

        // A commit of the state: a meta record when due, then the data-page record.
        void commit(std::uint32_t state, bool write_dp = true)
        {
            // Called before the data-page record is appended, so the growth it measures leaves out
            // the commit in progress and the position it saves is the one where this state's
            // record will start.
            m_meta->checkAndAppend(state);
            if (write_dp) {
                ChangeLogData data({state}, true, false, true);
                m_dp->appendChangeLog(data, state, state);
            }
            m_meta->flush(true);
            m_dp->flush(true);
        }

        // Needs a log that has already loaded or written a record, as the last chunk is used
        // without a check.
        std::uint32_t lastState() const { return m_dp->getLastChangeLogChunk()->getStateNum(); }

        std::unique_ptr<StreamFile> m_file;
        std::unique_ptr<DP_ChangeLogStreamT> m_dp;
        std::unique_ptr<DP_ChangeLogStreamT> m_second;
        std::unique_ptr<MetaIOStream> m_meta;
    };

    TEST_F(MetaIOStreamTest, ARecordIsWrittenOnlyOnceTheLogsGrewByMoreThanTheStep)
    {
        commit(1);
        commit(2);
        const std::uint64_t grown = m_dp->tell();
        // The step is set to the exact size of two records. Commit 3 measures before appending its
        // own record and sees just that size, which is not more than the step; commit 4 sees three
        // records and writes.
        open(AccessType::READ_WRITE, grown);
        EXPECT_FALSE(m_meta->checkAppend());
        // grown by exactly the step: nothing yet; one record more: a record of that commit
        commit(3);
        EXPECT_EQ(m_meta->tailMetaLog(), nullptr);
        commit(4);
        ASSERT_NE(m_meta->tailMetaLog(), nullptr);
        EXPECT_EQ(m_meta->tailMetaLog()->getStateNum(), 4u);
    }

    TEST_F(MetaIOStreamTest, LowerBoundFindsTheLastRecordAtOrBelowAState)
    {
        // A step of 1 MiB is never reached here, so the only meta records are the ones appended by
        // hand at states 10, 20 and 30.
        open(AccessType::READ_WRITE, 1 << 20);
        for (std::uint32_t state = 1; state <= 30; ++state) {
            if (state % 10 == 0) {
                m_meta->appendMetaLog(state, {o_meta_item(m_dp->getStreamPos())});
            }
            commit(state);
        }
        open(AccessType::READ_ONLY, 1 << 20);
        std::vector<std::uint8_t> out;
        const struct
        {
            std::uint32_t state;
            std::uint32_t found;
        } cases[] = {{25, 20}, {30, 30}, {31, 30}, {10, 10}, {5, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.state);
            // A state below the first record, such as 5, gives null, which the check maps to 0.
            const o_meta_log *record = m_meta->lowerBound(c.state, out);
            EXPECT_EQ(record ? record->getStateNum() : 0u, c.found);
        }
        EXPECT_EQ(lastState(), 30u);
    }

    TEST_F(MetaIOStreamTest, WithoutRecordsEveryLogIsReadFromItsHead)
    {
        open(AccessType::READ_WRITE, 1 << 20);
        for (std::uint32_t state = 1; state <= 20; ++state) {
            commit(state);
        }
        open(AccessType::READ_ONLY, 1 << 20);
        EXPECT_EQ(m_meta->tailMetaLog(), nullptr);
        // With no meta record to start from, the log is still read through to its end, so state 20
        // is found.
        EXPECT_EQ(lastState(), 20u);
        EXPECT_TRUE(m_dp->eos());
    }

    TEST_F(MetaIOStreamTest, ARecordWithTooFewItemsIsRefused)
    {
        open(AccessType::READ_WRITE, 1 << 20, {}, true);
        // One position is stored while the stream manages two logs, so the second log would have
        // no place to start from. The mismatch is reported when the file is opened again.
        m_meta->appendMetaLog(1, {o_meta_item(m_dp->getStreamPos())});
        commit(1);
        expectError<IOException>([&] { open(AccessType::READ_ONLY, 1 << 20, {}, true); },
                                 "MetaIOStream::setTailAll error: not enough meta items");
    }

    TEST_F(MetaIOStreamTest, ARecordCountsOnlyWhenTheLogHoldsItsStateThere)
    {
        // With a step of 1, one earlier record is growth enough, so each commit from state 2 on
        // writes a meta record.
        open(AccessType::READ_WRITE, 1);
        for (std::uint32_t state = 1; state <= 12; ++state) {
            commit(state);
        }
        // state 13: its meta record reached the file, its data-page record did not
        commit(13, false);
        open(AccessType::READ_ONLY, 1);
        EXPECT_EQ(lastState(), 12u);
        // The meta stream's own tail stays at 13 even though the log ends at 12. lowerBound does
        // compare with the log and falls back to 12.
        EXPECT_EQ(m_meta->tailMetaLog()->getStateNum(), 13u);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(m_meta->lowerBound(13, out)->getStateNum(), 12u);
        // up to a state: the log stands right after that state's record
        open(AccessType::READ_ONLY, 1, 7);
        EXPECT_EQ(lastState(), 7u);
        EXPECT_EQ(m_dp->readChangeLogChunk()->getStateNum(), 8u);
        // a writer drops the records above the state it opens at
        open(AccessType::READ_WRITE, 1, 9);
        // Both streams begin their cut before either completes it, and the new commit comes after
        // both. States 10 to 13 of the old run are then gone, so a search for 12 finds the new 10.
        m_dp->beginCut();
        m_meta->beginCut();
        m_dp->completeCut();
        m_meta->completeCut();
        commit(10);
        open(AccessType::READ_ONLY, 1);
        EXPECT_EQ(lastState(), 10u);
        EXPECT_EQ(m_meta->tailMetaLog()->getStateNum(), 10u);
        EXPECT_EQ(m_meta->lowerBound(12, out)->getStateNum(), 10u);
    }

}
