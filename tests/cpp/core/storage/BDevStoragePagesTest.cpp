/*
 * Exercises versioned pages in BDevStorage, on a file without an extension space and on one with
 * it. Each test opens the storage that SetUp created, writes pages under rising state numbers,
 * commits with flush or close and reads them back, often through a second, read-only open so that
 * the file itself is checked. A read at a state gives the newest version written at or before it,
 * whether that version is held as a full image or as diffs on an earlier one.
 */
#include "core/storage/StorageFixture.hpp"

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::testing
{

    class BDevStoragePagesTest : public StorageFixture, public ::testing::WithParamInterface<bool>
    {
    protected:
        // with and without an extension space
        void SetUp() override
        {
            StorageFixture::SetUp();
            // 65536 asks create for an extension space, nullopt for none.
            create(GetParam() ? std::optional<std::uint64_t>(65536) : std::nullopt);
        }
    };

    TEST_P(BDevStoragePagesTest, VersionsAreAppendedAndOlderStatesReadBack)
    {
        auto storage = open();
        EXPECT_EQ(storage->hasExtSpace(), GetParam());
        // page3[n] holds the bytes of state n + 1 and is the reference for the reads below.
        std::vector<Bytes> page3 = {pageOf(30)};
        writePage(*storage, 3, 1, page3.back());
        writePage(*storage, 4, 1, pageOf(40));
        ASSERT_TRUE(storage->flush());
        std::uint64_t diff_bytes = 0;
        // states 2 to 40: small changes of page 3, as diffs while the chain allows
        std::uint32_t diffs = 0;
        for (std::uint32_t state = 2; state <= 40; ++state) {
            page3.push_back(touched(page3.back(), state));
            // The previous bytes let writePage try a diff. Its result adds 1 when a diff was
            // stored and 0 when a full image was written instead.
            diffs += writePage(*storage, 3, state, page3.back(), &page3[page3.size() - 2]);
            ASSERT_TRUE(storage->flush());
        }
        // Of the 39 writes, states 2 to 33 are 32 diffs on the image of state 1, state 34 is a
        // full image, and states 35 to 40 are 6 more diffs: 32 + 6 = 38.
        EXPECT_EQ(diffs, 38u) << "one full image after 32 diffs";
        storage->getStats([&](const std::string &key, std::uint64_t value) {
            if (key == "page_io_diff_bytes") {
                diff_bytes = value;
            }
        });
        EXPECT_GT(diff_bytes, 0u);
        for (const bool reopened : {false, true}) {
            SCOPED_TRACE(reopened);
            if (reopened) {
                // The writer is gone before the second pass, which then has only the file to read
                // from.
                storage.reset();
                storage = open(AccessType::READ_ONLY);
            }
            for (std::uint32_t state = 1; state <= 40; ++state) {
                ASSERT_EQ(readPage(*storage, 3, state), page3[state - 1]) << "state " << state;
            }
            EXPECT_EQ(readPage(*storage, 4, 40), pageOf(40));
            // The preset 99 matches neither expected count, so _read has to set it. State 33 ends
            // the longest chain, with 32 diffs to apply; state 34 is the new full image and needs
            // none.
            std::uint32_t applied = 99;
            Bytes page(PAGE);
            storage->_read(3 * PAGE, 33, PAGE, page.data(), {}, &applied);
            EXPECT_EQ(applied, 32u);
            storage->_read(3 * PAGE, 34, PAGE, page.data(), {}, &applied);
            EXPECT_EQ(applied, 0u);
            // The result is the state of the last write at or before the one asked for: page 4 was
            // written only in state 1, page 3 in each state.
            EXPECT_EQ(storage->findMutation(4, 40), 1u);
            EXPECT_EQ(storage->findMutation(3, 40), 40u);
            EXPECT_EQ(storage->findMutation(3, 17), 17u);
        }
    }

    TEST_P(BDevStoragePagesTest, MissingPagesReadAsZerosOrFailWithTheReadFlag)
    {
        auto storage = open();
        writePage(*storage, 2, 5, pageOf(2));
        storage->flush();
        // Page 2 first exists at state 5, so state 4 reads as zeros by default, while the same
        // read with AccessOptions::read throws.
        EXPECT_EQ(readPage(*storage, 2, 4), Bytes(PAGE, 0));
        expectError<IOException>([&] { readPage(*storage, 2, 4, AccessOptions::read); },
                                 "BDevStorage::read: page not found: 2, state: 4");
        expectError<IOException>([&] { storage->findMutation(9, 5); },
                                 "BDevStorage::findMutation: page_num 9 not found, state: 5");
        // A failed lookup leaves the output as it was, which the preset 7 shows.
        std::uint32_t mutation = 7;
        EXPECT_FALSE(storage->tryFindMutation(2, 4, mutation));
        EXPECT_EQ(mutation, 7u);
        // several pages in one call, one of them never written
        Bytes pages(3 * PAGE, 0xEE);
        // Covers pages 1 to 3. The 0xEE fill proves that the zeros of page 1 come from the read
        // and were not simply left in the buffer.
        storage->read(1 * PAGE, 5, 3 * PAGE, pages.data(), {});
        EXPECT_EQ(Bytes(pages.begin(), pages.begin() + PAGE), Bytes(PAGE, 0));
        EXPECT_EQ(Bytes(pages.begin() + PAGE, pages.begin() + 2 * PAGE), pageOf(2));
        auto reader = open(AccessType::READ_ONLY);
        expectError<IOException>([&] { readPage(*reader, 2, 5, AccessOptions::write); },
                                 "BDevStorage::read: invalid write fiag to access read-only resource");
    }

    TEST_P(BDevStoragePagesTest, OneStateHoldsOneVersionOfAPage)
    {
        auto storage = open();
        writePage(*storage, 1, 1, pageOf(1));
        storage->flush();
        // twice in one state: the second overwrites the first in place
        writePage(*storage, 1, 2, pageOf(2));
        // Taken before the flush, which may add blocks of its own, so the check below allows four
        // blocks of growth instead of asking for an equal size.
        const std::uint64_t size = readFile(path()).size();
        writePage(*storage, 1, 2, pageOf(3));
        storage->flush();
        EXPECT_EQ(readPage(*storage, 1, 2), pageOf(3));
        EXPECT_LE(readFile(path()).size(), size + 4 * 16384);
        // a page with a full version in the state takes no diff
        const Bytes old = pageOf(3);
        const Bytes changed = touched(old, 1);
        std::vector<std::uint16_t> diffs;
        ASSERT_TRUE(getDiffs(old.data(), changed.data(), PAGE, diffs));
        EXPECT_FALSE(storage->tryWriteDiffs(PAGE, 2, PAGE, changed.data(), diffs, 32));
        // a page with a diff in the state takes no second one: it would never be applied
        ASSERT_TRUE(storage->tryWriteDiffs(PAGE, 3, PAGE, changed.data(), diffs, 32));
        const Bytes again = touched(changed, 2);
        ASSERT_TRUE(getDiffs(changed.data(), again.data(), PAGE, diffs));
        EXPECT_FALSE(storage->tryWriteDiffs(PAGE, 3, PAGE, again.data(), diffs, 32));
        // The refused change goes in as a full image, which from then on wins over the diff
        // already held for state 3, in the open writer and after reopening.
        storage->write(PAGE, 3, PAGE, again.data());
        storage->flush();
        EXPECT_EQ(readPage(*storage, 1, 3), again);
        EXPECT_EQ(readPage(*open(AccessType::READ_ONLY), 1, 3), again);
        // a chain limit of one: one diff on the base, then a full image
        const Bytes fourth = touched(again, 4);
        // State 3 ended as a full image, so this is the first diff on it. State 5 would be the
        // second, over the limit of 1.
        EXPECT_TRUE(writePage(*storage, 1, 4, fourth, &again));
        std::vector<std::uint16_t> more;
        const Bytes fifth = touched(fourth, 5);
        ASSERT_TRUE(getDiffs(fourth.data(), fifth.data(), PAGE, more));
        EXPECT_FALSE(storage->tryWriteDiffs(PAGE, 5, PAGE, fifth.data(), more, 1));
    }

    TEST_P(BDevStoragePagesTest, ACommitWithNothingWrittenChangesNothing)
    {
        auto storage = open();
        writePage(*storage, 1, 1, pageOf(1));
        ASSERT_TRUE(storage->flush());
        const Bytes before = readFile(path());
        // With nothing to commit, flush returns false, and comparing the whole file shows that no
        // byte of it changed.
        EXPECT_FALSE(storage->flush());
        EXPECT_EQ(readFile(path()), before);
        auto reader = open(AccessType::READ_ONLY);
        expectError<IOException>([&] { reader->flush(); }, "BDevStorage::flush error: read-only stream");
        expectError<IOException>([&] { reader->write(0, 1, PAGE, pageOf(1).data()); },
                                 "BDevStorage::write: read-only storage: " + path());
    }

    // A commit leaves the file at the end of the data-page block its pages end in, so that the
    // commits that fill the block leave the file's size as it is.
    TEST_P(BDevStoragePagesTest, TheCommitsThatFillADataPageBlockKeepTheFileSize)
    {
        constexpr std::uint64_t c_block = 16384;
        auto storage = open();
        // states 1-4 fill the first block (and the DRAM stream has its chunks), 5 takes a block
        // at the end of the file, 6-8 fill it
        std::vector<Bytes> page2;
        std::uint64_t size = 0;
        for (std::uint32_t state = 1; state <= 8; ++state) {
            page2.push_back(pageOf(20 + state));
            // No previous bytes are given, so each commit adds a full image and four commits fill
            // a block.
            writePage(*storage, 2, state, page2.back());
            ASSERT_TRUE(storage->flush());
            if (state == 5) {
                size = readFile(path()).size();
                // Blocks start 4096 bytes into the file, so a file that ends on a block boundary
                // is 4096 plus a multiple of 16384 bytes long.
                EXPECT_EQ((size - 4096) % c_block, 0u);
            } else if (state > 5) {
                EXPECT_EQ(readFile(path()).size(), size) << "state " << state;
            }
        }
        const auto reader = open(AccessType::READ_ONLY);
        for (std::uint32_t state = 1; state <= 8; ++state) {
            EXPECT_EQ(readPage(*reader, 2, state), page2[state - 1]) << "state " << state;
        }
    }

    TEST_P(BDevStoragePagesTest, CloseWritesTheOpenStateFirst)
    {
        auto storage = open();
        writePage(*storage, 6, 1, pageOf(6));
        // There is no flush before this, so close has to commit state 1 itself. The second close
        // must be harmless.
        storage->close();
        storage->close();
        EXPECT_EQ(readPage(*open(AccessType::READ_ONLY), 6, 1), pageOf(6));
    }

    INSTANTIATE_TEST_SUITE_P(Layouts, BDevStoragePagesTest, ::testing::Bool(),
                             [](const auto &info) { return info.param ? "ExtSpace" : "Plain"; });

}
