/*
 * Checks the handle that pairs a buffer address with shared ownership of the page lock behind it.
 * Tests build a lock with makeLock, map it with mapAt, act through the handle and then look at the
 * lock's dirty flag, recorded ranges or reference count. Keeping a separate reference to the lock
 * is what lets them inspect it after the handle has let go.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <core/memory/DP_Lock.hpp>
#include <core/memory/MemLock.hpp>

using namespace hvk;

namespace
{

    // A page lock that can be made dirty without a dirty cache.
    std::shared_ptr<DP_Lock> makeLock(Address address = 8192)
    {
        return std::make_shared<DP_Lock>(StorageContext{}, address, 4096,
                                         AccessFlags{AccessOptions::create, AccessOptions::no_cow}, 0, 1, nullptr);
    }

    MemLock mapAt(const std::shared_ptr<DP_Lock> &lock, std::uint64_t offset = 0)
    {
        // The handle takes a share of the lock, so the buffer stays valid as long as the handle
        // does.
        return MemLock(lock->getBuffer() + offset, lock);
    }

}

TEST(MemLockTest, ModifyMarksTheLockDirty)
{
    auto lock = makeLock();
    MemLock mem = mapAt(lock, 16);
    EXPECT_EQ(mem.modify(), lock->getBuffer() + 16);
    EXPECT_TRUE(lock->isDirty());
}

TEST(MemLockTest, RangedModifyRecordsTheRangeByAddress)
{
    auto lock = makeLock(8192);
    MemLock mem = mapAt(lock);
    std::uint8_t *bytes = static_cast<std::uint8_t *>(mem.m_buffer);
    EXPECT_EQ(lock->getAddressOf(bytes + 10), Address(8202));

    // bytes 10..13 are recorded as written although they still hold zeros
    mem.modify(bytes + 10, 4);
    EXPECT_TRUE(lock->isDirty());
    std::vector<std::uint16_t> diffs;
    ASSERT_TRUE(lock->getDiffs(diffs));
    // The last two numbers are the recorded range: offset 10, which is 8202 - 8192, and length 4.
    EXPECT_EQ(diffs, (std::vector<std::uint16_t>{0, 0, 0, 10, 4}));
}

TEST(MemLockTest, SubrangesShareTheLockAndDiffer)
{
    auto lock = makeLock();
    MemLock mem = mapAt(lock);
    MemLock a = mem.getSubrange(8);
    MemLock b = mem.getSubrange(16);
    EXPECT_EQ(b.m_buffer, lock->getBuffer() + 16);
    // Both share one lock, so the buffer address takes part in the comparison.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, mem.getSubrange(8));
    EXPECT_EQ(a.lock(), lock);
    // the test's reference, mem, a and b
    EXPECT_EQ(a.use_count(), 4);
}

TEST(MemLockTest, ReleaseAndMoveLeaveEmptyMemLocks)
{
    auto lock = makeLock();
    MemLock mem = mapAt(lock);
    mem.release();
    EXPECT_EQ(mem.use_count(), 0);
    EXPECT_EQ(mem, MemLock());

    MemLock held = mapAt(lock);
    // The temporary lock is owned by this handle alone, so assigning over the handle has to free
    // it.
    MemLock other = mapAt(makeLock(4096));
    std::weak_ptr<ResourceLock> dropped = other.m_lock;
    other = std::move(held);
    EXPECT_EQ(held, MemLock());
    EXPECT_EQ(other.m_buffer, lock->getBuffer());
    EXPECT_TRUE(dropped.expired());
    // The test and other; a third would mean that held kept its share after the move.
    EXPECT_EQ(lock.use_count(), 2);

    MemLock moved(std::move(other));
    EXPECT_EQ(other, MemLock());
    EXPECT_EQ(moved.m_lock, lock);
}

TEST(MemLockTest, DiscardForgetsTheChanges)
{
    auto lock = makeLock();
    MemLock mem = mapAt(lock);
    mem.modify();
    mem.discard();
    // The lock outlives the discard through the test's reference, but its change no longer counts.
    EXPECT_FALSE(lock->isDirty());
    EXPECT_EQ(mem, MemLock());
    // tolerated on an empty MemLock
    mem.discard();
}

TEST(MemLockTest, DiagnosticsPrintBytes)
{
    const std::uint8_t bytes[] = {0, 10, 255};
    ::testing::internal::CaptureStdout();
    MemLock::printBuffer(bytes, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "buffer: 0 10 255 \n");

    std::ostringstream os;
    MemLock::showBytes(os, bytes, 3);
    // Bytes come out in hexadecimal, yet the 10 written afterwards is decimal: the stream's number
    // format must be put back.
    os << 10;
    EXPECT_EQ(os.str(), "0 a ff 10");
}
