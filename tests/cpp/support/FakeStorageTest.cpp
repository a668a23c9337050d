/*
 * Tests FakeStorage through its public calls: versions are stored at chosen states, then read back
 * as whole pages and compared byte by byte. The cases go from version lookup and diff chains
 * through flush, injected failures and reader refresh to reopening and concurrent use. Most pages
 * are filled with one value equal to their state number, so a wrong byte also tells which version
 * it came from. Storages opened from another one share its pages, so the order of writes, flushes
 * and refreshes within a test decides what each of them sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <core/memory/diffs.hpp>
#include <support/FakeStorage.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    namespace
    {

        constexpr std::uint64_t PAGE = 4096;

        std::vector<std::uint8_t> filled(std::uint8_t value, std::uint64_t size = PAGE)
        {
            return std::vector<std::uint8_t>(size, value);
        }

        // The buffer starts as 0xEE, a value no test stores, so bytes that read leaves unfilled
        // can't pass for zeros or page content. By default a missing page throws; passing {} as
        // options makes it read as zeros.
        std::vector<std::uint8_t> readPages(const FakeStorage &storage, Address address, std::uint32_t state,
                                            std::uint64_t size = PAGE, AccessFlags options = AccessOptions::read)
        {
            std::vector<std::uint8_t> buffer(size, 0xEE);
            storage.read(address, state, size, buffer.data(), options);
            return buffer;
        }

        // The list that turns base into page. The expectation makes a test fail here, at the
        // source, when getDiffs returns false.
        std::vector<std::uint16_t> diffsOf(const std::vector<std::uint8_t> &base, const std::vector<std::uint8_t> &page)
        {
            std::vector<std::uint16_t> diffs;
            EXPECT_TRUE(getDiffs(base.data(), page.data(), page.size(), diffs));
            return diffs;
        }

    }

    TEST(FakeStorageTest, VersionResolutionByState)
    {
        // Page 0 gets versions at states 2 and 5 and page 1 at state 3, which leaves gaps before,
        // between and after the versions to ask for.
        FakeStorage storage;
        storage.write(Address(0), 2, PAGE, filled(2).data());
        storage.write(Address(0), 5, PAGE, filled(5).data());
        storage.write(Address(PAGE), 3, PAGE, filled(3).data());

        // State 1 is before the first version of page 0, so the page counts as missing even though
        // later versions exist.
        expectError<IOException>([&] { readPages(storage, Address(0), 1); }, "Page not found: 0");
        EXPECT_EQ(readPages(storage, Address(0), 1, PAGE, {}), filled(0));
        EXPECT_EQ(readPages(storage, Address(0), 4), filled(2));
        // The open state reads back what was written in it before any flush.
        EXPECT_EQ(readPages(storage, Address(0), 9), filled(5));

        // Each page of one request is resolved on its own: at state 3, page 0 still gives version
        // 2, because 5 is later, while page 1 gives version 3.
        auto both = filled(2);
        both.resize(2 * PAGE, 3);
        EXPECT_EQ(readPages(storage, Address(0), 3, 2 * PAGE), both);

        // A second write in the same state replaces the first instead of adding a version.
        storage.write(Address(0), 5, PAGE, filled(6).data());
        EXPECT_EQ(readPages(storage, Address(0), 5), filled(6));

        EXPECT_EQ(storage.findMutation(0, 4), 2u);
        EXPECT_EQ(storage.findMutation(1, 9), 3u);
        std::uint32_t state = 0;
        // Two ways to find nothing: page 1 has its first version at 3, after the asked state 2,
        // and page 7 was never written.
        EXPECT_FALSE(storage.tryFindMutation(1, 2, state));
        EXPECT_FALSE(storage.tryFindMutation(7, 9, state));
        expectError<IOException>([&] { storage.findMutation(0, 1); }, "Mutation not found: page 0");
    }

    TEST(FakeStorageTest, DiffChainsAppliedOnRead)
    {
        FakeStorage storage;
        const auto v1 = filled(1);
        // Each version changes one more byte than the one before, so reading state 3 is right only
        // if both diffs are applied on top of the whole version 1.
        auto v2 = v1;
        v2[100] = 20;
        auto v3 = v2;
        v3[4000] = 30;
        storage.write(Address(PAGE), 1, PAGE, v1.data());
        EXPECT_TRUE(storage.tryWriteDiffs(Address(PAGE), 2, PAGE, v2.data(), diffsOf(v1, v2), MAX_DIFF_CHAIN_LENGTH));
        EXPECT_TRUE(storage.tryWriteDiffs(Address(PAGE), 3, PAGE, v3.data(), diffsOf(v2, v3), MAX_DIFF_CHAIN_LENGTH));
        // Reading the older state after the newer one is stored shows that resolving stops at the
        // asked version.
        EXPECT_EQ(readPages(storage, Address(PAGE), 2), v2);
        EXPECT_EQ(readPages(storage, Address(PAGE), 3), v3);
        EXPECT_EQ(storage.diffChainLength(1), 2u);

        // Only the listed runs are taken from the given bytes: a missed change reads back old.
        auto v4 = v3;
        v4[10] = 40;
        v4[11] = 41;
        // The hand-made list covers byte 10 but not byte 11, although both differ from v3 in the
        // given bytes.
        EXPECT_TRUE(storage.tryWriteDiffs(Address(PAGE), 4, PAGE, v4.data(), {0, 10, 1}, MAX_DIFF_CHAIN_LENGTH));
        // So byte 10 reads as 40, while byte 11 keeps the 1 it has had since v1.
        auto read4 = v4;
        read4[11] = v3[11];
        EXPECT_EQ(readPages(storage, Address(PAGE), 4), read4);

        // A zero-base diff of a page with no stored version.
        auto created = filled(0);
        created[7] = 70;
        std::vector<std::uint16_t> diffs;
        ASSERT_TRUE(getDiffs(created.data(), PAGE, diffs));
        // Page 3 has no version to build on, so the read starts from zeros and the diff alone has
        // to produce the page.
        EXPECT_TRUE(storage.tryWriteDiffs(Address(3 * PAGE), 2, PAGE, created.data(), diffs, MAX_DIFF_CHAIN_LENGTH));
        EXPECT_EQ(readPages(storage, Address(3 * PAGE), 2), created);

        // One whole write and four accepted diffs.
        ASSERT_EQ(storage.getWrites().size(), 5u);
        const auto &last = storage.getWrites().back();
        EXPECT_EQ(last.kind, FakeStorage::Write::Kind::diff);
        EXPECT_EQ(last.address, Address(3 * PAGE));
        EXPECT_EQ(last.state, 2u);
        EXPECT_EQ(last.size, PAGE);
        EXPECT_EQ(last.diffs, diffs);
        EXPECT_EQ(storage.getWrites().front().kind, FakeStorage::Write::Kind::full);
        // last refers into the log and must not be used from here on. Only the log is cleared; the
        // stored versions stay.
        storage.clearWrites();
        EXPECT_TRUE(storage.getWrites().empty());
    }

    TEST(FakeStorageTest, DiffRefusals)
    {
        FakeStorage storage;
        const auto base = filled(1);
        auto page = base;
        page[0] = 9;
        const std::vector<std::uint16_t> diffs{1};
        storage.write(Address(0), 1, PAGE, base.data());

        // A state that already has a version: refused, nothing stored.
        EXPECT_FALSE(storage.tryWriteDiffs(Address(0), 1, PAGE, page.data(), diffs, MAX_DIFF_CHAIN_LENGTH));
        // Reading the old content and finding a single log entry shows that the refusal left both
        // the pages and the log alone.
        EXPECT_EQ(readPages(storage, Address(0), 1), base);
        EXPECT_EQ(storage.getWrites().size(), 1u);

        // The chain is limited; a whole version starts a new one.
        for (std::uint32_t state = 2; state <= 4; ++state) {
            // The chains found before states 2, 3 and 4 are 0, 1 and 2, all below the limit of 3.
            // State 5 then finds 3 and is refused.
            EXPECT_TRUE(storage.tryWriteDiffs(Address(0), state, PAGE, page.data(), diffs, 3));
        }
        EXPECT_FALSE(storage.tryWriteDiffs(Address(0), 5, PAGE, page.data(), diffs, 3));
        EXPECT_EQ(storage.diffChainLength(0), 3u);
        std::uint32_t state = 0;
        // Asking far past the last state finds the newest version: 4, so the refused state 5 left
        // nothing behind.
        EXPECT_TRUE(storage.tryFindMutation(0, 9, state));
        EXPECT_EQ(state, 4u);
        // The state refused as a diff is accepted as a whole page, which brings the chain back to
        // 0 and makes room for the diff at state 6.
        storage.write(Address(0), 5, PAGE, page.data());
        EXPECT_EQ(storage.diffChainLength(0), 0u);
        EXPECT_TRUE(storage.tryWriteDiffs(Address(0), 6, PAGE, page.data(), diffs, 3));

        storage.setDeclineDiffs(true);
        // Both would be accepted otherwise: page 0 has a chain of 1 under a limit of 3, and page 1
        // has no version at all.
        EXPECT_FALSE(storage.tryWriteDiffs(Address(0), 7, PAGE, page.data(), diffs, 3));
        EXPECT_FALSE(storage.tryWriteDiffs(Address(PAGE), 7, PAGE, page.data(), diffs, 3));
        EXPECT_EQ(storage.findMutation(0, 9), 6u);
        storage.setDeclineDiffs(false);
        // A limit of 0 refuses even the first diff of a page, and a limit of 1 lets exactly that
        // one in.
        EXPECT_FALSE(storage.tryWriteDiffs(Address(PAGE), 7, PAGE, page.data(), diffs, 0));
        EXPECT_TRUE(storage.tryWriteDiffs(Address(PAGE), 7, PAGE, page.data(), diffs, 1));
    }

    TEST(FakeStorageTest, FlushCommitsWhatWasWritten)
    {
        FakeStorage storage;
        EXPECT_EQ(storage.getMaxStateNum(), 0u);
        // With nothing written, flush returns false and doesn't count as an update.
        EXPECT_FALSE(storage.flush());
        EXPECT_EQ(storage.getLastUpdated(), 0u);

        storage.beginCommit();
        storage.write(Address(0), 1, PAGE, filled(1).data());
        // The write alone doesn't move the committed state; only the flush does.
        EXPECT_EQ(storage.getMaxStateNum(), 0u);
        EXPECT_TRUE(storage.flush());
        storage.endCommit();
        EXPECT_EQ(storage.getMaxStateNum(), 1u);
        EXPECT_EQ(storage.getLastUpdated(), 1u);

        // A commit without writes still counts as begun and ended, but its flush returns false and
        // leaves the state and the update count at 1.
        storage.beginCommit();
        EXPECT_FALSE(storage.flush());
        storage.endCommit();
        EXPECT_EQ(storage.getMaxStateNum(), 1u);
        EXPECT_EQ(storage.getLastUpdated(), 1u);

        // State 3 is written before state 2, so the flush has to commit the largest state, not the
        // last one written.
        storage.write(Address(0), 3, PAGE, filled(3).data());
        EXPECT_TRUE(storage.tryWriteDiffs(Address(PAGE), 2, PAGE, filled(2).data(), {0, 0, 4096}, 1));
        EXPECT_TRUE(storage.flush());
        EXPECT_EQ(storage.getMaxStateNum(), 3u);
        EXPECT_EQ(storage.getLastUpdated(), 2u);
        // Still 2, because the last flush ran without beginCommit and endCommit around it.
        EXPECT_EQ(storage.getBeginCommitCount(), 2u);
        EXPECT_EQ(storage.getEndCommitCount(), 2u);

        EXPECT_FALSE(storage.isClosed());
        storage.close();
        EXPECT_TRUE(storage.isClosed());
    }

    // The armed call fails and stores nothing; the calls around it work.
    TEST(FakeStorageTest, InjectedFailureHitsTheNthStore)
    {
        FakeStorage storage;
        // The whole write uses up the first count and the diff write meets the second.
        storage.failNthStore(2);
        storage.write(Address(0), 1, PAGE, filled(1).data());
        expectError<IOException>(
            [&] { storage.tryWriteDiffs(Address(PAGE), 1, PAGE, filled(2).data(), {0, 0, 4096}, 1); },
            "Injected storage failure");
        std::uint32_t mutation = 0;
        EXPECT_FALSE(storage.tryFindMutation(1, 1, mutation));
        // A failed flush keeps what is pending: the committed state stays 0, and the next flush
        // commits state 1 without a new write.
        storage.failNthStore(1);
        EXPECT_THROW(storage.flush(), IOException);
        EXPECT_EQ(storage.getMaxStateNum(), 0u);
        EXPECT_TRUE(storage.flush());
        EXPECT_EQ(storage.getMaxStateNum(), 1u);
    }

    // The armed read fails and fills nothing; the reads around it work.
    TEST(FakeStorageTest, InjectedFailureHitsTheNthRead)
    {
        FakeStorage storage;
        storage.write(Address(0), 1, PAGE, filled(1).data());
        storage.failNthRead(2);
        std::vector<std::uint8_t> buffer(PAGE, 0xEE);
        storage.read(Address(0), 1, PAGE, buffer.data(), {});
        EXPECT_EQ(buffer, filled(1));
        // Refilled with the marker, so the comparison after the failure can tell an untouched
        // buffer from one that was read again.
        buffer.assign(PAGE, 0xEE);
        expectError<IOException>([&] { storage.read(Address(0), 1, PAGE, buffer.data(), {}); },
                                 "Injected read failure");
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(PAGE, 0xEE));
        // The countdown ran out with the failure, so this read passes without disarming anything.
        storage.read(Address(0), 1, PAGE, buffer.data(), {});
        EXPECT_EQ(buffer, filled(1));
    }

    TEST(FakeStorageTest, ReaderRefreshReportsCommittedChanges)
    {
        FakeStorage writer;
        // A single write that stores one version for each of pages 0 and 1.
        writer.write(Address(0), 1, 2 * PAGE, filled(1, 2 * PAGE).data());
        ASSERT_TRUE(writer.flush());
        const auto reader = writer.openReader();
        EXPECT_EQ(reader->getAccessType(), AccessType::READ_ONLY);
        EXPECT_EQ(reader->getMaxStateNum(), 1u);
        EXPECT_FALSE(reader->beginRefresh());

        writer.write(Address(PAGE), 2, PAGE, filled(2).data());
        EXPECT_TRUE(writer.tryWriteDiffs(Address(2 * PAGE), 2, PAGE, filled(2).data(), {4096}, 1));
        ASSERT_TRUE(writer.flush());
        // Left unflushed on purpose: state 3 is above the committed state, so the refresh below
        // must not report it.
        writer.write(Address(0), 3, PAGE, filled(3).data());
        EXPECT_FALSE(writer.beginRefresh());

        // The update count lives with the shared pages and shows the second flush at once, while
        // the reader's known state stays 1 until it refreshes.
        EXPECT_EQ(reader->getLastUpdated(), 2u);
        EXPECT_EQ(reader->getMaxStateNum(), 1u);
        EXPECT_TRUE(reader->beginRefresh());
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;
        const auto record = [&](std::uint64_t page_num, std::uint32_t state) { changes.emplace_back(page_num, state); };
        EXPECT_TRUE(reader->refresh(record));
        // Pages 1 and 2 changed in state 2. Page 0 is absent, as its version 1 was already known
        // and its version 3 isn't committed.
        EXPECT_EQ(changes, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 2}, {2, 2}}));
        EXPECT_EQ(reader->getMaxStateNum(), 2u);
        EXPECT_EQ(readPages(*reader, Address(PAGE), 2), filled(2));

        changes.clear();
        EXPECT_FALSE(reader->beginRefresh());
        // Nothing newer is committed, so the callback isn't called at all.
        EXPECT_FALSE(reader->completeRefresh(record));
        EXPECT_TRUE(changes.empty());

        // The page exists in state 1; the write option alone gets the read refused.
        expectError<IOException>([&] { readPages(*reader, Address(0), 1, PAGE, AccessOptions::write); },
                                 "FakeStorage is read-only");
        expectError<IOException>([&] { reader->write(Address(0), 4, PAGE, filled(4).data()); },
                                 "FakeStorage is read-only");
        expectError<IOException>([&] { reader->flush(); }, "FakeStorage is read-only");
    }

    TEST(FakeStorageTest, ReopenDropsUncommittedVersions)
    {
        FakeStorage storage;
        storage.write(Address(0), 1, PAGE, filled(1).data());
        ASSERT_TRUE(storage.flush());
        // Two uncommitted versions: one on top of a committed version, the other the only version
        // of its page.
        storage.write(Address(0), 2, PAGE, filled(2).data());
        storage.write(Address(5 * PAGE), 2, PAGE, filled(2).data());

        const auto reopened = storage.reopen(AccessType::READ_WRITE);
        EXPECT_EQ(reopened->getMaxStateNum(), 1u);
        // With version 2 gone, state 2 falls back to the committed version 1.
        EXPECT_EQ(readPages(*reopened, Address(0), 2), filled(1));
        EXPECT_EQ(reopened->findMutation(0, 9), 1u);
        // Page 5 lost its only version, so it is missing as if never written.
        expectError<IOException>([&] { readPages(*reopened, Address(5 * PAGE), 2); }, "Page not found: 5");
        // The new storage has written nothing itself, so it has nothing pending.
        EXPECT_FALSE(reopened->flush());

        // The dropped state can be used again, and the new content is committed under it.
        reopened->write(Address(0), 2, PAGE, filled(7).data());
        EXPECT_TRUE(reopened->flush());
        EXPECT_EQ(reopened->getMaxStateNum(), 2u);
        EXPECT_EQ(reopened->reopen(AccessType::READ_ONLY)->getMaxStateNum(), 2u);
    }

    // Writers and readers on one storage at once; run under ThreadSanitizer.
    TEST(FakeStorageTest, ConcurrentReadsAndWrites)
    {
        FakeStorage storage;
        const auto reader = storage.openReader();
        std::vector<std::thread> threads;
        // Two writer and two reader threads. Writer t has pages t and t + 2 to itself, but the
        // writers share the log, the pending state and the flushes.
        for (std::uint64_t t = 0; t < 2; ++t) {
            threads.emplace_back([&storage, t] {
                for (std::uint32_t state = 1; state <= 200; ++state) {
                    // States go up to 200, so each fits in one byte as the fill value.
                    const auto page = filled(static_cast<std::uint8_t>(state));
                    storage.write(Address(t * PAGE), state, PAGE, page.data());
                    // The result isn't checked because most calls are refused: these pages never
                    // get a whole version, so states 1 to 4 are stored and from state 5 on the
                    // chain of 4 is at the limit.
                    storage.tryWriteDiffs(Address((t + 2) * PAGE), state, PAGE, page.data(), {4096}, 4);
                    if (state % 10 == 0) {
                        storage.flush();
                    }
                }
            });
            threads.emplace_back([&storage, &reader, t] {
                std::vector<std::uint8_t> buffer(PAGE);
                for (int i = 0; i < 200; ++i) {
                    // State 200 asks for the newest version at that moment. The empty options
                    // matter, since the page may not be written yet and then has to read as zeros
                    // instead of throwing.
                    storage.read(Address(t * PAGE), 200, PAGE, buffer.data(), {});
                    // Each version holds a single repeated value, so two different bytes in one
                    // buffer would mean a read mixed two versions.
                    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [&](auto b) { return b == buffer[0]; }));
                    // Both reader threads refresh the same reader, so its known state is contended
                    // as well.
                    reader->refresh([](std::uint64_t, std::uint32_t) {});
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        // Each writer already flushed after its state 200, so this one usually finds nothing
        // pending and its result is left unchecked.
        storage.flush();
        EXPECT_EQ(storage.getMaxStateNum(), 200u);
        EXPECT_EQ(readPages(storage, Address(PAGE), 200), filled(200));
    }

}
