/*
 * Tests a lock over a range that straddles two pages and keeps its own joined copy of the bytes
 * from both page locks. Changes made in that copy reach the pages when the boundary is flushed or
 * destroyed, and the page locks then carry them to the cache queue or to storage. The fixture
 * opens pages 2 and 3, and the tests follow bytes and dirty ranges as they are split at the page
 * border. Copying, swapping the underlying page locks and the count of living locks per boundary
 * are covered too.
 */
#include <gtest/gtest.h>

#include <memory>

#include <core/memory/BoundaryLock.hpp>

#include "PageLockFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    // A range of 600 bytes at 12000, over pages 2 and 3: 288 bytes in page 2, 312 in page 3.
    class BoundaryLockTest : public PageLockFixture
    {
    protected:
        // The border is at 3 * 4096 = 12288, so 12288 - 12000 = 288 bytes fall to the left and 600
        // - 288 = 312 to the right.
        static constexpr std::uint64_t ADDRESS = 12000, LHS_SIZE = 288, RHS_SIZE = 312;
        // the range's first byte within page 2
        static constexpr std::uint64_t LHS_OFFSET = ADDRESS - 2 * PAGE;

        std::shared_ptr<DP_Lock> m_lhs, m_rhs;

        void SetUp() override
        {
            storePages(2, 2, 1);
            m_lhs = readPage(2);
            m_rhs = readPage(3);
        }

        std::shared_ptr<DP_Lock> readPage(std::uint64_t page, std::uint32_t state = 2)
        {
            return std::make_shared<DP_Lock>(m_dp_context, page * PAGE, PAGE, AccessOptions::read, 1, state, nullptr);
        }

        std::shared_ptr<BoundaryLock> makeBoundary()
        {
            // The boundary is built on the fixture's current page locks, so a test that replaces
            // m_lhs or m_rhs must do so before this call.
            return std::make_shared<BoundaryLock>(m_dp_context, ADDRESS, m_lhs, 3 * PAGE - ADDRESS, m_rhs, RHS_SIZE,
                                                  AccessOptions::read);
        }

        // one changed byte in each part
        static void change(BoundaryLock &lock)
        {
            // Flipping every bit guarantees a byte that differs from the old one, whatever the
            // page held. A second call on the same lock brings the old bytes back.
            lock.getBuffer()[10] ^= 0xFF;
            lock.getBuffer()[LHS_SIZE + 12] ^= 0xFF;
        }
    };

}

TEST_F(BoundaryLockTest, ReadCopiesBothPartsAndIsNeverQueued)
{
    auto lock = makeBoundary();
    EXPECT_EQ(lock->getLhsSize(), LHS_SIZE);
    EXPECT_EQ(lock->size(), LHS_SIZE + RHS_SIZE);
    Bytes expected(m_lhs->getBuffer() + LHS_OFFSET, m_lhs->getBuffer() + PAGE);
    expected.insert(expected.end(), m_rhs->getBuffer(), m_rhs->getBuffer() + RHS_SIZE);
    EXPECT_EQ(bytesOf(*lock), expected);

    EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::no_cow]);
    EXPECT_FALSE(lock->hasCoWData());
    lock->setDirty(ADDRESS, ADDRESS + 4);
    EXPECT_TRUE(lock->isDirty());
    // The boundary does not queue itself even when dirty; its changes travel through the two page
    // locks.
    EXPECT_EQ(queued(m_dp_cache), 0u);
}

TEST_F(BoundaryLockTest, FlushBoundarySplitsBytesAndRangesAcrossThePages)
{
    struct Case
    {
        const char *name;
        bool straddling_range;
        bool overflow;
        // The lists alternate between changed and unchanged lengths, starting with changed. {0,
        // 3818, 1, 269, 8} means nothing at 0, skip 3818, one byte at 3818, skip 269, then eight
        // bytes at 4088.
        Diffs lhs_diffs, rhs_diffs;
    } cases[] = {
        // bytes 3818 of page 2 and 12 of page 3 changed
        {"no ranges", false, false, {0, LHS_OFFSET + 10, 1}, {0, 12, 1}},
        // boundary offsets 280..296 become 4088..4096 of page 2 and 0..8 of page 3
        {"straddling range", true, false, {0, LHS_OFFSET + 10, 1, 269, 8}, {8, 4, 1}},
        {"overflow", false, true, {0, LHS_OFFSET, LHS_SIZE}, {RHS_SIZE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh page locks for each case, since those of the previous case are already dirty and
        // would mix its ranges into the diffs.
        m_lhs = readPage(2);
        m_rhs = readPage(3);
        auto lock = makeBoundary();
        change(*lock);
        lock->setDirty();
        if (c.straddling_range) {
            // The bytes in this range are unchanged, yet they must appear in the diffs: an
            // explicit range is reported without comparing.
            lock->setDirty(ADDRESS + 280, ADDRESS + 296);
        }
        if (c.overflow) {
            // The range ends far beyond the 600 bytes of the lock, and the expected diffs then
            // cover each part whole, 288 and 312 bytes, instead of single bytes.
            lock->setDirty(ADDRESS, ADDRESS + 0xFFFF);
        }
        lock->flushBoundary();

        EXPECT_EQ(lock->getFlags(), 0);
        EXPECT_TRUE(m_lhs->isDirty());
        EXPECT_TRUE(m_rhs->isDirty());
        EXPECT_EQ(m_lhs->getBuffer()[LHS_OFFSET + 10], lock->getBuffer()[10]);
        EXPECT_EQ(m_rhs->getBuffer()[12], lock->getBuffer()[LHS_SIZE + 12]);
        Diffs diffs;
        ASSERT_TRUE(m_lhs->getDiffs(diffs));
        EXPECT_EQ(diffs, c.lhs_diffs);
        ASSERT_TRUE(m_rhs->getDiffs(diffs));
        EXPECT_EQ(diffs, c.rhs_diffs);
    }
}

TEST_F(BoundaryLockTest, DiffFlushDeclinesAndFullFlushWritesBothPages)
{
    auto lock = makeBoundary();
    change(*lock);
    lock->setDirty();
    // A declined flush must leave everything as it was: the boundary still dirty and the pages
    // untouched, so that the full flush below has the changes to write.
    EXPECT_FALSE(lock->tryFlush(FlushMethod::diff));
    EXPECT_TRUE(lock->isDirty());
    EXPECT_FALSE(m_lhs->isDirty());

    EXPECT_TRUE(lock->tryFlush(FlushMethod::full));
    EXPECT_FALSE(lock->isDirty());
    EXPECT_FALSE(m_lhs->isDirty());
    EXPECT_FALSE(m_rhs->isDirty());
    const auto &writes = m_storage.getWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, Address(2 * PAGE));
    EXPECT_EQ(writes[1].address, Address(3 * PAGE));
    EXPECT_EQ(writes[1].kind, WriteKind::full);
    EXPECT_EQ(writes[1].state, 2u);
    m_storage.flush();
    const Bytes pages = readBack(2 * PAGE, 2, 2 * PAGE);
    Bytes both = bytesOf(*m_lhs);
    both.insert(both.end(), m_rhs->getBuffer(), m_rhs->getBuffer() + PAGE);
    EXPECT_EQ(pages, both);
    // The pages were read back as one block starting at page 2, so the locked range sits at 3808
    // and runs across the border.
    EXPECT_EQ(Bytes(pages.begin() + LHS_OFFSET, pages.begin() + LHS_OFFSET + lock->size()), bytesOf(*lock));

    // flush does the same
    change(*lock);
    lock->setDirty();
    lock->flush();
    // The reference to the write list sees the two further page writes, making four in total.
    EXPECT_EQ(writes.size(), 4u);
}

TEST_F(BoundaryLockTest, DestructionHandsTheChangesOver)
{
    std::uint8_t changed = 0;
    {
        auto lock = makeBoundary();
        change(*lock);
        changed = lock->getBuffer()[10];
        // Only a byte of the left part is named here, but the changed byte in the right part has
        // to be handed over as well.
        lock->setDirty(ADDRESS + 10, ADDRESS + 11);
    }
    EXPECT_TRUE(m_lhs->isDirty());
    EXPECT_TRUE(m_rhs->isDirty());
    EXPECT_EQ(m_lhs->getBuffer()[LHS_OFFSET + 10], changed);
    // Destroying the boundary queues both page locks, where the boundary itself would not have
    // been queued.
    EXPECT_EQ(queued(m_dp_cache), 2u);
}

TEST_F(BoundaryLockTest, CopyTakesTheSourceBytesOverNewPages)
{
    auto source = makeBoundary();
    change(*source);
    // The source was not flushed, so these page locks hold the bytes without its changes; the copy
    // must take its content from the source and not from them.
    auto lhs = readPage(2, 3);
    auto rhs = readPage(3, 3);
    BoundaryLock copy(m_dp_context, ADDRESS, *source, lhs, LHS_SIZE, rhs, RHS_SIZE, AccessFlags{});
    EXPECT_EQ(bytesOf(copy), bytesOf(*source));
    EXPECT_EQ(copy.getLhs(), lhs);
    // No flags were passed in; the constructor adds no_cow by itself.
    EXPECT_EQ(copy.getAccessOptions(), AccessFlags{AccessOptions::no_cow});
    EXPECT_EQ(copy.getCowPtr(), nullptr);
}

TEST_F(BoundaryLockTest, RebaseReplacesAbsorbedPageLocks)
{
    auto lock = makeBoundary();
    auto absorbing = readPage(2);
    const auto old_rhs = m_rhs;
    // The map goes from the old lock's raw pointer to its replacement. The right page has no entry
    // and must keep its lock.
    lock->rebase(LockRebaseMap{{m_lhs.get(), absorbing}});
    EXPECT_EQ(lock->getLhs(), absorbing);
    EXPECT_EQ(lock->getRhs(), old_rhs);
}

// A boundary is counted alive while a lock across it, or a copy of one, lives.
TEST_F(BoundaryLockTest, TheBoundaryCrossedCountsAliveWhileALockLives)
{
    const Address boundary(3 * PAGE);
    // The count is asked through a static call and is shared between locks, so one left over from
    // elsewhere would spoil the checks below.
    ASSERT_TRUE(BoundaryLock::noneAliveAt(boundary));
    auto lock = makeBoundary();
    EXPECT_FALSE(BoundaryLock::noneAliveAt(boundary));
    {
        const BoundaryLock copy(m_dp_context, ADDRESS, *lock, readPage(2, 3), LHS_SIZE, readPage(3, 3), RHS_SIZE,
                                AccessFlags{});
        // The original goes first while the copy still lives, which shows that a copy holds a
        // count of its own.
        lock.reset();
        EXPECT_FALSE(BoundaryLock::noneAliveAt(boundary));
    }
    EXPECT_TRUE(BoundaryLock::noneAliveAt(boundary));
}
