/*
 * Checks how a page lock keeps track of its changes: the dirty flag, the recorded byte ranges, the
 * diff base and the entry in the dirty cache. Ranges go in through setDirty() and come out of
 * getDiffs() as run lengths, changed and unchanged in turn, with two extra zeros in front for a
 * created lock. Clearing the flag drops the ranges too, but leaves the cache's entry in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/DirtyCache.hpp>

using namespace hvk;

namespace
{

    using Diffs = std::vector<std::uint16_t>;

    // A created lock (zero diff base) that is never queued.
    std::shared_ptr<DP_Lock> makeLock(std::uint64_t size = 4096, AccessFlags options = {})
    {
        // The address is not zero, so setDirty() must be given 8192 plus the offset, while the
        // diffs count from the lock's own start.
        return std::make_shared<DP_Lock>(StorageContext{}, 8192, size,
                                         options | AccessOptions::create | AccessOptions::no_cow, 0, 1, nullptr);
    }

    // Counts entries and not distinct locks: a lock queued twice counts as two.
    std::size_t queued(const DirtyCache &cache)
    {
        std::size_t count = 0;
        cache.forAll([&](const ResourceLock &) { ++count; });
        return count;
    }

}

TEST(ResourceLockTest, UsedMemChargesTheCopyUnlessUnique)
{
    // Both sizes include 160 bytes besides the data: 2 * 4096 + 160 = 8352 with the copy, 4096 +
    // 160 = 4256 without.
    EXPECT_EQ(makeLock(4096)->usedMem(), 8352u);
    EXPECT_EQ(makeLock(4096, AccessOptions::unique)->usedMem(), 4256u);
}

TEST(ResourceLockTest, RangedSetDirtyRecordsOrOverflows)
{
    // offsets from the lock's address; the lock is 0xFFFF bytes so that every range fits
    struct Case
    {
        std::uint64_t begin, end;
        bool dirty;
        bool overflow;
    } cases[] = {
        {10, 10, false, false},
        {0xFFF0, 0xFFFE, true, false},
        {0xFFF0, 0xFFFF, true, true},
    };
    // An empty range leaves the lock clean. A range ending at 0xFFFE is recorded as 0xFFF0
    // unchanged and 14 changed bytes; one ending at 0xFFFF still marks the lock dirty, but
    // getDiffs() then returns false.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        auto lock = makeLock(0xFFFF);
        lock->setDirty(8192 + c.begin, 8192 + c.end);
        EXPECT_EQ(lock->isDirty(), c.dirty);
        Diffs diffs;
        EXPECT_EQ(lock->getDiffs(diffs), !c.overflow);
        if (c.dirty && !c.overflow) {
            EXPECT_EQ(diffs, (Diffs{0, 0, 0, 0xFFF0, 14}));
        }
    }
}

TEST(ResourceLockTest, SixtyFifthRangeOverflows)
{
    auto lock = makeLock();
    // One-byte ranges ten bytes apart cannot merge, so they use up 64 records. The bytes
    // themselves stay zero, so the runs come from the ranges alone.
    for (std::uint64_t i = 0; i < 64; ++i) {
        lock->setDirty(8192 + 10 * i, 8192 + 10 * i + 1);
    }
    Diffs diffs;
    ASSERT_TRUE(lock->getDiffs(diffs));
    // 0, 0, then 64 changed runs with 63 unchanged runs between them
    EXPECT_EQ(diffs.size(), 2u + 64u + 63u);
    lock->setDirty(8192 + 1000, 8192 + 1001);
    EXPECT_FALSE(lock->getDiffs(diffs));
    // forgetting the changes ends the overflow
    EXPECT_TRUE(lock->resetDirtyFlag());
    EXPECT_TRUE(lock->getDiffs(diffs));
    // What is left is the created lock's two zeros and an empty changed run.
    EXPECT_EQ(diffs, (Diffs{0, 0, 0}));
}

TEST(ResourceLockTest, DiffBaseOfCreatedAndCopiedLocks)
{
    auto created = makeLock();
    EXPECT_EQ(created->getCowPtr(), &ResourceLock::m_cow_zero);
    EXPECT_TRUE(created->hasCoWData());

    auto plain = std::make_shared<DP_Lock>(StorageContext{}, 0, 4096, AccessFlags{}, 0, 1, nullptr);
    EXPECT_EQ(plain->getCowPtr(), nullptr);
    EXPECT_FALSE(plain->hasCoWData());
    Diffs diffs;
    // Without a base there is nothing to compare with, so no diff can be made.
    EXPECT_FALSE(plain->getDiffs(diffs));

    created->getBuffer()[5] = 7;
    auto copy = std::make_shared<DP_Lock>(created, 2, AccessFlags{AccessOptions::no_cow});
    EXPECT_EQ(copy->getCowPtr(), created->getBuffer());
    EXPECT_EQ(copy->getBuffer()[5], 7);
    EXPECT_EQ(copy->getStateNum(), 2u);
    EXPECT_EQ(copy->getAddress(), created->getAddress());
    // the base is the source's current bytes
    copy->getBuffer()[6] = 1;
    // Byte 5 is 7 in the source and the copy alike, so only byte 6 shows: 0 changed, 6 unchanged,
    // 1 changed.
    ASSERT_TRUE(copy->getDiffs(diffs));
    EXPECT_EQ(diffs, (Diffs{0, 6, 1}));
}

TEST(ResourceLockTest, CopyKeepsOnlyTheFrozenBit)
{
    auto source = makeLock();
    source->setDirty();
    source->setRecycled(true);
    auto copy = std::make_shared<DP_Lock>(source, 2, AccessFlags{AccessOptions::no_cow});
    EXPECT_EQ(copy->getFlags(), 0);

    // Freezing adds its bit and keeps the two already set, yet a copy takes over just this one.
    source->freeze();
    EXPECT_EQ(source->getFlags(), ResourceLock::DIRTY | ResourceLock::RECYCLED | ResourceLock::FROZEN);
    auto frozen = std::make_shared<DP_Lock>(source, 2, AccessFlags{AccessOptions::no_cow});
    EXPECT_EQ(frozen->getFlags(), ResourceLock::FROZEN);
    source->setRecycled(false);
    EXPECT_FALSE(source->isRecycled());
    EXPECT_TRUE(source->isFrozen());
}

TEST(ResourceLockTest, MoveFromHandsOverBytesAndRanges)
{
    auto source = makeLock();
    source->getBuffer()[100] = 1;
    source->setDirty(8192 + 200, 8192 + 202);
    auto target = makeLock();
    target->moveFrom(*source);

    EXPECT_FALSE(source->isDirty());
    Diffs diffs;
    ASSERT_TRUE(source->getDiffs(diffs));
    EXPECT_EQ(diffs, (Diffs{0, 0, 0, 100, 1}));  // its range is gone, only the changed byte shows

    EXPECT_TRUE(target->isDirty());
    EXPECT_EQ(target->getBuffer()[100], 1);
    ASSERT_TRUE(target->getDiffs(diffs));
    // After the two zeros: 0 changed, 100 unchanged, the byte at 100, 99 unchanged, then the range
    // 200 to 202. The first run comes from comparing bytes, the second from the range, whose bytes
    // are still zero.
    EXPECT_EQ(diffs, (Diffs{0, 0, 0, 100, 1, 99, 2}));
}

TEST(ResourceLockTest, QueuedOncePerCleanToDirtyTransition)
{
    std::atomic<std::uint64_t> counter = 0;
    DirtyCache cache(4096, counter);
    auto lock = std::make_shared<DP_Lock>(StorageContext{&cache, nullptr}, 0, 4096, AccessOptions::create, 0, 1,
                                          nullptr);
    lock->setDirty();
    // The lock is already dirty here, so the range is added without a second entry or a second
    // charge to the counter.
    lock->setDirty(10, 20);
    EXPECT_EQ(queued(cache), 1u);
    EXPECT_EQ(counter, lock->usedMem());

    EXPECT_TRUE(lock->resetDirtyFlag());
    EXPECT_FALSE(lock->resetDirtyFlag());
    lock->setDirty();
    // The reset left the first entry in the cache, so this new transition adds another for the
    // same lock.
    EXPECT_EQ(queued(cache), 2u);
    lock->discard();
    EXPECT_FALSE(lock->isDirty());
    EXPECT_EQ(lock->getFlags(), 0);
}

TEST(ResourceLockTest, ResetNoFlushQueuesADirtySectionLockOnce)
{
    DirtyCache cache(4096);
    const StorageContext context{&cache, nullptr};
    auto section = std::make_shared<DP_Lock>(
        context, 0, 4096, AccessFlags{AccessOptions::create, AccessOptions::no_flush}, 0, 1, nullptr);
    section->setDirty();
    EXPECT_EQ(queued(cache), 0u);
    section->resetNoFlush();
    // The first call removed the option and queued the dirty lock; the second finds the option
    // gone and must not queue it again.
    section->resetNoFlush();
    EXPECT_EQ(queued(cache), 1u);
    EXPECT_FALSE(section->getAccessOptions()[AccessOptions::no_flush]);

    auto boundary_like = std::make_shared<DP_Lock>(
        context, 0, 4096, AccessFlags{AccessOptions::no_flush, AccessOptions::no_cow}, 0, 1, nullptr);
    boundary_like->setDirty();
    // This lock lacks create and has no_cow. It loses the option as well, but is not queued
    // although dirty, so the count stays at 1.
    boundary_like->resetNoFlush();
    EXPECT_EQ(queued(cache), 1u);
    EXPECT_EQ(boundary_like->getAccessOptions(), AccessFlags{AccessOptions::no_cow});
}
