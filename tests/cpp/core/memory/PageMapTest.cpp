#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/PageMap.hpp>
#include <testing/ExpectError.hpp>

using namespace hvk;

namespace
{

    constexpr unsigned SHIFT = 12;
    constexpr std::uint64_t PAGE = 1 << SHIFT;

    // A lock that needs no storage and may become dirty without a queue.
    std::shared_ptr<DP_Lock> makeLock(std::uint64_t page, std::uint32_t state, std::uint64_t size = PAGE)
    {
        return std::make_shared<DP_Lock>(StorageContext{}, page * PAGE, size, AccessOptions::no_cow, 0, state,
                                         nullptr);
    }

    class PageMapTest : public ::testing::Test
    {
    protected:
        PageMap<DP_Lock> m_map{SHIFT};
        std::vector<std::shared_ptr<DP_Lock>> m_held;

        std::shared_ptr<DP_Lock> add(std::uint64_t page, std::uint32_t state, std::uint64_t size = PAGE)
        {
            auto lock = makeLock(page, state, size);
            m_map.insert(state, lock);
            m_held.push_back(lock);
            return lock;
        }

        std::optional<std::uint32_t> found(std::uint32_t state, std::uint64_t page) const
        {
            std::uint32_t found_state = 0;
            const auto entry = m_map.find(state, page, found_state);
            if (!entry) {
                return std::nullopt;
            }
            const auto lock = entry->lock();
            EXPECT_TRUE(lock);
            EXPECT_EQ(lock ? lock->getStateNum() : 0, found_state);
            return found_state;
        }
    };

}

TEST_F(PageMapTest, FindGivesTheNewestEntryNotNewerThanTheState)
{
    add(4, 8);
    add(5, 3);
    add(5, 7);
    add(6, 1);
    const struct
    {
        std::uint64_t page;
        std::uint32_t state;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {5, 5, 3}, {5, 7, 7}, {5, 9, 7}, {5, 2, std::nullopt}, {5, 3, 3},
        {4, 7, std::nullopt}, {4, 100, 8}, {6, 0, std::nullopt}, {6, 1, 1}, {7, 100, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "page " << c.page << " state " << c.state);
        EXPECT_EQ(found(c.state, c.page), c.expected);
        EXPECT_EQ(m_map.exists(c.state, c.page), c.expected.has_value());
    }
}

TEST_F(PageMapTest, InsertReplacesTheReferenceOfAnExistingKey)
{
    add(5, 3);
    const auto newer = makeLock(5, 3);
    m_map.insert(3, newer);
    // an explicit page: the lock of page 0 is entered for page 9
    const auto other = makeLock(0, 0, 0);
    m_map.insert(4, other, 9);
    EXPECT_EQ(m_map.size(), 2u);
    std::uint32_t state = 0;
    EXPECT_EQ(m_map.find(3, 5, state)->lock(), newer);
    EXPECT_EQ(m_map.find(6, 9, state)->lock(), other);
    EXPECT_EQ(state, 4u);
}

TEST_F(PageMapTest, EraseRemovesTheEntryThatFindGives)
{
    const auto v3 = add(5, 3);
    add(5, 7);
    // a lookup at 6 gives the entry of 3, whichever lock is named for the page
    m_map.erase(6, makeLock(5, 0));
    EXPECT_EQ(found(6, 5), std::nullopt);
    EXPECT_EQ(found(7, 5), 7u);
    hvk::testing::expectError<InternalException>([&] { m_map.erase(6, v3); },
                                            "Attempt to erase non-existing lock from PageMap");
    // eraseAt needs the exact key
    EXPECT_FALSE(m_map.eraseAt(8, 5));
    EXPECT_TRUE(m_map.eraseAt(7, 5));
    EXPECT_TRUE(m_map.empty());
}

TEST_F(PageMapTest, ReplaceLetsAnAliveEntryTakeOverOrEntersTheLock)
{
    const auto existing = add(5, 3);
    auto expired = makeLock(6, 3);
    m_map.insert(3, expired);
    expired.reset();

    const auto incoming = makeLock(5, 3);
    incoming->getBuffer()[10] = 0xAB;
    incoming->setDirty(incoming->getAddress() + 10, incoming->getAddress() + 11);
    EXPECT_EQ(m_map.replace(3, incoming, 5), existing);
    EXPECT_EQ(existing->getBuffer()[10], 0xAB);
    EXPECT_TRUE(existing->isDirty());
    EXPECT_FALSE(incoming->isDirty());
    std::uint32_t state = 0;
    EXPECT_EQ(m_map.find(3, 5, state)->lock(), existing);

    // an expired entry, a missing one and one of another size are all filled with the lock; the
    // lock of another size takes nothing over
    const auto wider = add(8, 3, 2 * PAGE);
    for (const std::uint64_t page : {6, 7, 8}) {
        const auto lock = makeLock(page, 3);
        lock->setDirty();
        EXPECT_EQ(m_map.replace(3, lock, page), nullptr);
        EXPECT_EQ(m_map.find(3, page, state)->lock(), lock);
        EXPECT_TRUE(lock->isDirty());
    }
    EXPECT_FALSE(wider->isDirty());
    EXPECT_EQ(m_map.size(), 4u);
}

// An alive entry is given as it is (whatever its size), an expired one of the size asked for is
// rebuilt in its place at its own state, a page without an entry or with an expired one of
// another size gives none; the builder runs only for the expired entry of the size.
TEST_F(PageMapTest, FindOrBuildRebuildsOnlyAnExpiredEntry)
{
    const auto alive = add(5, 2);
    auto expired = makeLock(6, 2);
    m_map.insert(2, expired);
    expired.reset();
    std::vector<std::uint32_t> built;
    const auto build = [&](std::uint32_t state) {
        built.push_back(state);
        return makeLock(6, state);
    };
    std::uint32_t state = 0;
    EXPECT_EQ(m_map.findOrBuild(4, 5, PAGE, state, build), alive);
    EXPECT_EQ(m_map.findOrBuild(4, 5, 2 * PAGE, state, build), alive);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(m_map.findOrBuild(4, 7, PAGE, state, build), nullptr);
    EXPECT_EQ(m_map.findOrBuild(4, 6, 2 * PAGE, state, build), nullptr);
    EXPECT_TRUE(built.empty());

    auto rebuilt = m_map.findOrBuild(4, 6, PAGE, state, build);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(built, std::vector<std::uint32_t>{2});
    EXPECT_EQ(m_map.find(4, 6, state)->lock(), rebuilt);
    EXPECT_EQ(m_map.size(), 2u);
    // a builder that gives none leaves the entry expired
    rebuilt.reset();
    const auto none = [](std::uint32_t) { return std::shared_ptr<DP_Lock>(); };
    EXPECT_EQ(m_map.findOrBuild(4, 6, PAGE, state, none), nullptr);
    EXPECT_TRUE(m_map.find(4, 6, state)->expired());
    EXPECT_EQ(m_map.size(), 2u);
}

TEST_F(PageMapTest, ForEachVisitsTheAliveLocksInKeyOrder)
{
    const auto b = add(5, 7);
    const auto a = add(5, 3);
    const auto c = add(6, 1);
    m_map.insert(2, makeLock(4, 2));
    std::vector<DP_Lock *> seen;
    m_map.forEach([&](DP_Lock &lock) { seen.push_back(&lock); });
    EXPECT_EQ(seen, (std::vector<DP_Lock *>{a.get(), b.get(), c.get()}));
}

TEST_F(PageMapTest, ClearExpiredStopsAtTheFirstAliveOrNewerEntryOfEachPage)
{
    // page 5: 2 expired, 3 alive, 4 expired; page 8: 1 and 2 expired, 12 expired but newer
    m_map.insert(2, makeLock(5, 2));
    add(5, 3);
    m_map.insert(4, makeLock(5, 4));
    for (const std::uint32_t state : {1, 2, 12}) {
        m_map.insert(state, makeLock(8, state));
    }
    EXPECT_EQ(m_map.clearExpired(10), 3u);
    EXPECT_FALSE(m_map.exists(2, 5));
    EXPECT_EQ(found(3, 5), 3u);
    std::uint32_t state = 0;
    EXPECT_TRUE(m_map.find(4, 5, state).has_value());
    EXPECT_EQ(state, 4u);
    EXPECT_FALSE(m_map.exists(11, 8));
    EXPECT_TRUE(m_map.exists(12, 8));
    EXPECT_EQ(m_map.size(), 3u);
}

TEST_F(PageMapTest, FindCoveringGivesTheEarlierPagesWhoseRangeReachesThePage)
{
    add(0, 3, 2 * PAGE + PAGE / 2); // pages 0 to 2, the last one partly
    add(10, 3, 2 * PAGE);           // pages 10 and 11
    add(14, 9, 3 * PAGE);           // newer than the lookups
    m_map.insert(3, makeLock(20, 3)); // expired: its extent is unknown
    const struct
    {
        std::uint64_t page;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {0, {}}, {1, {0}}, {2, {0}}, {3, {}}, {11, {10}}, {12, {}}, {15, {}}, {21, {20}}, {22, {20}}, {23, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "page " << c.page);
        EXPECT_EQ(m_map.findCovering(5, c.page), c.expected);
    }
}

TEST_F(PageMapTest, FindSpanningGivesTheRangesOverThePagesAsTheirEntriesSizesTell)
{
    add(0, 3, 2 * PAGE + PAGE / 2); // pages 0 and 1 whole, page 2 partly
    m_map.insert(3, makeLock(10, 3, 3 * PAGE)); // expired: its entry keeps the size
    add(14, 2, 2 * PAGE);
    m_map.insert(4, makeLock(0, 0, 0), 14); // a marker hides page 14's range from state 4 on
    add(20, 9, 3 * PAGE); // newer than the lookups
    const struct
    {
        std::uint64_t first;
        std::uint64_t end;
        bool whole_only;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {0, 1, true, {0}},   {1, 2, true, {0}},     {2, 3, true, {}},   {2, 3, false, {0}},
        {3, 4, false, {}},   {12, 13, true, {10}},  {13, 14, true, {}}, {14, 15, false, {}},
        {15, 16, false, {}}, {21, 22, false, {}},   {2, 11, false, {0, 10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "pages " << c.first << " to " << c.end
                                          << (c.whole_only ? ", whole ones" : ""));
        EXPECT_EQ(m_map.findSpanning(5, c.first, c.end, c.whole_only), c.expected);
    }
}

TEST_F(PageMapTest, ClearExpiredDropsTheMarkersThatALaterEntryTookOverFrom)
{
    const auto marker = makeLock(0, 0, 0);
    // page 5: a marker at 2, taken over at 4; page 6: a marker at 3 with nothing after it;
    // page 7: a marker at 2, taken over only at 12
    m_map.insert(2, marker, 5);
    add(5, 4);
    m_map.insert(3, marker, 6);
    m_map.insert(2, marker, 7);
    add(7, 12);
    EXPECT_EQ(m_map.clearExpired(10), 1u);
    EXPECT_EQ(found(10, 5), 4u);
    EXPECT_EQ(m_map.size(), 4u);
    std::uint32_t state = 0;
    ASSERT_TRUE(m_map.find(10, 6, state));
    EXPECT_EQ(state, 3u);
    ASSERT_TRUE(m_map.find(10, 7, state));
    EXPECT_EQ(state, 2u);
}

// Walkers check what holds of every entry at any moment while a writer inserts, replaces,
// erases and clears. The writer starts once every walker has walked the map once; the walks
// are counted, as readers that never pause would starve the writer of the map's mutex.
TEST(PageMapStressTest, WritersAndWalkersShareTheMap)
{
    constexpr int WALKERS = 3;
    constexpr int WALKS = 1000;
    PageMap<DP_Lock> map(SHIFT);
    std::atomic<bool> done = false;
    std::atomic<int> faults = 0;
    std::latch walking(WALKERS);
    // one size per page: replace hands bytes between locks of the same range
    const auto sizeOf = [](std::uint64_t page) { return (1 + page % 3) * PAGE; };
    std::vector<std::thread> walkers;
    for (int t = 0; t < WALKERS; ++t) {
        walkers.emplace_back([&, t] {
            for (int walk = 0; walk < WALKS && !done.load(); ++walk) {
                for (std::uint64_t page = 0; page < 16; ++page) {
                    std::uint32_t state = 0;
                    if (const auto entry = map.find(100, page, state)) {
                        if (const auto lock = entry->lock()) {
                            const bool sound = lock->getAddress() == page * PAGE &&
                                               lock->getStateNum() == state && lock->size() == sizeOf(page);
                            faults += sound ? 0 : 1;
                        }
                    }
                    map.exists(static_cast<std::uint32_t>(t), page);
                }
                map.forEach([&](DP_Lock &lock) {
                    faults += lock.size() == sizeOf(lock.getAddress() / PAGE) ? 0 : 1;
                });
                // no range spans more than three pages
                for (const std::uint64_t page : map.findCovering(100, 15)) {
                    faults += page >= 13 && page < 15 ? 0 : 1;
                }
                if (walk == 0) {
                    walking.count_down();
                }
                std::this_thread::yield();
            }
        });
    }
    walking.wait();
    std::vector<std::shared_ptr<DP_Lock>> held;
    for (std::uint32_t round = 0; round < 2000; ++round) {
        const std::uint64_t page = round % 16;
        const std::uint64_t size = sizeOf(page);
        auto lock = makeLock(page, round % 7, size);
        map.insert(round % 7, lock);
        if (round % 2 == 0) {
            held.push_back(lock);
        }
        if (round % 5 == 0) {
            map.replace(round % 7, makeLock(page, round % 7, size), page);
        }
        if (round % 11 == 0 && map.exists(round % 7, page)) {
            map.erase(round % 7, lock);
        }
        if (round % 97 == 0) {
            held.clear();
            map.clearExpired(100);
        }
    }
    done = true;
    for (auto &walker : walkers) {
        walker.join();
    }
    EXPECT_EQ(faults, 0);
}
