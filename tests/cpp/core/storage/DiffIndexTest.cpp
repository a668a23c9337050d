/*
 * Checks how the diffs of a page are packed into chains, how a chain is found by page and state,
 * and how the two indexes of a SparsePair feed shared results. The tests insert through references
 * taken from the pair, so an insert into either index can move the pair's next storage page number
 * and its maximum state. The inserts also gather a list of changed pages, which the last test
 * turns into one record in a log stream; that is the only test here that needs a file.
 */
#include "core/storage/FileFixture.hpp"

#include <core/storage/CFile.hpp>
#include <core/storage/SparsePair.hpp>

namespace hvk::testing::diff_index_test
{

    namespace
    {
        constexpr std::uint64_t DRAM_PAGE = 16352;

        // Unpacks a chain into (state, storage page) pairs. The first pair is held in m_si and the
        // iterator yields just the ones after it, so it is put in front by hand.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> chainOf(const DI_Item &item)
        {
            const std::uint32_t first_state = item.m_si.m_state_num;
            const std::uint64_t first_storage = item.m_si.m_storage_page_num;
            std::vector<std::pair<std::uint32_t, std::uint64_t>> chain{{first_state, first_storage}};
            auto it = item.beginDiff();
            std::uint32_t state = 0;
            std::uint64_t storage = 0;
            while (it.next(state, storage)) {
                chain.emplace_back(state, storage);
            }
            return chain;
        }
    }

    TEST(DiffIndexTest, ConsecutiveDiffsShareAChainItem)
    {
        SparsePair pair(DRAM_PAGE);
        DiffIndex &index = pair.getDiffIndex();
        index.insert(9, 10, 100, false);
        index.insert(9, 11, 101, false);
        index.insert(9, 12, 102, false);
        EXPECT_EQ(index.size(), 1u);
        const DI_Item item = index.findUpper(9, 10);
        // The first byte of m_diff counts the bytes its packed pairs use. State 10 is the head of
        // the chain, and the two diffs after it take two bytes each, which makes 4.
        EXPECT_EQ(item.m_diff[0], 4);
        EXPECT_EQ(chainOf(item), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{10, 100}, {11, 101}, {12, 102}}));
        // findLower gives the greatest state at or below the one asked for, so 200 gives 12. State
        // 9, before the first diff, and page 8, without diffs, both give 0.
        EXPECT_EQ(index.findLower(9, 11), 11u);
        EXPECT_EQ(index.findLower(9, 200), 12u);
        EXPECT_EQ(index.findLower(9, 9), 0u);
        EXPECT_EQ(index.findLower(8, 50), 0u);
    }

    TEST(DiffIndexTest, AChainTakesPairsWhileTheyFitItsTwentyBytes)
    {
        SparsePair pair(DRAM_PAGE);
        DiffIndex &index = pair.getDiffIndex();
        for (std::uint32_t i = 0; i < 10; ++i) {
            index.insert(3, 1 + i, 10 + i, false);
        }
        EXPECT_EQ(index.size(), 1u);
        // One diff is the head and the other nine take two bytes each, hence 18. The count byte
        // makes that 19 of 20, so an eleventh diff has to open a second chain.
        EXPECT_EQ(index.findUpper(3, 1).m_diff[0], 18);
        index.insert(3, 11, 20, false);
        EXPECT_EQ(index.size(), 2u);
        // a state delta of 128 or more takes two bytes: with 16 bytes used it just fits, with 19 not
        index.insert(4, 1, 1, false);
        for (std::uint32_t i = 0; i < 8; ++i) {
            index.insert(4, 2 + i, 1, false);
        }
        EXPECT_EQ(index.findUpper(4, 1).m_diff[0], 16);
        // Deltas are taken from the head of the chain, not from the previous diff: 129 - 1 = 128
        // needs two bytes, where 129 - 9 = 120 would need one. With one byte for the storage page
        // the chain goes from 16 to 19.
        index.insert(4, 129, 1, false);
        EXPECT_EQ(index.size(), 3u);
        EXPECT_EQ(index.findUpper(4, 100).m_diff[0], 19);
        index.insert(4, 130, 1, false);
        EXPECT_EQ(index.size(), 4u);
        EXPECT_EQ(std::uint32_t(index.findUpper(4, 130).m_si.m_state_num), 130u);
    }

    TEST(DiffIndexTest, FindUpperGoesOnToTheNextChain)
    {
        SparsePair pair(DRAM_PAGE);
        DiffIndex &index = pair.getDiffIndex();
        // the later diff first: the earlier two make a chain of their own before it
        index.insert(5, 20, 9, false);
        index.insert(5, 10, 1, false);
        index.insert(5, 12, 2, false);
        EXPECT_EQ(index.size(), 2u);
        const struct
        {
            std::uint32_t state;
            std::uint32_t chain_state;
        } cases[] = {{1, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 20}, {20, 20}, {21, 0}};
        // findUpper picks the chain that holds the first diff at or above the state. States 11 and
        // 12 still belong to the chain headed by 10, 13 lies past its last diff and goes on to 20,
        // and 21 finds nothing, which shows as state 0.
        for (const auto &c : cases) {
            SCOPED_TRACE(c.state);
            EXPECT_EQ(std::uint32_t(index.findUpper(5, c.state).m_si.m_state_num), c.chain_state);
        }
        EXPECT_EQ(std::uint32_t(index.findUpper(6, 1).m_si.m_state_num), 0u);
    }

    TEST(DiffIndexTest, ASpillingDiffUsesTheNextStoragePageToo)
    {
        SparsePair pair(DRAM_PAGE);
        EXPECT_FALSE(pair.getNextStoragePageNum());
        pair.getDiffIndex().insert(1, 1, 40, true);
        EXPECT_EQ(pair.getNextStoragePageNum(), 42u);
        pair.getDiffIndex().insert(1, 2, 41, true);
        EXPECT_EQ(pair.getNextStoragePageNum(), 43u);
        // A storage page below those already used must not pull the next number back: 10 leaves it
        // at 43.
        pair.getSparseIndex().insert(SI_Item(2, 2, 10));
        EXPECT_EQ(pair.getNextStoragePageNum(), 43u);
        EXPECT_EQ(pair.getMaxStateNum(), 2u);
    }

    using SparsePairTest = FileFixture;

    TEST_F(SparsePairTest, TheChangeLogBecomesOneSortedRecordOfTheMaxState)
    {
        SparsePair pair(DRAM_PAGE);
        pair.getSparseIndex().insert(SI_Item(7, 4, 1));
        pair.getSparseIndex().insert(SI_Item(3, 4, 2));
        pair.getDiffIndex().insert(7, 5, 3, false);
        // Page 7 is logged by both indexes, so the size counts 3 entries, while the extracted
        // record holds each page once and has the higher state, 5.
        EXPECT_EQ(pair.getChangeLogSize(), 3u);
        CFile file(emptyFile(), AccessType::READ_WRITE);
        DP_ChangeLogStreamT log(file, 0, 256, {}, AccessType::READ_WRITE);
        const DP_ChangeLogT &record = pair.extractChangeLog(log, 77);
        EXPECT_EQ(record.getStateNum(), 5u);
        EXPECT_EQ(std::uint64_t(record.header().m_end_storage_page_num), 77u);
        EXPECT_TRUE(record.isRLECompressed());
        EXPECT_EQ(record.count(), 2u);
        EXPECT_EQ(std::vector<std::uint64_t>(record.begin(), record.end()), (std::vector<std::uint64_t>{3, 7}));
        EXPECT_EQ(pair.getChangeLogSize(), 0u);
    }

}
