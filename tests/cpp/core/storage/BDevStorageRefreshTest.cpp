#include "core/storage/StorageFixture.hpp"

#include <functional>
#include <map>

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    namespace
    {
        using Changes = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

        Changes refreshed(BDevStorage &reader)
        {
            Changes changes;
            if (reader.beginRefresh()) {
                reader.completeRefresh(
                    [&](std::uint64_t page_num, std::uint32_t state) { changes.emplace_back(page_num, state); });
            }
            return changes;
        }

        std::vector<std::uint32_t> fetched(const BDevStorage &storage, std::uint32_t first,
                                           std::optional<std::uint32_t> end = {})
        {
            std::vector<std::uint32_t> states;
            storage.fetchDP_ChangeLogs(first, end, [&](const DP_ChangeLogT &record) {
                states.push_back(record.getStateNum());
            });
            return states;
        }
    }

    class BDevStorageRefreshTest : public StorageFixture, public ::testing::WithParamInterface<bool>
    {
    protected:
        void SetUp() override
        {
            StorageFixture::SetUp();
            create(GetParam() ? std::optional<std::uint64_t>(65536) : std::nullopt);
        }

        // At the named fail point of the next flush, calls the action instead of failing.
        static void at(const char *name, std::function<void()> action)
        {
            s_fail_at = name;
            s_action = std::move(action);
            g_fail_point_handler = [](const char *point, std::uint64_t) {
                if (std::strcmp(point, s_fail_at) == 0 && s_action) {
                    auto action = std::move(s_action);
                    s_action = nullptr;
                    action();
                }
            };
        }

        // A reader that opens while the commit runs: after it made its streams, before it read them.
        std::unique_ptr<BDevStorage> openDuring(std::function<void()> commit)
        {
            at("open.streams", std::move(commit));
            auto reader = open(AccessType::READ_ONLY);
            EXPECT_FALSE(s_action) << "the fail point was not reached";
            return reader;
        }

        static inline std::function<void()> s_action;
    };

    TEST_P(BDevStorageRefreshTest, AReaderSeesACommitOnlyFromItsCommitPoint)
    {
        auto writer = open();
        writePage(*writer, 1, 1, pageOf(1));
        writer->flush();
        auto reader = open(AccessType::READ_ONLY);
        EXPECT_EQ(reader->getMaxStateNum(), 1u);
        EXPECT_TRUE(refreshed(*reader).empty());
        writePage(*writer, 1, 2, pageOf(2));
        writePage(*writer, 7, 2, pageOf(7));
        std::vector<std::string> before = {"flush.pages", "flush.dram", "flush.data", "flush.synced", "flush.dp_trailer"};
        if (GetParam()) {
            before.push_back("flush.ext_trailer");
        }
        for (std::size_t step = 0; step <= before.size(); ++step) {
            const bool committed = step == before.size();
            SCOPED_TRACE(committed ? "flush.committed" : before[step]);
            // a reader that refreshes, and one that opens, at that step of the commit
            at(committed ? "flush.committed" : before[step].c_str(), [&] {
                const Changes changes = refreshed(*reader);
                auto opened = open(AccessType::READ_ONLY);
                if (committed) {
                    EXPECT_EQ(changes, (Changes{{1, 2}, {7, 2}}));
                    EXPECT_EQ(reader->getMaxStateNum(), 2u);
                    EXPECT_EQ(opened->getMaxStateNum(), 2u);
                    EXPECT_EQ(readPage(*opened, 7, 2), pageOf(7));
                } else {
                    EXPECT_TRUE(changes.empty());
                    EXPECT_EQ(reader->getMaxStateNum(), 1u);
                    EXPECT_EQ(opened->getMaxStateNum(), 1u);
                    EXPECT_EQ(readPage(*reader, 1, 5), pageOf(1));
                }
            });
            if (committed) {
                ASSERT_TRUE(writer->flush());
            } else {
                // the same commit, stopped at each step in turn: a copy of the writer's file
                const Bytes file = readFile(path());
                writer->flush();
                ASSERT_FALSE(s_action) << "the fail point was not reached";
                writer.reset();
                reader.reset();
                writeFile(path(), file);
                writer = open();
                reader = open(AccessType::READ_ONLY);
                writePage(*writer, 1, 2, pageOf(2));
                writePage(*writer, 7, 2, pageOf(7));
            }
        }
        EXPECT_FALSE(reader->beginRefresh());
        expectError<IOException>([&] { writer->beginRefresh(); }, "BDevStorage::refresh allowed only in read-only mode");
    }

    TEST_P(BDevStorageRefreshTest, ReadersFollowManyCommitsWhoseRecordsStraddleBlocks)
    {
        // blocks of one page, so that every log runs over many blocks
        std::filesystem::remove(path());
        BDevStorage::create(path(), PAGE, 4064, GetParam() ? std::optional<std::uint64_t>(4 * PAGE) : std::nullopt,
                            NO_LOCK);
        auto writer = open(AccessType::READ_WRITE, {}, "prefix.hvk", 300);
        auto reader = open(AccessType::READ_ONLY);
        std::map<std::uint64_t, Bytes> pages;
        for (std::uint32_t state = 1; state <= 300; ++state) {
            for (std::uint64_t i = 0; i < 1 + state % 7; ++i) {
                const std::uint64_t page_num = (state * 13 + i * 101) % 97;
                const Bytes bytes = pages.count(page_num) ? touched(pages[page_num], state) : pageOf(page_num + state);
                writePage(*writer, page_num, state, bytes, pages.count(page_num) ? &pages[page_num] : nullptr);
                pages[page_num] = bytes;
            }
            ASSERT_TRUE(writer->flush());
            if (state % 3 == 0 || state > 280) {
                refreshed(*reader);
                ASSERT_EQ(reader->getMaxStateNum(), state);
                ASSERT_FALSE(reader->beginRefresh()) << "refresh left pending at " << state;
            }
        }
        for (const auto &[page_num, bytes] : pages) {
            ASSERT_EQ(readPage(*reader, page_num, 300), bytes) << page_num;
        }
        // the meta records (one every 300 bytes of the data-page log) open at the tail
        auto late = open(AccessType::READ_ONLY, {}, "prefix.hvk", 300);
        EXPECT_EQ(late->getMaxStateNum(), 300u);
        EXPECT_EQ(fetched(*late, 290), (std::vector<std::uint32_t>{290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300}));
        EXPECT_EQ(fetched(*writer, 10, 13), (std::vector<std::uint32_t>{10, 11, 12}));
    }

    TEST_P(BDevStorageRefreshTest, AReaderOpeningWhileACommitTakesNewBlocksReachesIt)
    {
        // blocks of one page, and enough commits that every log runs on past its first block
        std::filesystem::remove(path());
        BDevStorage::create(path(), PAGE, 4064, GetParam() ? std::optional<std::uint64_t>(4 * PAGE) : std::nullopt,
                            NO_LOCK);
        auto writer = open();
        constexpr std::uint32_t BEFORE = 150;
        for (std::uint32_t state = 1; state <= BEFORE; ++state) {
            writePage(*writer, 0, state, pageOf(state));
            ASSERT_TRUE(writer->flush());
        }
        // the commit's data-page record of many runs takes new blocks, past the file's end as the
        // reader measured it first
        constexpr std::uint64_t SCATTERED = 460;
        const auto reader = openDuring([&] {
            for (std::uint64_t i = 0; i < SCATTERED; ++i) {
                writePage(*writer, 2 * i + 1, BEFORE + 1, pageOf(i));
            }
            ASSERT_TRUE(writer->flush());
        });
        EXPECT_EQ(reader->getMaxStateNum(), BEFORE + 1);
        for (const std::uint64_t i : {std::uint64_t(0), SCATTERED / 2, SCATTERED - 1}) {
            EXPECT_EQ(readPage(*reader, 2 * i + 1, BEFORE + 1), pageOf(i)) << i;
        }
        EXPECT_EQ(readPage(*reader, 0, BEFORE + 1), pageOf(BEFORE));
    }

    TEST_P(BDevStorageRefreshTest, AReaderOpeningWhileACommitWritesIntoFirstBlocksReachesIt)
    {
        // the DRAM log past its first block, the data-page log in its first: pages of 512 bytes
        // in blocks of one page, and one commit of so many pages that its DRAM record is longer
        // than a block
        constexpr std::uint64_t SMALL = 512;
        std::filesystem::remove(path());
        BDevStorage::create(path(), SMALL, 480, GetParam() ? std::optional<std::uint64_t>(8 * SMALL) : std::nullopt,
                            NO_LOCK);
        auto writer = open();
        const Bytes many = pageOf(1, 6000 * SMALL);
        writer->write(0, 1, many.size(), many.data());
        ASSERT_TRUE(writer->flush());
        // the commit's data-page record goes into the first block, which the reader read before
        const Bytes page = pageOf(2, SMALL);
        const auto reader = openDuring([&] {
            writer->write(9000 * SMALL, 2, SMALL, page.data());
            ASSERT_TRUE(writer->flush());
        });
        EXPECT_EQ(reader->getMaxStateNum(), 2u);
        Bytes read(SMALL);
        reader->read(9000 * SMALL, 2, SMALL, read.data(), AccessOptions::read);
        EXPECT_EQ(read, page);
        read.resize(many.size());
        reader->read(0, 2, many.size(), read.data(), AccessOptions::read);
        EXPECT_EQ(read, many);
    }

    TEST_P(BDevStorageRefreshTest, AReaderWhoseOpeningRefreshRollsBackTriesItAgainOrRaises)
    {
        auto writer = open();
        std::map<std::uint64_t, Bytes> pages;
        std::uint32_t state = 0;
        auto commit = [&] {
            ++state;
            for (std::uint64_t i = 0; i < 6; ++i) {
                const std::uint64_t page_num = (state * 7 + i * 13) % 40;
                pages[page_num] = pageOf(page_num * 1000 + state);
                writePage(*writer, page_num, state, pages[page_num]);
            }
            ASSERT_TRUE(writer->flush());
        };
        for (int i = 0; i < 5; ++i) {
            commit();
        }
        // Two commits after the reader read the DRAM change log, before it loads the chunks: the
        // second rewrites chunks that the first freed, which held pages of the state the log
        // gave. The refresh that the open ends with then rolls back, once or every time.
        static std::function<void()> s_overlap;
        static int s_rollbacks = 0;
        s_overlap = [&] {
            commit();
            commit();
        };
        g_fail_point_handler = [](const char *point, std::uint64_t) {
            if (std::strcmp(point, "open.log") == 0 && s_overlap) {
                auto overlap = std::move(s_overlap);
                s_overlap = nullptr;
                overlap();
            } else if (std::strcmp(point, "refresh.read") == 0 && s_rollbacks > 0) {
                --s_rollbacks;
                THROWF(IOException) << "rolled back";
            }
        };
        s_rollbacks = 1;
        auto reader = open(AccessType::READ_ONLY);
        ASSERT_EQ(reader->getMaxStateNum(), state);
        for (const auto &[page_num, bytes] : pages) {
            EXPECT_EQ(readPage(*reader, page_num, state), bytes) << "page " << page_num;
        }
        reader.reset();
        s_overlap = [&] {
            commit();
            commit();
        };
        s_rollbacks = 1000;
        expectError<IOException>([&] { open(AccessType::READ_ONLY); },
                                 "BDevStorage: unable to open at a complete state: " + path());
    }

    TEST_P(BDevStorageRefreshTest, ACrashedCommitsRecordsAreCutAndNeverReported)
    {
        auto writer = open();
        writePage(*writer, 1, 1, pageOf(1));
        writer->flush();
        // commit 2 dies after its data-page record, before its DRAM record
        writePage(*writer, 5, 2, pageOf(5));
        writePage(*writer, 6, 2, pageOf(6));
        failAt("flush.dp_trailer");
        EXPECT_THROW(writer->flush(), std::runtime_error);
        g_fail_point_handler = nullptr;
        expectError<IOException>([&] { writer->write(0, 2, PAGE, pageOf(0).data()); },
                                 "BDevStorage: an earlier commit failed, reopen the prefix: " + path());
        writer.reset();
        // a reader opened now stands at state 1, before the orphan record
        auto reader = open(AccessType::READ_ONLY);
        EXPECT_EQ(reader->getMaxStateNum(), 1u);
        EXPECT_EQ(fetched(*reader, 1), std::vector<std::uint32_t>{1});
        EXPECT_TRUE(refreshed(*reader).empty());
        // the restarted writer makes a different state 2
        writer = open();
        EXPECT_EQ(writer->getMaxStateNum(), 1u);
        EXPECT_EQ(fetched(*writer, 1), std::vector<std::uint32_t>{1});
        writePage(*writer, 9, 2, pageOf(9));
        writer->flush();
        EXPECT_EQ(refreshed(*reader), (Changes{{9, 2}}));
        EXPECT_EQ(readPage(*reader, 5, 2), Bytes(PAGE, 0));
        EXPECT_EQ(readPage(*reader, 9, 2), pageOf(9));
        EXPECT_EQ(fetched(*writer, 1), (std::vector<std::uint32_t>{1, 2}));
        writer.reset();
        auto again = open(AccessType::READ_ONLY);
        EXPECT_EQ(readPage(*again, 9, 2), pageOf(9));
        EXPECT_EQ(readPage(*again, 6, 2), Bytes(PAGE, 0));
    }

    TEST_P(BDevStorageRefreshTest, FetchingChangeLogsKeepsTheLogWhereItWas)
    {
        auto writer = open();
        for (std::uint32_t state = 1; state <= 5; ++state) {
            writePage(*writer, state, state, pageOf(state));
            writer->flush();
        }
        EXPECT_EQ(fetched(*writer, 2, 4), (std::vector<std::uint32_t>{2, 3}));
        EXPECT_THROW(writer->fetchDP_ChangeLogs(1, {}, [](const DP_ChangeLogT &) { throw std::runtime_error("x"); }),
                     std::runtime_error);
        // open state 6 is not handed out, also once written
        writePage(*writer, 1, 6, pageOf(60));
        EXPECT_EQ(fetched(*writer, 4), (std::vector<std::uint32_t>{4, 5}));
        writer->flush();
        EXPECT_EQ(fetched(*writer, 6), std::vector<std::uint32_t>{6});
        EXPECT_EQ(readPage(*open(AccessType::READ_ONLY), 1, 6), pageOf(60));
    }

    TEST_P(BDevStorageRefreshTest, ADataPageLogOneRecordBehindOpensAtItsStateAndFurtherBehindFails)
    {
        auto writer = open();
        std::vector<Bytes> after = {readFile(path())};
        for (std::uint32_t state = 1; state <= 3; ++state) {
            writePage(*writer, state, state, pageOf(state));
            writer->flush();
            after.push_back(readFile(path()));
        }
        writer.reset();
        // the data-page log's block as it was at an earlier state
        const std::uint64_t dp_head = 4096 + 2 * 16384;
        auto dataPageLogAt = [&](std::uint32_t state) {
            Bytes file = after.back();
            std::copy(after[state].begin() + dp_head, after[state].begin() + dp_head + 16384, file.begin() + dp_head);
            writeFile(path(), file);
        };
        // one record behind: what a power failure between the two syncs of commit 3 may leave
        dataPageLogAt(2);
        for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
            auto storage = open(access);
            EXPECT_EQ(storage->getMaxStateNum(), 2u);
            EXPECT_EQ(readPage(*storage, 2, 3), pageOf(2));
            EXPECT_EQ(readPage(*storage, 3, 3), Bytes(PAGE, 0));
        }
        dataPageLogAt(1);
        expectError<IOException>([&] { open(AccessType::READ_ONLY); },
                                 "Inconsistent state: DRAM state number 3 exceeds DP changelog state number 1");
    }

    using BDevStorageRefreshChunksTest = StorageFixture;

    TEST_F(BDevStorageRefreshChunksTest, AChunkTornByTheOpenCommitDoesNotStallTheReader)
    {
        create();
        auto writer = open();
        writePage(*writer, 1, 1, pageOf(1));
        writer->flush();
        auto reader = open(AccessType::READ_ONLY);
        // commits 2 and 3 each rewrite the sparse index's one DRAM page: 3 frees the chunk 2 wrote
        writePage(*writer, 2, 2, pageOf(2));
        writer->flush();
        writePage(*writer, 3, 3, pageOf(3));
        writer->flush();
        std::uint64_t freed = 0;
        {
            CFile file(path(), AccessType::READ_ONLY);
            DRAM_ChangeLogStreamT log(file, 4096 + 16384, 16384, {}, AccessType::READ_ONLY);
            while (const DRAM_ChangeLogT *record = log.readChangeLogChunk()) {
                if (record->getStateNum() == 2) {
                    freed = *record->begin();
                }
            }
        }
        ASSERT_NE(freed, 0u);
        // commit 4, under way, reuses that chunk and has written half of it
        patchFile(path(), freed + 24 + 100, Bytes(64, 0xA5));
        // the reader, behind, reads records 2 and 3: the torn chunk is one state 3 does not need
        const Changes changes = refreshed(*reader);
        EXPECT_EQ(changes, (Changes{{2, 2}, {3, 3}}));
        EXPECT_EQ(reader->getMaxStateNum(), 3u);
        EXPECT_FALSE(reader->beginRefresh()) << "the refresh stayed pending";
        EXPECT_EQ(readPage(*reader, 2, 3), pageOf(2));
        EXPECT_EQ(readPage(*reader, 3, 3), pageOf(3));
        EXPECT_EQ(readPage(*reader, 1, 3), pageOf(1));
    }

    INSTANTIATE_TEST_SUITE_P(Layouts, BDevStorageRefreshTest, ::testing::Bool(),
                             [](const auto &info) { return info.param ? "ExtSpace" : "Plain"; });

}
