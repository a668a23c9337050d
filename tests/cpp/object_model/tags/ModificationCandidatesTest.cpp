/*
 * Checks how a tag query is narrowed to keys whose data pages changed within a range of states.
 * One test pins the arithmetic that gives a page's highest key. The other commits three batches of
 * tagged objects, reads the changed pages from the storage's change logs, and compares the keys
 * selected by selectModCandidates with a plain filter over the same keys.
 */
#include "TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/memory/Prefix.hpp>
#include <core/storage/BaseStorage.hpp>
#include <core/storage/o_change_log.hpp>
#include <object_model/tags/ModificationCandidates.hpp>

namespace hvk::object_model
{

    namespace
    {
        using Keys = std::vector<std::uint64_t>;
        using ModCandidates = test::TagIndexTest;

        TEST(DataPageBound, IsTheLastKeyOfThePage)
        {
            // Each bound is (page + 1) * 2^shift * 2^14 - 1, as a key holds the address above 14
            // low bits of instance id. Page 0 with shift 12 gives 4096 * 16384 - 1 = 67108863.
            const struct
            {
                std::uint64_t page;
                std::uint32_t shift;
                std::uint64_t bound;
            } cases[] = {
                {0, 12, 67108863},
                {1, 12, 2ull * 4096 * 16384 - 1},
                {7, 16, 8ull * 65536 * 16384 - 1},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(getDPBound(c.page, c.shift), c.bound);
                // the bound's page is the page, the next key's the next one
                EXPECT_EQ((c.bound >> 14) >> c.shift, c.page);
                EXPECT_EQ(((c.bound + 1) >> 14) >> c.shift, c.page + 1);
            }
        }
    }

    // Three commits, each tagging new objects; the candidates of a state range are exactly the
    // query's keys on the pages the change logs name for those states, both ends included.
    TEST_F(ModCandidates, KeysOnPagesChangedInTheRangeAreSelected)
    {
        const BaseStorage &storage = m_fixture->getPrefix().getStorage();
        const std::uint32_t shift = getPageShift(storage.getPageSize(), true);
        std::vector<python::shared_py_object> memos;
        std::vector<std::uint32_t> states;
        for (const char *name : {"a", "b", "c"}) {
            const python::shared_py_object tag = text(name);
            for (int i = 0; i < 50; ++i) {
                // The index runs on across the three rounds, so no address repeats: the first is
                // 0x1000, the last 0x96000. The vector also keeps the objects referenced through
                // the commits.
                memos.push_back(memo(0x1000 * (memos.size() + 1)));
                addTags(tags(), memos.back().get(), {tag.get()});
            }
            m_fixture->commit();
            states.push_back(m_fixture->getPrefix().getStateNum(true));
        }
        // The ranges below tell the commits apart only if each one got a higher state number.
        ASSERT_LT(states[0], states[1]);
        ASSERT_LT(states[1], states[2]);

        const auto pagesOf = [&](std::uint32_t from, std::uint32_t to) {
            std::set<std::uint64_t> pages;
            // The end state is exclusive here, hence to + 1 to take in the last state.
            storage.fetchDP_ChangeLogs(from, to + 1, [&](const BaseStorage::DP_ChangeLogT &record) {
                pages.insert(record.begin(), record.end());
            });
            return pages;
        };
        // the first and the last object of every page up to past the highest changed one
        const std::uint64_t last_page = *pagesOf(states[0], states[2]).rbegin() + 2;
        std::vector<UniqueAddress> keys;
        for (std::uint64_t page = 0; page <= last_page; ++page) {
            keys.push_back(UniqueAddress(Address(page << shift), 1));
            // 0x3FFF is the largest id that fits 14 bits, which puts this key close below the
            // page's bound.
            keys.push_back(UniqueAddress(Address(((page + 1) << shift) - 16), 0x3FFF));
        }
        std::sort(keys.begin(), keys.end());
        const auto query = [&] {
            // A pass uses the iterator up, so each call builds a new one; direction -1 yields the
            // highest key first.
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1,
                                                                        true);
        };

        const struct
        {
            std::uint32_t from;
            std::uint32_t to;
        } ranges[] = {
            {states[0], states[0]}, {states[1], states[1]}, {states[0], states[1]},
            {states[1], states[2]}, {states[0], states[2]}, {states[2] + 1, states[2] + 5},
        };
        for (const auto &r : ranges) {
            SCOPED_TRACE(::testing::Message() << r.from << ".." << r.to);
            const std::set<std::uint64_t> pages = pagesOf(r.from, r.to);
            Keys expected;
            // Walked backwards to match the descending order of the candidates.
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
                if (pages.count((it->getValue() >> 14) >> shift)) {
                    expected.push_back(it->getValue());
                }
            }
            Keys found;
            const auto candidates = selectModCandidates(query(), storage, r.from, r.to);
            // A range without changes may give a null iterator or one already at its end; both
            // count as no keys.
            while (candidates && !candidates->isEnd()) {
                UniqueAddress key;
                candidates->next(&key);
                found.push_back(key.getValue());
            }
            EXPECT_EQ(found, expected);
            // The keys cover both ends of every changed page, so an empty result is right only
            // when no page changed.
            EXPECT_EQ(pages.empty(), found.empty());
        }
        EXPECT_EQ(selectModCandidates(nullptr, storage, states[0], states[2]), nullptr);
        // the newest state has no end state after it
        EXPECT_NE(selectModCandidates(query(), storage, states[0], 0xFFFFFFFFu), nullptr);
    }

}
