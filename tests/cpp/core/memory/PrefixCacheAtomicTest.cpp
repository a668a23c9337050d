/*
 * Tests what becomes of the cached page versions made inside an atomic section, which works in the
 * state after that of its enclosing transaction. A section starts with beginAtomic, maps and
 * changes locks at its own state, and ends either in a merge into the state before or in a
 * rollback. Commit then writes the queued locks to the fake storage, where readBack checks the
 * bytes. Further tests cover the markers that hide outdated pages, a reader's refresh, statistics,
 * and exact erasing, replacing and releasing of entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include <core/memory/PrefixCache.hpp>

#include "PrefixCacheFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    using Locks = std::vector<std::shared_ptr<ResourceLock>>;

    // Storage holds pages 0 to 9 at state 1, so transactions here use state 2, a section state 3
    // and a section nested in it state 4.
    class PrefixCacheAtomicTest : public PrefixCacheFixture
    {
    protected:
        // pages 0 to 9 as of state 1; the enclosing transaction works in state 2
        void SetUp() override { storePages(0, 10, 1); }

        // Ends the top section as the prefix does: merge, then the reused locks to the recycler.
        Locks endSection(std::uint32_t state)
        {
            // For state 3 the merge goes into state 2. Only locks carried over themselves come
            // back in the list; one whose changes an enclosing version absorbed does not. Tests
            // compare the returned list to tell the two cases apart.
            Locks reused;
            m_cache->merge(state, state - 1, reused);
            for (const auto &lock : reused) {
                m_recycler.update(lock);
            }
            return reused;
        }

        static bool contains(const Locks &locks, const std::shared_ptr<ResourceLock> &lock)
        {
            return std::find(locks.begin(), locks.end(), lock) != locks.end();
        }

        // Looks the range up without a residual lock of the caller's own. The lock in the pair is
        // null when a marker hides the range.
        std::pair<bool, std::shared_ptr<WideLock>> findWide(std::uint64_t first, std::uint64_t size,
                                                            std::uint32_t state)
        {
            std::uint32_t found = 0;
            return m_cache->findRange(first, first * PAGE, size, state, R, found,
                                      nullptr);
        }
    };

    constexpr std::uint64_t PAGE = PrefixCacheFixture::PAGE;
    // Many wide ranges below are two and a half pages long: from page 4 they cover pages 4 and 5
    // whole and the first 2048 bytes of page 6, which has a data page lock of its own, the
    // residual.
    constexpr std::uint64_t HALF = PAGE / 2;

}

// Mapping for writing gives the page a version at state 3, but without any change that version is
// dropped at the merge. The page mapped for reading keeps its version of state 1, which does not
// belong to the section.
TEST_F(PrefixCacheAtomicTest, ASectionThatOnlyReadLeavesNothingBehind)
{
    m_cache->beginAtomic(3);
    const auto page = mapPage(0, 3, WN);
    const auto wide = mapWide(4, 2 * PAGE + HALF, 3, WN);
    const auto read = mapPage(8, 3, {AccessOptions::read, AccessOptions::no_flush});
    EXPECT_EQ(page->getStateNum(), 3u);
    EXPECT_EQ(read->getStateNum(), 1u);
    EXPECT_TRUE(endSection(3).empty());
    // Page 6 is the residual of the wide range and has to go along with it.
    for (const std::uint64_t p : {0, 6}) {
        EXPECT_EQ(foundState(m_cache->getDPMap(), p, 3), -1) << p;
    }
    EXPECT_EQ(foundState(m_cache->getWideMap(), 4, 3), -1);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 8, 3), 1);
    EXPECT_EQ(m_cache->getDirtySize(), 0u);
}

// Page 0 has an enclosing version, which takes over the section's change at byte 1 beside its own
// at byte 0. Page 1 has none, so the section's lock itself moves from state 3 to state 2.
TEST_F(PrefixCacheAtomicTest, MergeLetsTheEnclosingVersionTakeOverOrPromotesTheSectionsOwn)
{
    // page 0 is written before and inside the section, page 1 only inside
    const auto outer0 = mapPage(0, 2, W);
    poke(*outer0, 0, {0xA0});
    m_cache->beginAtomic(3);
    const auto inner0 = mapPage(0, 3, WN);
    poke(*inner0, 1, {0xB0});
    const auto inner1 = mapPage(1, 3, WN);
    poke(*inner1, 0, {0xC1});
    // Both section locks are dirty too, but they are not queued while the section is open, so only
    // the outer page counts.
    EXPECT_EQ(m_cache->getDirtySize(), outer0->usedMem());

    const Locks reused = endSection(3);
    // The lock of page 0 is missing from the list because its bytes went into the outer lock,
    // which leaves it clean.
    EXPECT_EQ(reused, Locks{inner1});
    EXPECT_EQ(bytesOf(*outer0, 0, 2), (Bytes{0xA0, 0xB0}));
    EXPECT_TRUE(outer0->isDirty());
    EXPECT_FALSE(inner0->isDirty());
    std::uint32_t found = 0;
    EXPECT_EQ(m_cache->findPage(0, 2, R, found), outer0);
    EXPECT_EQ(m_cache->findPage(1, 2, R, found), inner1);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(inner1->getStateNum(), 2u);
    EXPECT_TRUE(inner1->isDirty());
    // With this flag gone the promoted lock may be written, and it now counts as part of the
    // enclosing transaction.
    EXPECT_FALSE(inner1->getAccessOptions()[AccessOptions::no_flush]);
    EXPECT_TRUE(inner1->isRecycled());
    // queued: both pages wait to be written
    EXPECT_EQ(m_cache->getCoWStats(), std::make_pair(std::uint64_t(2), std::uint64_t(2)));

    m_cache->commit();
    // Nothing may reach storage under the section's own state 3.
    for (const auto &write : m_storage->getWrites()) {
        EXPECT_EQ(write.state, 2u);
    }
    EXPECT_EQ(readBack(0, 2, 2), (Bytes{0xA0, 0xB0}));
    EXPECT_EQ(readBack(PAGE, 2, 1), Bytes{0xC1});
}

// The section has its own copy of page 6 as the wide lock's residual. After the merge the wide
// lock has to point to the enclosing copy, or its tail would go to a page that has left the cache.
TEST_F(PrefixCacheAtomicTest, AMergedWideLockWritesItsTailIntoTheEnclosingResidual)
{
    const auto outer6 = mapPage(6, 2, W);
    poke(*outer6, HALF + 1, {0x66});
    m_cache->beginAtomic(3);
    const auto wide = mapWide(4, 2 * PAGE + HALF, 3, WN);
    ASSERT_NE(wide->getResLock(), outer6);
    poke(*wide, 10, {0x44});
    // Offset 2 * PAGE + 5 lies in the tail, so this byte belongs to page 6 at offset 5.
    poke(*wide, 2 * PAGE + 5, {0x77});
    const Locks reused = endSection(3);
    EXPECT_TRUE(contains(reused, wide));
    EXPECT_EQ(reused.size(), 1u);
    EXPECT_EQ(wide->getResLock(), outer6);
    EXPECT_EQ(wide->getStateNum(), 2u);

    // written after the section: the residual's own change must survive the wide lock's
    poke(*outer6, HALF + 2, {0x99});
    m_cache->commit();
    EXPECT_EQ(readBack(4 * PAGE + 10, 2, 1), Bytes{0x44});
    EXPECT_EQ(readBack(6 * PAGE + 5, 2, 1), Bytes{0x77});
    // Offsets 2049 and 2050 lie behind the tail, which ends at 2048. They come from the residual's
    // changes before and after the section.
    EXPECT_EQ(readBack(6 * PAGE + HALF + 1, 2, 2), (Bytes{0x66, 0x99}));
}

// Ending the inner section moves its lock from state 4 to 3, which still belongs to a section.
// Only the end of the outer one makes it writable, and a rollback of the outer one has to discard
// it although the inner one was merged.
TEST_F(PrefixCacheAtomicTest, ANestedSectionsVersionsStayUnwritableUntilTheOuterSectionEnds)
{
    const Bytes inner_bytes = pattern(90, 8);
    // the rollback first: what the merge commits would be read back otherwise
    for (const bool outer_merges : {false, true}) {
        SCOPED_TRACE(outer_merges);
        // Starts each pass from an empty cache and an empty write log, so that the checks for no
        // writes see this pass alone.
        m_cache->release();
        m_storage->clearWrites();
        m_cache->beginAtomic(3);
        m_cache->beginAtomic(4);
        auto lock = mapPage(0, 4, WN);
        poke(*lock, 0, inner_bytes);
        EXPECT_EQ(endSection(4), Locks{lock});
        EXPECT_EQ(lock->getStateNum(), 3u);
        EXPECT_EQ(foundState(m_cache->getDPMap(), 0, 3), 3);
        // still the outer section's: not queued, and memory pressure cannot write it
        EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::no_flush]);
        EXPECT_EQ(m_cache->getDirtySize(), 0u);
        EXPECT_EQ(m_cache->flushDirty(1 << 30), 0u);
        EXPECT_TRUE(m_storage->getWrites().empty());

        if (outer_merges) {
            EXPECT_EQ(endSection(3), Locks{lock});
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::no_flush]);
            EXPECT_EQ(m_cache->getDirtySize(), lock->usedMem());
            lock.reset();
            m_cache->commit();
            EXPECT_EQ(readBack(0, 2, 8), inner_bytes);
            continue;
        }
        m_cache->rollback(3);
        EXPECT_FALSE(lock->isDirty());
        EXPECT_EQ(foundState(m_cache->getDPMap(), 0, 3), -1);
        lock.reset();
        // With the section's version gone, the page is read from storage again and shows the bytes
        // of state 1.
        EXPECT_EQ(bytesOf(*mapPage(0, 2, R), 0, 8), slice(pattern(0, PAGE), 0, 8));
        m_cache->commit();
        EXPECT_TRUE(m_storage->getWrites().empty());
        EXPECT_EQ(m_cache->getDirtySize(), 0u);
    }
}

// The section changes a page that has an outer version, a boundary range over pages 2 and 3, and a
// wide range over pages 5 and 6. After the rollback a lookup at state 3 finds the outer version of
// page 0 and nothing for the others.
TEST_F(PrefixCacheAtomicTest, RollbackLeavesTheOlderVersionsWithTheirBytes)
{
    const auto outer0 = mapPage(0, 2, W);
    poke(*outer0, 0, {0xA0});
    m_cache->beginAtomic(3);
    poke(*mapPage(0, 3, WN), 0, {0xB0});
    const auto boundary = mapBoundary(3 * PAGE - 4, 8, 3, WN);
    poke(*boundary, 0, pattern(91, 8));
    poke(*mapWide(5, 2 * PAGE, 3, WN), 0, {0xC0});
    // A boundary range is entered under its first page: 3 * PAGE - 4 lies in page 2.
    EXPECT_EQ(foundState(m_cache->getBoundaryMap(), 2, 3), 3);
    m_cache->rollback(3);

    EXPECT_EQ(foundState(m_cache->getBoundaryMap(), 2, 3), -1);
    EXPECT_EQ(foundState(m_cache->getWideMap(), 5, 3), -1);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 0, 3), 2);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 2, 3), -1);
    EXPECT_EQ(bytesOf(*outer0, 0, 1), Bytes{0xA0});
    m_cache->commit();
    // Only the outer change to page 0 is left to write.
    ASSERT_EQ(m_storage->getWrites().size(), 1u);
    EXPECT_EQ(m_storage->getWrites()[0].address, Address(0));
    EXPECT_EQ(readBack(0, 2, 1), Bytes{0xA0});
    // Bytes 4092 to 4099 of pages 2 and 3 taken together are the eight bytes of the boundary
    // range, still as stored at state 1.
    EXPECT_EQ(readBack(3 * PAGE - 4, 2, 8), slice(readBack(2 * PAGE, 1, 2 * PAGE), PAGE - 4, 8));
}

// Two sections in a row use the same state and the same eight bytes, four at the end of page 0 and
// four at the start of page 1. The second must not be given the first one's lock, whose section is
// over, whether or not someone still holds it.
TEST_F(PrefixCacheAtomicTest, TheNextSectionAtTheSameStateWritesItsOwnBoundaryLock)
{
    const Address address = PAGE - 4;
    for (const bool hold_first : {true, false}) {
        SCOPED_TRACE(hold_first);
        m_cache->release();
        // The first pass commits, so the second one has to work in a newer state.
        const std::uint32_t state = m_storage->getMaxStateNum() + 1;
        // both pages also written before the sections, so that the sections' pages are absorbed
        const auto outer0 = mapPage(0, state, W);
        const auto outer1 = mapPage(1, state, W);
        poke(*outer0, 0, {1});
        poke(*outer1, 100, {2});

        m_cache->beginAtomic(state + 1);
        auto first = mapBoundary(address, 8, state + 1, WN);
        poke(*first, 0, pattern(92, 8));
        if (!hold_first) {
            first.reset();
        }
        endSection(state + 1);
        if (hold_first) {
            // it outlived its section: it now writes into the enclosing versions
            EXPECT_EQ(first->getLhs(), outer0);
            EXPECT_EQ(first->getRhs(), outer1);
        }

        m_cache->beginAtomic(state + 1);
        auto second = mapBoundary(address, 8, state + 1, WN);
        EXPECT_NE(second, first);
        poke(*second, 0, pattern(93, 8));
        // held across the end of the section, as a handle keeps its mapping
        endSection(state + 1);
        second.reset();
        // The first lock is let go last. If it still wrote its bytes then, pattern 92 would
        // replace pattern 93 and the check below would fail.
        first.reset();

        m_cache->commit();
        ASSERT_TRUE(m_storage->flush());
        EXPECT_EQ(readBack(address, state, 8), pattern(93, 8));
        // The changes made before the sections lie outside the eight bytes and have to survive
        // both merges.
        EXPECT_EQ(readBack(0, state, 1), Bytes{1});
        EXPECT_EQ(readBack(PAGE + 100, state, 1), Bytes{2});
    }
}

// A marker at state 12 ends the validity of the version of state 10: lookups at 10 and 11 still
// find it, those at 12 and 13 get no lock.
TEST_F(PrefixCacheAtomicTest, AMissingMarkerHidesThePageFromItsStateOn)
{
    m_storage->write(4 * PAGE, 10, PAGE, pattern(40, PAGE).data());
    m_storage->flush();
    auto v10 = m_cache->createPage(4, 10, 0, R, nullptr);
    m_cache->markAsMissing(4, 12);
    // an uncached page gets no marker
    m_cache->markAsMissing(7, 12);
    EXPECT_FALSE(m_cache->getDPMap().exists(100, 7));
    EXPECT_FALSE(m_cache->getWideMap().exists(100, 7));
    const struct
    {
        std::uint32_t state;
        bool hit;
    } cases[] = {{10, true}, {11, true}, {12, false}, {13, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        std::uint32_t found = 0;
        EXPECT_EQ(m_cache->findPage(4, c.state, R, found), c.hit ? v10 : nullptr);
    }
    // the marker stays alive: it outlasts clearExpired, the dead version before it does not
    v10.reset();
    // The recycler may still hold the version, so it has to be emptied before the entry can count
    // as expired.
    m_recycler.clear();
    m_cache->clearExpired(20);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 4, 11), -1);
    std::uint32_t found = 0;
    EXPECT_EQ(m_cache->findPage(4, 12, R, found), nullptr);
    // The lookup gives no lock but reports the marker's state, so a caller can tell a hidden page
    // from one without an entry.
    EXPECT_EQ(found, 12u);
}

// A range is entered under its first page alone, so a marker on a later page has to be found
// through the extent of the range. Pages 3 and 7 lie just behind the two ranges and hide neither.
TEST_F(PrefixCacheAtomicTest, AMissingMarkerHidesEveryWideRangeThatCoversThePage)
{
    const struct
    {
        std::uint64_t page;
        bool hides_partial;
        bool hides_aligned;
    } cases[] = {
        // pages 0 to 2, the last one partly (the residual's page); pages 5 and 6
        {0, true, false}, {1, true, false}, {2, true, false}, {3, false, false},
        {5, false, true}, {6, false, true}, {7, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        // Without this, markers from earlier cases would hide the ranges here too.
        m_cache->release();
        const auto partial = mapWide(0, 2 * PAGE + HALF, 1, R);
        const auto aligned = mapWide(5, 2 * PAGE, 1, R);
        m_cache->markAsMissing(c.page, 2);
        EXPECT_EQ(findWide(0, 2 * PAGE + HALF, 2).second, c.hides_partial ? nullptr : partial);
        EXPECT_EQ(findWide(5, 2 * PAGE, 2).second, c.hides_aligned ? nullptr : aligned);
        // earlier states still see them
        EXPECT_EQ(findWide(0, 2 * PAGE + HALF, 1).second, partial);
        EXPECT_EQ(findWide(5, 2 * PAGE, 1).second, aligned);
    }
}

// The refresh reports only page 2 as changed, yet the cached range from page 0 uses that page as
// its residual. The range has to be built anew even though its own bytes are the same as before.
TEST_F(PrefixCacheAtomicTest, ARefreshedReaderReadsTheNewResidualOfACachedWideRange)
{
    const auto reader = m_storage->openReader();
    PrefixCache cache(*reader, nullptr, nullptr);
    const auto old_wide = mapWide(cache, 0, 2 * PAGE + HALF, 1, R);
    const auto boundary = mapBoundary(cache, 4 * PAGE - 2, 4, 1, R);

    // another process writes the residual page only, beyond the range's tail
    poke(*mapPage(2, 2, W), HALF + 8, pattern(94, 4));
    m_cache->commit();
    ASSERT_TRUE(m_storage->flush());

    ASSERT_TRUE(reader->beginRefresh());
    cache.beginRefresh();
    // The boundary map is emptied although the lock mapped above is still held.
    EXPECT_TRUE(cache.getBoundaryMap().empty());
    ASSERT_TRUE(reader->completeRefresh([&](std::uint64_t page, std::uint32_t state) {
        // Each changed page is hidden from its new state on, which makes the mapping below miss
        // the old range.
        cache.markAsMissing(page, state);
    }));
    const auto wide = mapWide(cache, 0, 2 * PAGE + HALF, 2, R);
    EXPECT_NE(wide, old_wide);
    EXPECT_EQ(bytesOf(*wide->getResLock(), HALF + 8, 4), pattern(94, 4));
    EXPECT_EQ(bytesOf(*wide, 0, wide->size()), bytesOf(*old_wide, 0, old_wide->size()));
}

// One page each for the two data pages and three for the wide range make 5 queued. With the unique
// option the three wide pages have no diff base, which leaves 2.
TEST_F(PrefixCacheAtomicTest, CoWStatsCountQueuedPagesAndThoseWithADiffBase)
{
    const struct
    {
        AccessFlags wide_options;
        std::pair<std::uint64_t, std::uint64_t> expected;
    } cases[] = {{W, {5, 5}}, {W | AccessOptions::unique, {5, 2}}};
    for (const auto &c : cases) {
        m_cache->release();
        m_cache->createPage(0, 1, 2, W, nullptr)->setDirty();
        m_cache->createPage(1, 0, 2, {AccessOptions::write, AccessOptions::create}, nullptr)->setDirty();
        m_cache->createRange(4, 3 * PAGE, 1, 2, c.wide_options, nullptr, nullptr)->setDirty();
        EXPECT_EQ(m_cache->getCoWStats(), c.expected);
        m_cache->commit();
    }
}

TEST_F(PrefixCacheAtomicTest, ResourcesCountAliveDataPagesAndWholeWidePages)
{
    const auto page = mapPage(0, 1, R);
    const auto wide = mapWide(4, 2 * PAGE + HALF, 1, R);
    m_cache->markAsMissing(0, 2);
    // Page 0, the residual page 6 and the two whole pages of the range make four. The tail is not
    // counted a second time, and the marker on page 0 adds nothing.
    EXPECT_EQ(m_cache->getSizeOfResources(), 4 * PAGE);
    std::vector<const std::type_info *> kinds;
    std::vector<Address> addresses;
    const auto boundary = mapBoundary(2 * PAGE - 2, 4, 1, R);
    m_cache->forEach([&](ResourceLock &lock) {
        kinds.push_back(&typeid(lock));
        addresses.push_back(lock.getAddress());
    });
    // Boundary locks come first, then wide locks, then data pages by page number. Pages 1 and 2
    // are there because the boundary range mapped them as its two sides.
    EXPECT_EQ(addresses, (std::vector<Address>{2 * PAGE - 2, 4 * PAGE, 0, PAGE, 2 * PAGE, 6 * PAGE}));
    EXPECT_EQ(*kinds[0], typeid(BoundaryLock));
    EXPECT_EQ(*kinds[1], typeid(WideLock));
    EXPECT_EQ(*kinds[2], typeid(DP_Lock));
}

TEST_F(PrefixCacheAtomicTest, EraseAndReplaceWorkOnExactEntries)
{
    const auto v3 = m_cache->createPage(4, 1, 3, R, nullptr);
    const auto v5 = m_cache->createPage(4, 1, 5, R, nullptr);
    // No entry has exactly state 4, so nothing may be erased. Had the entry of state 3 been taken
    // as the nearest older one, the lookup after the next erase would not find it.
    m_cache->eraseRange(4 * PAGE + 10, 20, 4);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 4, 5), 5);
    m_cache->eraseRange(4 * PAGE + 10, 20, 5);
    EXPECT_EQ(foundState(m_cache->getDPMap(), 4, 5), 3);

    // a section's lock entered where nothing alive was: made flushable, and queued as it is dirty
    m_cache->beginAtomic(5);
    const auto section = mapPage(4, 5, WN);
    // Takes the lock out of the cache while the test still holds it, so the change below makes it
    // dirty without queuing it.
    m_cache->rollback(5);
    poke(*section, 0, {7});
    EXPECT_EQ(m_cache->getDirtySize(), 0u);
    EXPECT_EQ(m_cache->replaceRange(4 * PAGE, PAGE, 5, section), nullptr);
    EXPECT_FALSE(section->getAccessOptions()[AccessOptions::no_flush]);
    EXPECT_EQ(m_cache->getDirtySize(), section->usedMem());
    EXPECT_EQ(foundState(m_cache->getDPMap(), 4, 5), 5);
    // an alive version takes over
    const auto incoming =
        std::make_shared<DP_Lock>(StorageContext{}, 4 * PAGE, PAGE, AccessOptions::no_cow, 0, 3, nullptr);
    poke(*incoming, 9, {8});
    // The alive version is returned and takes over the changed byte, while the incoming lock is
    // not entered.
    EXPECT_EQ(m_cache->replaceRange(4 * PAGE, PAGE, 3, incoming), v3);
    EXPECT_EQ(bytesOf(*v3, 9, 1), Bytes{8});

    const auto boundary = mapBoundary(2 * PAGE - 2, 4, 1, R);
    EXPECT_TRUE(m_cache->replaceBoundaryRange(
        2 * PAGE - 2, 4, 1,
        std::make_shared<BoundaryLock>(StorageContext{}, 2 * PAGE - 2, boundary->getLhs(), 2, boundary->getRhs(), 2,
                                       R)));
    m_cache->eraseBoundaryRange(2 * PAGE - 2, 4, 1);
    EXPECT_TRUE(m_cache->getBoundaryMap().empty());
    // After the erase there is no version to take over, so the given lock is entered and nothing
    // is returned.
    EXPECT_FALSE(m_cache->replaceBoundaryRange(2 * PAGE - 2, 4, 1, boundary));
    EXPECT_EQ(foundState(m_cache->getBoundaryMap(), 1, 1), 1);
}

// The second cache shares the recycler and the dirty counter but has its own storage. Release must
// drop the locks of the first cache only, including those of an open section, even while the test
// holds them.
TEST_F(PrefixCacheAtomicTest, ReleaseForgetsEveryChangeAndThisStoragesRecycledLocks)
{
    FakeStorage other_storage(PAGE);
    PrefixCache other(other_storage, &m_recycler, &m_dirty_bytes);
    const auto other_page = other.createPage(0, 0, 1, {AccessOptions::write, AccessOptions::create}, nullptr);

    const auto page = mapPage(0, 2, W);
    poke(*page, 0, {1});
    const auto wide = mapWide(4, 2 * PAGE, 2, W);
    poke(*wide, 0, {2});
    m_cache->beginAtomic(3);
    const auto section = mapPage(1, 3, WN);
    poke(*section, 0, {3});
    const auto boundary = mapBoundary(8 * PAGE - 2, 4, 3, WN);
    poke(*boundary, 0, {4, 4, 4, 4});

    m_cache->release();
    EXPECT_TRUE(m_cache->empty());
    for (const auto &lock : std::vector<std::shared_ptr<ResourceLock>>{page, wide, section, boundary}) {
        EXPECT_FALSE(lock->isDirty());
        EXPECT_FALSE(lock->isRecycled());
    }
    std::vector<ResourceLock *> recycled;
    m_recycler.forEach([&](const std::shared_ptr<ResourceLock> &lock) { recycled.push_back(lock.get()); });
    // The other storage's page is the only lock left in the shared recycler.
    EXPECT_EQ(recycled, std::vector<ResourceLock *>{other_page.get()});
    m_cache->commit();
    EXPECT_TRUE(m_storage->getWrites().empty());
    EXPECT_EQ(m_cache->getDirtySize(), 0u);
}

// A wide range read over the section's copy of its last page is a version of the section, which
// leaves with it; an expired version is not rebuilt over that copy.
TEST_F(PrefixCacheAtomicTest, AWideRangeReadOverTheSectionsLastPageBelongsToTheSection)
{
    const std::uint64_t size = 2 * PAGE + HALF;
    {
        const auto outer6 = mapPage(6, 2, R);
        // The range is created over the page as it was at state 1. Leaving the block and clearing
        // the recycler drops its lock but keeps its entry, which the assertion below confirms.
        m_cache->createRange(4, size, 1, 0, R, outer6, nullptr);
    }
    m_recycler.clear();
    ASSERT_EQ(foundState(m_cache->getWideMap(), 4, 2), 1);
    m_cache->beginAtomic(3);
    const auto inner6 = mapPage(6, 3, WN);
    std::uint32_t found = 0;
    // Rebuilding the expired entry over the section's residual would put section bytes into a
    // version of state 1, so the lookup has to miss.
    EXPECT_FALSE(m_cache->findRange(4, 4 * PAGE, size, 3, R, found, inner6).first);

    const auto wide = m_cache->createRange(4, size, 1, 0, R, inner6, nullptr);
    // The range was requested from state 1, but its residual belongs to state 3, and the newer of
    // the two decides where it is entered.
    EXPECT_EQ(wide->getStateNum(), 3u);
    EXPECT_TRUE(wide->getAccessOptions()[AccessOptions::no_flush]);
    EXPECT_FALSE(wide->isRecycled());
    EXPECT_EQ(foundState(m_cache->getWideMap(), 4, 3), 3);
    m_cache->rollback(3);
    // Only the section's entry is removed, so the older expired one is found again.
    EXPECT_EQ(foundState(m_cache->getWideMap(), 4, 3), 1);
}
