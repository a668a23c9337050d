/*
 * Checks how the cache finds, moves, copies, writes out and drops versions of pages, boundary
 * ranges and wide ranges. A typical test maps a range, pokes bytes into its lock, commits, and
 * compares the storage's write log or the bytes read back at a state. Page locks are the base: a
 * boundary lock lies over two of them, and a wide lock whose size is not a multiple of the page
 * uses one for its tail. Who still holds a lock decides much of the outcome, so many tests drop a
 * returned pointer on purpose, or keep it, before the next lookup. Tests that loop over cases
 * share one cache and one write log, and therefore release or clear them between cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <core/memory/MemLock.hpp>
#include <core/memory/PrefixCache.hpp>
#include <core/utils/ProcessTimer.hpp>

#include "PrefixCacheFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    // Pages from 10 up have no stored version at the start; a test that needs them stores them
    // itself.
    class PrefixCacheTest : public PrefixCacheFixture
    {
    protected:
        // pages 0 to 9 as of state 1; the prefix works in state 2
        void SetUp() override { storePages(0, 10, 1); }
    };

    // HALF is defined outside the fixture and needs PAGE by its short name. Inside the test bodies
    // the inherited member, with the same value, is found first.
    constexpr std::uint64_t PAGE = PrefixCacheFixture::PAGE;
    constexpr std::uint64_t HALF = PAGE / 2;

}

TEST_F(PrefixCacheTest, FindPageGivesTheNewestVersionNotNewerThanTheState)
{
    m_storage->write(5 * PAGE, 7, PAGE, pattern(57, PAGE).data());
    // Reads the stored version of 1 into a lock that stands at 3, so the cache has a version at a
    // state the storage does not have.
    const auto v3 = m_cache->createPage(5, 1, 3, AccessOptions::read, nullptr);
    const auto v7 = m_cache->createPage(5, 7, 0, AccessOptions::read, nullptr);
    EXPECT_EQ(v7->getStateNum(), 7u);
    EXPECT_EQ(bytesOf(*v7, 0, PAGE), pattern(57, PAGE));
    const struct
    {
        std::uint32_t state;
        std::shared_ptr<DP_Lock> expected;
        // At 5 the version of 7 is too new, so 3 is given. At 2 both cached versions are too new,
        // and the result is null although the storage has this page at 1: findPage does not turn
        // to the storage on a miss.
        std::uint32_t found;
    } cases[] = {{5, v3, 3}, {7, v7, 7}, {9, v7, 7}, {2, nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        std::uint32_t found = 0;
        EXPECT_EQ(m_cache->findPage(5, c.state, R, found), c.expected);
        EXPECT_EQ(found, c.found);
    }
}

TEST_F(PrefixCacheTest, AWriteMovesACleanUnsharedVersionInPlaceAndCopiesOtherwise)
{
    // Apart from nobody, each value is one reason why the version of 7 must stay as it is: another
    // holder, a freeze, unwritten changes, or a write that belongs to an atomic section.
    enum Hold
    {
        nobody,
        user,
        snapshot,
        dirty,
        section
    };
    const struct
    {
        Hold hold;
        bool moved;
    } cases[] = {{nobody, true}, {user, false}, {snapshot, false}, {dirty, false}, {section, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hold);
        // Drops the versions of the case before, so that the lookup at 8 can meet only the version
        // of 7 created below.
        m_cache->release();
        // the version of 7, held only by the recycler
        m_storage->write(3 * PAGE, 7, PAGE, pattern(37, PAGE).data());
        m_storage->clearWrites();
        MemLock held;
        AccessFlags options = W;
        {
            // The inner scope ends this reference before the lookup. Only the recycler then holds
            // the lock, except in the user case, where held lives on outside the scope.
            auto lock = m_cache->createPage(3, 7, 0, R, nullptr);
            EXPECT_TRUE(lock->isRecycled());
            if (c.hold == user) {
                held = MemLock(lock->getBuffer(), lock);
            } else if (c.hold == snapshot) {
                lock->freeze();
            } else if (c.hold == dirty) {
                lock->setDirty();
            } else if (c.hold == section) {
                options = WN;
                // The section is opened for state 8, the state of the write, and the lookup then
                // carries no_flush through WN.
                m_cache->beginAtomic(8);
            }
        }
        std::uint32_t found = 0;
        const auto lock = m_cache->findPage(3, 8, options, found);
        ASSERT_TRUE(lock);
        // A move changes the state of the cached lock itself from 7 to 8. Without one, the lookup
        // gives the version of 7 and leaves the copying to the caller, as mapPage does with
        // insertCopy.
        EXPECT_EQ(found, c.moved ? 8u : 7u);
        EXPECT_EQ(lock->getStateNum(), c.moved ? 8u : 7u);
        EXPECT_EQ(foundState(m_cache->getDPMap(), 3, 7), c.moved ? -1 : 7);
        // A lookup at 8 also accepts an older entry, so 7 is the expected answer when nothing
        // moved.
        EXPECT_EQ(foundState(m_cache->getDPMap(), 3, 8), c.moved ? 8 : 7);
        if (c.moved) {
            // dirty and queued; the bytes it had are its diff base
            EXPECT_TRUE(lock->isDirty());
            // Only the first case moves its version, so these counts are still those of a fresh
            // cache.
            EXPECT_EQ(m_cache->getCoWStats(), std::make_pair(std::uint64_t(1), std::uint64_t(1)));
            poke(*lock, 5, {0xEE});
            m_cache->commit();
            ASSERT_EQ(m_storage->getWrites().size(), 1u);
            EXPECT_EQ(m_storage->getWrites()[0].kind, WriteKind::diff);
            EXPECT_EQ(m_storage->getWrites()[0].state, 8u);
            EXPECT_EQ(readBack(3 * PAGE + 5, 8, 1), Bytes{0xEE});
            // The move concerns the cached lock only: the stored version of 7 still reads as
            // before, and the change is a diff at 8.
            EXPECT_EQ(readBack(3 * PAGE, 7, PAGE), pattern(37, PAGE));
            m_storage->clearWrites();
        }
        if (c.hold == section) {
            m_cache->rollback(8);
        }
        // The lookup gave back the same lock that was marked dirty above. Its mark is dropped
        // here, so that the next case's release does not meet a dirty lock.
        if (c.hold == dirty) {
            lock->discard();
        }
    }
}

// An entry outlives its lock: once the last holder is gone, the map still knows the page and
// state, and a lookup reads the bytes again at the entry's state.
TEST_F(PrefixCacheTest, AnExpiredEntryIsReadAgainWithUnique)
{
    const struct
    {
        std::uint32_t state;
        AccessFlags options;
        // The lookup at 5 finds the entry of 3, which is not its own state, so its no_cache is
        // left out and only read and unique remain.
        AccessFlags expected;
    } cases[] = {
        // at its own state the lookup's options are kept
        {3, AccessOptions::no_cache, {AccessOptions::read, AccessOptions::unique, AccessOptions::no_cache}},
        {5, AccessOptions::no_cache, {AccessOptions::read, AccessOptions::unique}},
    };
    for (const auto &c : cases) {
        m_cache->createPage(4, 1, 3, AccessOptions::read, nullptr);
        // The pointer from createPage was not kept, so the recycler is the last holder and
        // clearing it expires the entry.
        m_recycler.clear();
        std::uint32_t found = 0;
        const auto lock = m_cache->findPage(4, c.state, c.options, found);
        ASSERT_TRUE(lock);
        EXPECT_EQ(found, 3u);
        EXPECT_EQ(lock->getStateNum(), 3u);
        EXPECT_EQ(lock->getAccessOptions(), c.expected);
        EXPECT_EQ(bytesOf(*lock, 0, PAGE), pattern(4, PAGE));
        // The lock read again is back in its entry, so a second lookup shares it instead of
        // reading once more.
        EXPECT_EQ(m_cache->findPage(4, c.state, c.options, found), lock);
        m_cache->release();
    }
}

// A cached wide lock serves its own size only: a range of another length from its address, over
// more, fewer or the same pages, is a miss for reads and writes, at the lock's state and later.
// A dirty one is written out first, its tail through its residual, so that the new range reads
// its bytes from the storage.
TEST_F(PrefixCacheTest, FindRangeFindsAWideLockOnlyForItsOwnSize)
{
    // Covers pages 0 to 2, read from state 1 and standing at 5. It is held through all the cases,
    // so a miss cannot come from an expired lock.
    const auto cached = m_cache->createRange(0, 3 * PAGE, 1, 5, R, nullptr, nullptr);
    const struct
    {
        // 2 * PAGE + HALF is 10240 bytes and touches the same three pages as the cached 12288, yet
        // it misses. The exact size hits, also for a read at the later state 6.
        std::uint64_t size;
        std::uint32_t state;
        AccessFlags options;
        bool hit;
    } cases[] = {
        {4 * PAGE, 5, R, false},
        {4 * PAGE, 6, AccessOptions::write, false},
        {4 * PAGE, 6, W, false},
        {2 * PAGE, 5, AccessOptions::write, false},
        {2 * PAGE + HALF, 5, R, false},
        {3 * PAGE, 6, R, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes at " << c.state);
        std::uint32_t found = 0;
        const auto [flag, lock] = m_cache->findRange(0, 0, c.size, c.state, c.options, found, nullptr);
        EXPECT_EQ(flag, c.hit);
        EXPECT_EQ(lock, c.hit ? cached : nullptr);
    }

    const auto wide = mapWide(4, 2 * PAGE + HALF, 2, W);
    poke(*wide, 1, {0x11});
    // Offset 2 * PAGE + 1 lies past the two whole pages 4 and 5, so this is byte 1 of page 6, the
    // residual.
    poke(*wide, 2 * PAGE + 1, {0x22});
    std::uint32_t found = 0;
    // The start and the state are the same and only the size differs. The lookup misses, but it
    // must first write out both pokes, or a range read from the storage next would lack them.
    const auto [flag, lock] = m_cache->findRange(4, 4 * PAGE, 3 * PAGE, 2, W, found, nullptr);
    EXPECT_FALSE(flag);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(wide->isDirty());
    EXPECT_FALSE(wide->getResLock()->isDirty());
    EXPECT_EQ(readBack(4 * PAGE + 1, 2, 1), Bytes{0x11});
    EXPECT_EQ(readBack(6 * PAGE + 1, 2, 1), Bytes{0x22});
}

TEST_F(PrefixCacheTest, AnExpiredWideEntryAsksForTheResidualWhenItHasOne)
{
    // 10240 bytes leave half a page as the residual; 8192 bytes leave none, so there the first
    // lookup can already give the lock.
    for (const std::uint64_t size : {2 * PAGE + HALF, 2 * PAGE}) {
        SCOPED_TRACE(size);
        const bool residual = size % PAGE != 0;
        m_cache->release();
        mapWide(0, size, 1, R);
        m_recycler.clear();
        std::uint32_t found = 0;
        // Asked at 2, the lookup meets the expired entry of 1. A set flag with a null lock is its
        // request for the residual.
        auto [flag, lock] = m_cache->findRange(0, 0, size, 2, R, found, nullptr);
        EXPECT_TRUE(flag);
        if (residual) {
            EXPECT_EQ(lock, nullptr);
            const auto res_lock = mapPage(2, 2, R);
            std::tie(flag, lock) = m_cache->findRange(0, 0, size, 2, R, found, res_lock);
            ASSERT_TRUE(lock);
            EXPECT_EQ(lock->getResLock(), res_lock);
        }
        ASSERT_TRUE(lock);
        EXPECT_EQ(found, 1u);
        EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::unique]);
        EXPECT_EQ(bytesOf(*lock, 0, PAGE), pattern(0, PAGE));
        // For the size without a residual both sides are empty here, so this compares bytes only
        // in the first case.
        EXPECT_EQ(bytesOf(*lock, 2 * PAGE, size - 2 * PAGE), slice(pattern(2, PAGE), 0, size - 2 * PAGE));
    }
}

TEST_F(PrefixCacheTest, AWideWriteMovesACleanRangeInPlaceOnceItHasItsResidual)
{
    // The result is dropped at once, so the recycler is the only holder and the range may be moved
    // in place.
    mapWide(0, 2 * PAGE + HALF, 1, R);
    std::uint32_t found = 0;
    auto [flag, lock] = m_cache->findRange(0, 0, 2 * PAGE + HALF, 2, W, found, nullptr);
    EXPECT_TRUE(flag);
    EXPECT_EQ(lock, nullptr);
    // The residual page has to reach state 2 as well, so it is mapped for writing before the
    // second lookup joins it to the range.
    const auto res_lock = mapPage(2, 2, W);
    std::tie(flag, lock) = m_cache->findRange(0, 0, 2 * PAGE + HALF, 2, W, found, res_lock);
    ASSERT_TRUE(lock);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(lock->getStateNum(), 2u);
    EXPECT_EQ(lock->getResLock(), res_lock);
    // A moved range counts as dirty before any poke, as a moved page does.
    EXPECT_TRUE(lock->isDirty());
    EXPECT_EQ(foundState(m_cache->getWideMap(), 0, 1), -1);

    poke(*lock, PAGE + 1, {0x11});
    poke(*lock, 2 * PAGE + 3, {0x22});
    m_cache->commit();
    m_storage->flush();
    EXPECT_EQ(readBack(PAGE + 1, 2, 1), Bytes{0x11});
    EXPECT_EQ(readBack(2 * PAGE + 3, 2, 1), Bytes{0x22});
    // The range ends in the middle of page 2, and the other half of that page must come through
    // the write unchanged.
    EXPECT_EQ(readBack(2 * PAGE + HALF, 2, HALF), readBack(2 * PAGE + HALF, 1, HALF));
}

TEST_F(PrefixCacheTest, AWideWriteCopiesARangeThatIsStillHeld)
{
    // Holding old rules out the move. It also holds its residual page's lock, so page 2 gets a
    // copy too.
    const auto old = mapWide(0, 2 * PAGE + HALF, 1, R);
    const auto wide = mapWide(0, 2 * PAGE + HALF, 2, W);
    ASSERT_NE(wide, old);
    EXPECT_EQ(wide->getStateNum(), 2u);
    EXPECT_EQ(old->getStateNum(), 1u);
    // The old buffer is the base against which the commit finds the changed bytes.
    EXPECT_EQ(wide->getCowPtr(), old->getBuffer());
    EXPECT_EQ(wide->getResLock()->getStateNum(), 2u);
    EXPECT_NE(wide->getResLock(), old->getResLock());
    EXPECT_EQ(foundState(m_cache->getWideMap(), 0, 1), 1);
    EXPECT_EQ(foundState(m_cache->getWideMap(), 0, 2), 2);

    poke(*wide, PAGE + 1, {0x11});
    m_cache->commit();
    // The whole range is dirty, but only page 1 differs from its base, so pages 0 and 2 cause no
    // write.
    ASSERT_EQ(m_storage->getWrites().size(), 1u);
    EXPECT_EQ(m_storage->getWrites()[0].kind, WriteKind::diff);
    EXPECT_EQ(m_storage->getWrites()[0].address, Address(PAGE));
    EXPECT_EQ(readBack(PAGE + 1, 2, 1), Bytes{0x11});
    EXPECT_EQ(bytesOf(*old, PAGE, PAGE), pattern(1, PAGE));
}

// Outside a section a new version refers to the source it is given. Inside one it does not, and
// the page is kept out of the recycler as well.
TEST_F(PrefixCacheTest, ASectionsNewVersionStartsWithoutACopyOnWriteSource)
{
    const auto source = mapPage(0, 1, R);
    const auto wide_source = mapWide(4, 2 * PAGE, 1, R);
    for (const bool section : {false, true}) {
        SCOPED_TRACE(section);
        AccessFlags options = AccessOptions::write;
        if (section) {
            m_cache->beginAtomic(3);
            options |= AccessOptions::no_flush;
        }
        // Each pass has its own state, so the second does not meet the versions that the first
        // left in the cache.
        const std::uint32_t state = section ? 3 : 2;
        const auto page = m_cache->createPage(0, 0, state, options, source);
        const auto wide = m_cache->createRange(4, 2 * PAGE, 0, state, options, nullptr, wide_source);
        EXPECT_EQ(page->hasCoWData(), !section);
        EXPECT_EQ(wide->hasCoWData(), !section);
        EXPECT_EQ(page->isRecycled(), !section);
        if (section) {
            // Ends the section and gives up its versions before the test's locks and the cache are
            // torn down.
            m_cache->rollback(3);
        }
    }
}

TEST_F(PrefixCacheTest, FindBoundaryRangeBuildsOverTheTwoPagesItFinds)
{
    // 16 bytes from here are the last 8 of page 2 and the first 8 of page 3.
    const Address address = 3 * PAGE - 8;
    std::shared_ptr<DP_Lock> lhs;
    std::shared_ptr<DP_Lock> rhs;
    std::uint32_t found = 0;
    // nothing cached yet
    EXPECT_EQ(m_cache->findBoundaryRange(2, address, 16, 2, R, found, lhs, rhs), nullptr);
    // held, so that a write cannot move them forward in place
    const auto page2 = mapPage(2, 2, R);
    const auto page3 = mapPage(3, 2, R);
    // a write over the older pages asks for them mapped for writing first
    EXPECT_EQ(m_cache->findBoundaryRange(2, address, 16, 3, {AccessOptions::read, AccessOptions::write,
                                                              AccessOptions::unique}, found, lhs, rhs),
              nullptr);
    // Start again with no pages given, so that those under the new lock can only come from the
    // cache.
    lhs.reset();
    rhs.reset();
    const auto lock = m_cache->findBoundaryRange(2, address, 16, 2, R, found, lhs, rhs);
    ASSERT_TRUE(lock);
    // The pages were mapped at 2 for reading, which leaves them at 1, the state of their stored
    // version. The boundary lock takes that state.
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(lock->getLhsSize(), 8u);
    EXPECT_EQ(lock->getRhsSize(), 8u);
    // built over the cached pages, which it takes over
    EXPECT_EQ(lock->getLhs(), page2);
    EXPECT_EQ(lock->getRhs(), page3);
    EXPECT_FALSE(lhs);
    EXPECT_FALSE(rhs);
    EXPECT_EQ(bytesOf(*lock, 0, 8), slice(pattern(2, PAGE), PAGE - 8, 8));
    // an alive boundary lock is given at once, whatever its state
    EXPECT_EQ(m_cache->findBoundaryRange(2, address, 16, 9, W, found, lhs, rhs), lock);

    // a write at the pages' state, through the prefix's steps
    const auto written = mapBoundary(address, 16, 2, W);
    // The lock found here stands at 1 and the write is at 2, so mapBoundary maps both pages for
    // writing and inserts a copy over them.
    EXPECT_NE(written, lock);
    EXPECT_EQ(written->getLhs()->getStateNum(), 2u);
    // Bytes 4 to 11 of the range cross the page edge at 8, so the commit has to split them, four
    // to each page.
    poke(*written, 4, pattern(99, 8));
    m_cache->commit();
    m_storage->flush();
    EXPECT_EQ(readBack(address + 4, 2, 8), pattern(99, 8));
    EXPECT_EQ(readBack(address, 2, 4), readBack(address, 1, 4));
}

TEST_F(PrefixCacheTest, AnExpiredBoundaryEntryIsRebuiltOverTheGivenPages)
{
    const Address address = 3 * PAGE - 8;
    // Nobody keeps the result, and letting it go is enough to expire the entry; the recycler is
    // not cleared here.
    mapBoundary(address, 16, 1, R);
    std::shared_ptr<DP_Lock> lhs;
    std::shared_ptr<DP_Lock> rhs;
    std::uint32_t found = 0;
    // An expired entry is not rebuilt without pages: null tells the caller to map both and ask
    // again, as the loop in mapBoundary does.
    EXPECT_EQ(m_cache->findBoundaryRange(2, address, 16, 1, R, found, lhs, rhs), nullptr);
    const auto page2 = mapPage(2, 1, R);
    lhs = page2;
    rhs = mapPage(3, 1, R);
    const auto lock = m_cache->findBoundaryRange(2, address, 16, 1, R, found, lhs, rhs);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->getLhs(), page2);
    EXPECT_EQ(bytesOf(*lock, 8, 8), slice(pattern(3, PAGE), 0, 8));
    // The rebuilt lock goes into the entry that was there, so the map does not grow.
    EXPECT_EQ(m_cache->getBoundaryMap().size(), 1u);
}

// Past 512 boundary entries a commit drops those whose locks nobody holds; a held lock keeps
// its entry, so mapping its range again finds it instead of building a second copy.
TEST_F(PrefixCacheTest, CommitDropsTheUnheldBoundaryEntriesAboveItsLimit)
{
    const struct
    {
        std::uint64_t count;
        // every held-th lock stays held, 0 for none
        std::uint64_t held;
        // The entries left after the commit. 512 is still within the limit, so they stay even when
        // unheld; 513 with none held leaves 0; for 600 with every third held, locks 0, 3 up to 597
        // remain, which is 200.
        std::size_t left;
    } cases[] = {{512, 0, 512}, {512, 1, 512}, {513, 0, 0}, {600, 3, 200}, {600, 1, 600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " held " << c.held);
        // count ranges touch pages 0 to count. Pages 0 to 9 are there from SetUp, so for 512 this
        // adds the 503 pages from 10 to 512.
        storePages(10, c.count + 1 - 10, 1);
        std::vector<std::shared_ptr<BoundaryLock>> locks;
        // One above the highest stored state, so each case writes new versions instead of meeting
        // those of the case before.
        const std::uint32_t state = m_storage->getMaxStateNum() + 1;
        for (std::uint64_t i = 0; i < c.count; ++i) {
            // Range i is the last two bytes of page i and the first two of page i + 1. Each inner
            // page thus gets changes from two locks, at its two ends, which do not overlap.
            locks.push_back(mapBoundary((i + 1) * PAGE - 2, 4, state, W));
            poke(*locks.back(), 0, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1),
                                    static_cast<std::uint8_t>(i + 2), static_cast<std::uint8_t>(i + 3)});
        }
        std::vector<Bytes> written;
        for (std::uint64_t i = 0; i < c.count; ++i) {
            // The bytes are copied before the lock may go, since they are the only record to
            // compare with later.
            written.push_back(bytesOf(*locks[i], 0, 4));
            // The test for 0 comes first because it guards the remainder against a division by
            // zero.
            if (c.held == 0 || i % c.held != 0) {
                locks[i].reset();
            }
        }
        m_cache->commit();
        m_storage->flush();
        EXPECT_EQ(m_cache->getBoundaryMap().size(), c.left);
        for (std::uint64_t i = 0; i < c.count; ++i) {
            // This holds for the released locks too: dropping a dirty boundary lock, or its entry,
            // must not lose its bytes.
            ASSERT_EQ(readBack((i + 1) * PAGE - 2, state, 4), written[i]) << i;
            if (locks[i]) {
                ASSERT_EQ(mapBoundary((i + 1) * PAGE - 2, 4, state, R).get(), locks[i].get()) << i;
            }
        }
        // The held locks go first and then the cache is released, so that the next case counts its
        // entries from an empty map.
        locks.clear();
        m_cache->release();
    }
}

TEST_F(PrefixCacheTest, CommitWritesWideLocksBeforeDataPagesByDiffsFirst)
{
    for (const bool decline : {false, true}) {
        SCOPED_TRACE(decline);
        const std::uint32_t state = m_storage->getMaxStateNum() + 1;
        // When the storage declines diffs, the commit has to fall back to writing the full page,
        // in the same order.
        m_storage->setDeclineDiffs(decline);
        const auto page = mapPage(9, state, W);
        poke(*page, 100, {1, 2, 3});
        // Mapped and poked after page 9, yet expected first in the log, so the order comes from
        // the commit and not from the mapping. Offset PAGE + 7 is byte 7 of page 5; page 4 is
        // unchanged and causes no write.
        const auto wide = mapWide(4, 2 * PAGE, state, W);
        poke(*wide, PAGE + 7, {4, 5});
        // The dirty size counts each lock's whole memory, not the few bytes poked.
        EXPECT_EQ(m_cache->getDirtySize(), page->usedMem() + wide->usedMem());
        m_cache->commit();
        m_storage->flush();
        EXPECT_EQ(m_cache->getDirtySize(), 0u);
        const auto &writes = m_storage->getWrites();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].address, Address(5 * PAGE));
        EXPECT_EQ(writes[0].kind, decline ? WriteKind::full : WriteKind::diff);
        EXPECT_EQ(writes[1].address, Address(9 * PAGE));
        EXPECT_EQ(writes[1].kind, decline ? WriteKind::full : WriteKind::diff);
        EXPECT_EQ(readBack(9 * PAGE + 100, state, 3), (Bytes{1, 2, 3}));
        EXPECT_EQ(readBack(5 * PAGE + 7, state, 2), (Bytes{4, 5}));
        m_storage->setDeclineDiffs(false);
        m_storage->clearWrites();
    }
}

TEST_F(PrefixCacheTest, CommitOpensItsTimer)
{
    ProcessTimer timer("test");
    // The temporary pointer lives to the end of this statement, long enough for the poke; after
    // that the cache side has to keep the dirty page for the commit.
    poke(*mapPage(0, 2, W), 0, {9});
    m_cache->commit(&timer);
    EXPECT_TRUE(timer.getTask().m_sub_tasks.contains("PrefixCache::commit"));
}

TEST_F(PrefixCacheTest, FlushBoundaryHandsBoundaryAndWideChangesToTheirPages)
{
    const auto boundary = mapBoundary(PAGE - 4, 8, 2, W);
    // The range has 4 bytes on each side of the page edge. Offsets 2 and 3 are the last two bytes
    // of page 0, and offset 4 is byte 0 of page 1.
    poke(*boundary, 2, {0xB1, 0xB2, 0xB3});
    const auto wide = mapWide(4, 2 * PAGE + HALF, 2, W);
    poke(*wide, 2 * PAGE + 10, {0xC1});
    m_cache->flushBoundary();
    EXPECT_FALSE(boundary->isDirty());
    EXPECT_EQ(bytesOf(*boundary->getLhs(), PAGE - 2, 2), (Bytes{0xB1, 0xB2}));
    EXPECT_EQ(bytesOf(*boundary->getRhs(), 0, 1), Bytes{0xB3});
    // Only the tail is handed on, to the residual lock, which becomes dirty itself. The whole
    // pages 4 and 5 belong to the wide lock, so it stays dirty until it is written.
    EXPECT_TRUE(wide->isDirty());
    EXPECT_EQ(bytesOf(*wide->getResLock(), 10, 1), Bytes{0xC1});
    EXPECT_TRUE(wide->getResLock()->isDirty());
}

TEST_F(PrefixCacheTest, FlushDirtyWritesUnsharedLocksWideOnesFirstUpToTheLimit)
{
    // Not const, because the test lets go of it halfway to make it writable for flushDirty.
    auto wide = mapWide(0, 2 * PAGE, 2, W);
    poke(*wide, 0, {1});
    const std::uint64_t wide_mem = wide->usedMem();
    std::uint64_t page_mem = 0;
    for (const std::uint64_t page : {5, 6}) {
        // Each page lock is let go at the end of its pass, so no user holds pages 5 and 6 when the
        // flushing starts.
        const auto lock = mapPage(page, 2, W);
        poke(*lock, 0, {2});
        page_mem = lock->usedMem();
    }
    // Gives the addresses written since the last call and clears the log, so each check sees one
    // flush alone.
    const auto writtenAt = [&] {
        std::vector<Address> addresses;
        for (const auto &write : m_storage->getWrites()) {
            addresses.push_back(write.address);
        }
        m_storage->clearWrites();
        return addresses;
    };
    // a lock that a user still holds is left alone
    EXPECT_EQ(m_cache->flushDirty(1), page_mem);
    EXPECT_EQ(writtenAt(), std::vector<Address>{5 * PAGE});
    // With its last user gone the wide lock may be written, and it goes ahead of page 6, which was
    // waiting already.
    wide.reset();
    EXPECT_EQ(m_cache->flushDirty(1), wide_mem);
    EXPECT_EQ(writtenAt(), std::vector<Address>{0});
    EXPECT_EQ(m_cache->getDirtySize(), page_mem);
    // The limit is far above what is left, so the flush ends because nothing dirty remains.
    EXPECT_EQ(m_cache->flushDirty(1 << 30), page_mem);
    EXPECT_EQ(writtenAt(), std::vector<Address>{6 * PAGE});
    EXPECT_EQ(m_cache->getDirtySize(), 0u);
}

TEST_F(PrefixCacheTest, CommittedVersionsAreReadBackByAFreshCache)
{
    const auto page = mapPage(0, 2, W);
    poke(*page, 10, pattern(70, 20));
    const auto boundary = mapBoundary(3 * PAGE - 5, 10, 2, W);
    poke(*boundary, 0, pattern(71, 10));
    const auto wide = mapWide(5, 2 * PAGE + HALF, 2, W);
    // Six bytes from PAGE - 3 put three on each side of the edge between pages 5 and 6. The next
    // poke ends exactly at the end of the range, in its residual page 7.
    poke(*wide, PAGE - 3, pattern(72, 6));
    poke(*wide, 2 * PAGE + HALF - 4, pattern(73, 4));
    m_cache->commit();
    ASSERT_TRUE(m_storage->flush());

    const auto storage = m_storage->reopen(AccessType::READ_ONLY);
    // This cache shares nothing with m_cache, so its bytes can only come from the reopened
    // storage. It has no recycler and no counter, so a lock lives only as long as its pointer; the
    // temporaries below last until bytesOf has copied from them.
    PrefixCache cache(*storage, nullptr, nullptr);
    EXPECT_EQ(bytesOf(*mapPage(cache, 0, 2, R), 10, 20), pattern(70, 20));
    EXPECT_EQ(bytesOf(*mapBoundary(cache, 3 * PAGE - 5, 10, 2, R), 0, 10), pattern(71, 10));
    const auto read = mapWide(cache, 5, 2 * PAGE + HALF, 2, R);
    EXPECT_EQ(bytesOf(*read, 0, read->size()), bytesOf(*wide, 0, wide->size()));
    // the other half of the residual page is untouched
    EXPECT_EQ(bytesOf(*read->getResLock(), HALF, HALF), slice(pattern(7, PAGE), HALF, HALF));
}

TEST_F(PrefixCacheTest, StatisticsWalkWhileTheApiThreadMapsAndCommits)
{
    // 64 * 4256 is 272,384, far less than the fixture's 64 << 20, so versions are dropped while
    // the walker runs over the maps.
    CacheRecycler recycler(64 * (PAGE + 160), m_dirty_bytes);
    PrefixCache cache(*m_storage, &recycler, &m_dirty_bytes);
    std::atomic<bool> done = false;
    // The walker reads the local cache and flag by reference, so it must be joined before they go
    // out of scope.
    std::thread walker([&] {
        std::uint64_t seen = 0;
        // a last walk after the mapping thread is done, when the recycler keeps versions alive
        do {
            seen += cache.getSizeOfResources() + cache.getDirtySize() + cache.getCoWStats().first;
            cache.forEach([&](ResourceLock &lock) { seen += lock.size(); });
            seen += cache.getDPMap().size() + (cache.empty() ? 0 : 1);
        } while (!done.load());
        EXPECT_GT(seen, 0u);
    });
    for (std::uint32_t state = 2; state < 40; ++state) {
        // pages 4 and 5 belong to the wide range, 6 is its residual
        for (const std::uint64_t page : {0, 1, 2, 3, 6, 7, 8, 9}) {
            // About a third of the pages are written in each round and the others read, in a
            // pattern that shifts with the state. Page 3 at state 39 gives 42 % 3 = 0, so the last
            // round writes 39 at its offset 3, which the final check reads.
            if ((page + state) % 3 == 0) {
                poke(*mapPage(cache, page, state, W), page, {static_cast<std::uint8_t>(state)});
            } else {
                mapPage(cache, page, state, R);
            }
        }
        // Uses page 6 as its residual, the same page the loop above has just mapped at this state.
        // The offset grows with the state, so each round changes another byte of page 4.
        poke(*mapWide(cache, 4, 2 * PAGE + HALF, state, W), state, {1});
        cache.commit();
        m_storage->flush();
        // Removes expired entries while the walker may be in the middle of a walk over the same
        // maps.
        cache.clearExpired(state);
    }
    // The flag must be set before the join, as the walker's loop ends only when it sees it.
    done = true;
    walker.join();
    EXPECT_EQ(readBack(3 * PAGE + 3, 39, 1), Bytes{39});
}
