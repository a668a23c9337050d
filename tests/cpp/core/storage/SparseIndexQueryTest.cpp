/*
 * Tests how the writes needed to rebuild a page at a given state are chosen from two indexes, one
 * of full images and one of diffs. A SparseIndexQuery settles on the newest full image not above
 * the state as its base, then next() hands out the later diffs up to that state in ascending
 * order. tryFindMutation answers the simpler question of which state last wrote the page. Storage
 * numbers are derived from the states, so a result taken from the wrong index shows up.
 */
#include <gtest/gtest.h>

#include <core/storage/SparseIndexQuery.hpp>
#include <core/storage/SparsePair.hpp>

namespace hvk::testing
{

    namespace
    {
        constexpr std::uint64_t DRAM_PAGE = 16352;
        constexpr std::uint64_t PAGE = 3;

        // Page 3 with full images at the given states (storage page 100 + state) and diffs at
        // the others (storage page 200 + state), in the order given.
        struct History
        {
            std::vector<std::uint32_t> full;
            std::vector<std::uint32_t> diffs;
        };

        // The 100 and 200 offsets keep the two kinds apart: state 6 is stored at 106 as a full
        // image but at 206 as a diff.
        void store(SparsePair &pair, const History &history)
        {
            for (std::uint32_t state : history.full) {
                pair.getSparseIndex().insert(SI_Item(PAGE, state, 100 + state));
            }
            for (std::uint32_t state : history.diffs) {
                pair.getDiffIndex().insert(PAGE, state, 200 + state, false);
            }
        }

        // Drains the query, so checks on its full chain must come before this call.
        std::vector<std::uint32_t> handedOut(SparseIndexQuery &query)
        {
            std::vector<std::uint32_t> states;
            std::uint32_t state = 0;
            std::uint64_t storage = 0;
            while (query.next(state, storage)) {
                EXPECT_EQ(storage, 200u + state);
                states.push_back(state);
            }
            return states;
        }
    }

    TEST(SparseIndexQueryTest, TheBaseAndTheDiffsAfterItUpToTheState)
    {
        // With a full image at 4 and diffs at 2, 3, 6 and 8, state 7 gives base 4 and diff 6: 2
        // and 3 precede the base, and 8 is too new. State 3 has no full image at or below it, so
        // the base is 0 and the diffs start from the first. A query is empty only when neither
        // kind has a write at or below the state.
        const struct
        {
            History history;
            std::uint32_t state;
            bool empty;
            std::uint32_t base;
            std::vector<std::uint32_t> diffs;
        } cases[] = {
            {{{4}, {2, 3, 6, 8}}, 7, false, 4, {6}},
            {{{4}, {2, 3, 6, 8}}, 8, false, 4, {6, 8}},
            {{{4}, {2, 3, 6, 8}}, 3, false, 0, {2, 3}},
            {{{4}, {2, 3, 6, 8}}, 100, false, 4, {6, 8}},
            {{{}, {5, 9}}, 4, true, 0, {}},
            {{{}, {5, 9}}, 9, false, 0, {5, 9}},
            // a full image at exactly the state: nothing after it
            {{{7}, {5, 6, 8}}, 7, false, 7, {}},
            // one chain holding diffs before and after the base
            {{{5}, {1, 2, 3, 6, 7}}, 7, false, 5, {6, 7}},
            // two chains after the base (at most ten diffs a chain), and a later full image
            {{{2, 30}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}, 29, false, 2, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
            {{{2, 30}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}, 13, false, 2, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
            {{{2, 30}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}, 31, false, 30, {}},
            {{{}, {}}, 5, true, 0, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.state);
            SparsePair pair(DRAM_PAGE);
            store(pair, c.history);
            SparseIndexQuery query(pair.getSparseIndex(), pair.getDiffIndex(), PAGE, c.state);
            EXPECT_EQ(query.empty(), c.empty);
            EXPECT_EQ(query.getBaseStateNum(), c.base);
            EXPECT_EQ(handedOut(query), c.diffs);
        }
    }

    TEST(SparseIndexQueryTest, CountsBoundTheChain)
    {
        SparsePair pair(DRAM_PAGE);
        History history{{1}, {}};
        // Base 1 is followed by 32 diffs, states 2 to 33, which is more than one chain of ten can
        // hold, so the counts must cross chains.
        for (std::uint32_t state = 2; state <= 33; ++state) {
            history.diffs.push_back(state);
        }
        store(pair, history);
        // The name counts diffs, not the state: at state 32 the diffs are 2 to 32, which makes 31.
        SparseIndexQuery at_31(pair.getSparseIndex(), pair.getDiffIndex(), PAGE, 32);
        EXPECT_FALSE(at_31.lessThan(1));
        EXPECT_TRUE(at_31.leftLessThan(32)) << "31 diffs follow the base at state 32";
        SparseIndexQuery at_33(pair.getSparseIndex(), pair.getDiffIndex(), PAGE, 33);
        EXPECT_FALSE(at_33.leftLessThan(32));
        // lessThan counts the base as well: 1 + 32 = 33 is below 34 but not below 33. leftLessThan
        // counts only the diffs still to be handed out.
        EXPECT_TRUE(at_33.lessThan(34));
        EXPECT_FALSE(at_33.lessThan(33));
        // counting does not move the query
        EXPECT_EQ(handedOut(at_33).size(), 32u);
        // Draining has left no diffs, and 0 is less than 1.
        EXPECT_TRUE(at_33.leftLessThan(1));
    }

    TEST(SparseIndexQueryTest, MutationIsTheNewestWriteOfEitherKind)
    {
        SparsePair pair(DRAM_PAGE);
        store(pair, {{4}, {2, 6}});
        const struct
        {
            std::uint64_t page;
            std::uint32_t state;
            bool found;
            std::uint32_t mutation;
        } cases[] = {{PAGE, 1, false, 0}, {PAGE, 3, true, 2}, {PAGE, 5, true, 4}, {PAGE, 9, true, 6}, {7, 9, false, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.state);
            // A marker value that no case expects. A miss must therefore overwrite it with 0, not
            // leave it alone.
            std::uint32_t mutation = 77;
            EXPECT_EQ(tryFindMutation(pair.getSparseIndex(), pair.getDiffIndex(), c.page, c.state, mutation), c.found);
            EXPECT_EQ(mutation, c.mutation);
        }
    }

}
