/*
 * Checks change log records and the streams that carry them. Records are first built in memory
 * from a ChangeLogData, and their size, form and values are checked, as is the error raised for
 * damaged bytes. The stream tests then append through one stream, flush it, and open the same path
 * again read-only with a second stream, so they see what reached the file and not what the writer
 * holds. The flush has to come before that second stream reads.
 */
#include "core/storage/FileFixture.hpp"
#include "core/storage/StreamFile.hpp"

#include <core/exception/Exceptions.hpp>
#include <core/storage/ChangeLogIOStream.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing::change_log_stream_test
{

    namespace
    {
        constexpr std::uint32_t BLOCK = 256;

        // The record's iterators expand runs, so a list of (5, 3) and (9, 1) comes out as 5, 6, 7,
        // 9.
        std::vector<std::uint64_t> valuesOf(const DP_ChangeLogT &record)
        {
            return std::vector<std::uint64_t>(record.begin(), record.end());
        }

        // Measures first, then constructs the record in place in a buffer of exactly that size, so
        // both calls must get the same arguments. The returned bytes hold the record, and a
        // reference into them is good only while they live.
        Bytes build(ChangeLogData &data, std::uint32_t state, std::uint64_t end_page)
        {
            Bytes bytes(DP_ChangeLogT::measure(data, state, end_page));
            DP_ChangeLogT::__new(bytes.data(), data, state, end_page);
            return bytes;
        }
    }

    TEST(ChangeLogRecordTest, RecordsTakeTheirFormFromTheData)
    {
        // After the 29 bytes of header and flag, a list takes 8 bytes plus 9 per run or 8 per
        // plain value: two runs give 29 + 8 + 18 = 55, three plain values 29 + 8 + 24 = 61.
        const struct
        {
            std::vector<std::uint64_t> values;
            // Only a request: the empty case asks for compression and still expects the plain
            // form.
            bool compress;
            // When false, {5, 5, 6} collapses into the one run (5, 2). When true, the second 5
            // cannot extend a run and starts another, giving (5, 1) and (5, 2).
            bool duplicates;
            bool rle;
            // Counts runs in the compressed form and values in the plain one.
            std::uint32_t count;
            std::uint64_t size;
            std::vector<std::uint64_t> iterated;
        } cases[] = {
            // runs (5, 3) and (9, 1): a list of 26 bytes after the 28-byte header and the flag
            {{9, 5, 7, 6}, true, false, true, 2, 55, {5, 6, 7, 9}},
            {{5, 5, 6}, true, false, true, 1, 46, {5, 6}},
            {{5, 5, 6}, true, true, true, 2, 55, {5, 5, 6}},
            {{}, true, false, false, 0, 37, {}},
            {{9, 3, 7}, false, false, false, 3, 61, {9, 3, 7}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.size);
            ChangeLogData data(c.values, c.compress, c.duplicates, false);
            const Bytes bytes = build(data, 12, 345);
            ASSERT_EQ(bytes.size(), c.size);
            const auto &record = DP_ChangeLogT::__const_ref(bytes.data());
            EXPECT_EQ(DP_ChangeLogT::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(),
                                                                    bytes.data() + bytes.size())),
                      c.size);
            EXPECT_EQ(record.isRLECompressed(), c.rle);
            EXPECT_EQ(record.count(), c.count);
            EXPECT_EQ(record.getStateNum(), 12u);
            EXPECT_EQ(std::uint64_t(record.header().m_end_storage_page_num), 345u);
            EXPECT_EQ(valuesOf(record), c.iterated);
        }
    }

    TEST(ChangeLogRecordTest, BrokenRecordsRaiseTheDecodeError)
    {
        // The runs are (1, 3) and (10, 1). The flag sits at offset 28, the list's total at 29, its
        // count at 33 and the first run at 37, with that run's length at 45.
        ChangeLogData data({1, 2, 3, 10}, true, false, false);
        const Bytes good = build(data, 1, 2);
        auto check = [](Bytes bytes) {
            DP_ChangeLogT::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, bytes.data(),
                                                          bytes.data() + bytes.size()));
        };
        check(good);
        const std::string message = "Data decoding error: corrupt data detected";
        // cut short; a total past the end; a flag that is neither form; a run count that
        // disagrees with the runs; a zero-length run
        expectError<IOException>([&] { check(Bytes(good.begin(), good.end() - 1)); }, message);
        for (const auto &[offset, value] : std::vector<std::pair<std::size_t, std::uint8_t>>{
                 {29, 200}, {28, 2}, {33, 3}, {45, 0}}) {
            // Starting again from the good bytes keeps the damage to one byte a round.
            Bytes bad = good;
            bad[offset] = value;
            SCOPED_TRACE(offset);
            expectError<IOException>([&] { check(bad); }, message);
        }
    }

    class ChangeLogIOStreamTest : public FileFixture
    {
    protected:
        std::unique_ptr<DP_ChangeLogStreamT> open(StreamFile &file, AccessType access)
        {
            return std::make_unique<DP_ChangeLogStreamT>(file.file(), 0, BLOCK, file.tail(), access);
        }

        // Appends one record for each state from first to last, both included, and flushes once at
        // the end. State 8 holds 8, 9 and 80 with end page 800, stored as the runs (8, 2) and (80,
        // 1).
        void appendStates(DP_ChangeLogStreamT &log, std::uint32_t first, std::uint32_t last)
        {
            for (std::uint32_t state = first; state <= last; ++state) {
                ChangeLogData data({state, state + 1, state * 10}, true, false, false);
                log.appendChangeLog(data, state, std::uint64_t(state) * 100);
            }
            log.flush();
        }
    };

    TEST_F(ChangeLogIOStreamTest, AReaderReplaysWhatItReadThenReadsOn)
    {
        StreamFile file(emptyFile());
        auto log = open(file, AccessType::READ_WRITE);
        appendStates(*log, 1, 8);
        StreamFile other(path(), AccessType::READ_ONLY);
        auto back = open(other, AccessType::READ_ONLY);
        auto reader = back->getStreamReader();
        std::vector<std::uint32_t> states;
        for (int i = 0; i < 3; ++i) {
            states.push_back(reader.readChangeLogChunk()->getStateNum());
        }
        // Goes back to the first record, so the loop below replays 1, 2, 3 and then carries on
        // with 4 to 8.
        reader.reset();
        while (const DP_ChangeLogT *record = reader.readChangeLogChunk()) {
            states.push_back(record->getStateNum());
        }
        EXPECT_EQ(states, (std::vector<std::uint32_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8}));
        // nothing more to read leaves the last record as it was
        EXPECT_EQ(back->readChangeLogChunk(), nullptr);
        EXPECT_EQ(back->getLastChangeLogChunk()->getStateNum(), 8u);
        EXPECT_EQ(valuesOf(*back->getLastChangeLogChunk()), (std::vector<std::uint64_t>{8, 9, 80}));
    }

    TEST_F(ChangeLogIOStreamTest, ReadingUpToAStateLeavesTheNextRecordInPlace)
    {
        StreamFile file(emptyFile());
        auto log = open(file, AccessType::READ_WRITE);
        appendStates(*log, 1, 6);
        StreamFile other(path(), AccessType::READ_ONLY);
        auto back = open(other, AccessType::READ_ONLY);
        std::uint32_t last = 0;
        // Returns null once the next state is above 4 and does not consume that record, so the
        // plain read at the end still gets state 5.
        while (const DP_ChangeLogT *record = back->readChangeLogChunkUpTo(4)) {
            last = record->getStateNum();
        }
        EXPECT_EQ(last, 4u);
        EXPECT_EQ(back->getLastChangeLogChunk()->getStateNum(), 4u);
        EXPECT_FALSE(back->eos());
        EXPECT_EQ(back->readChangeLogChunk()->getStateNum(), 5u);
    }

    TEST_F(ChangeLogIOStreamTest, AWriterHoldsItsRecordsUntilItsFlush)
    {
        StreamFile file(emptyFile());
        auto log = std::make_unique<DRAM_ChangeLogStreamT>(file.file(), 0, BLOCK, file.tail(), AccessType::READ_WRITE);
        {
            // This writer goes out of scope without a flush, so its state 1 must not turn up: the
            // first record read back is state 2.
            auto dropped = log->getStreamWriter();
            ChangeLogData data({1}, false, false, false);
            dropped.appendChangeLog(data, 1);
        }
        auto writer = log->getStreamWriter();
        for (std::uint32_t state : {2u, 3u}) {
            ChangeLogData data({state * 16384}, false, false, false);
            writer.appendChangeLog(data, state);
        }
        // Both appends are still held by the writer. Its flush hands them to the log, and the
        // log's own flush brings them to the file.
        EXPECT_EQ(log->getLastChangeLogChunk(), nullptr);
        writer.flush();
        log->flush();
        StreamFile other(path(), AccessType::READ_ONLY);
        DRAM_ChangeLogStreamT back(other.file(), 0, BLOCK, {}, AccessType::READ_ONLY);
        EXPECT_EQ(back.readChangeLogChunk()->getStateNum(), 2u);
        EXPECT_EQ(*back.readChangeLogChunk()->begin(), 3u * 16384);
        EXPECT_EQ(back.readChangeLogChunk(), nullptr);
    }

    TEST_F(ChangeLogIOStreamTest, ACorruptRecordRaisesTheDecodeError)
    {
        StreamFile file(emptyFile());
        auto log = open(file, AccessType::READ_WRITE);
        appendStates(*log, 1, 1);
        // a record whose list claims more bytes than its chunk holds
        const Bytes bogus(40, 0x11);
        // The chunk calls take raw bytes, so no record is built for them. The first read below
        // gets the good state 1, and the second meets this chunk.
        log->addChunk(40);
        log->appendToChunk(bogus.data(), 40);
        log->flush();
        StreamFile other(path(), AccessType::READ_ONLY);
        auto back = open(other, AccessType::READ_ONLY);
        ASSERT_NE(back->readChangeLogChunk(), nullptr);
        expectError<IOException>([&] { back->readChangeLogChunk(); }, "Data decoding error: corrupt data detected");
    }

    TEST_F(ChangeLogIOStreamTest, HeaderlessRecordsRoundTrip)
    {
        using NullLogT = ChangeLogIOStream<o_change_log<o_fixed_null>>;
        StreamFile file(emptyFile());
        NullLogT log(file.file(), 0, BLOCK, {}, AccessType::READ_WRITE);
        ChangeLogData data({4, 5, 6}, true, false, true);
        // Without a header, what remains is the flag, the 8 bytes of the list and the single
        // 9-byte run (4, 3).
        EXPECT_EQ(log.appendChangeLog(data).sizeOf(), 1u + 8 + 9);
        log.flush();
        StreamFile other(path(), AccessType::READ_ONLY);
        NullLogT back(other.file(), 0, BLOCK, {}, AccessType::READ_ONLY);
        const auto *record = back.readChangeLogChunk();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::vector<std::uint64_t>(record->begin(), record->end()), (std::vector<std::uint64_t>{4, 5, 6}));
    }

}
