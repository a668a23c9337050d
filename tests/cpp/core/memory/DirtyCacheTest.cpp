/*
 * Exercises the queue of dirty page locks: which locks each kind of flush writes, which stay
 * queued, and how the byte counter follows. dirtyPage creates a changed lock that enters the queue
 * of its context, a flush or drain then runs, and the tests compare the queue's addresses, its
 * size and the writes the storage recorded. Whether a test keeps or drops the returned pointer
 * matters, because a flush with a limit looks at who else holds a lock. The counter m_dirty_bytes
 * is shared with the queue and is expected to follow its size after each step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/DirtyCache.hpp>
#include <core/memory/MemLock.hpp>

#include "PageLockFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    class DirtyCacheTest : public PageLockFixture
    {
    protected:
        // What one queued page lock adds to the size of the queue and to the shared counter, so n
        // queued locks are expected to count n * CHARGE.
        static constexpr std::uint64_t CHARGE = 2 * PAGE + ResourceLock::LOCK_OVERHEAD;

        // Incremented before use, so the first lock gets state 2 and no two locks of a test share
        // a state.
        std::uint32_t m_state = 1;

        void SetUp() override { storePages(0, 4, 1); }

        // a dirty, queued version of the page at a state of its own, changed in one byte
        std::shared_ptr<DP_Lock> dirtyPage(std::uint64_t page, StorageContext context)
        {
            auto lock =
                std::make_shared<DP_Lock>(context, page * PAGE, PAGE, AccessOptions::read, 1, ++m_state, nullptr);
            // One flipped byte keeps the page almost equal to its former content, which lets the
            // diff pass accept it unless a test changes more.
            lock->getBuffer()[1] ^= 0xFF;
            lock->setDirty();
            return lock;
        }
        std::shared_ptr<DP_Lock> dirtyPage(std::uint64_t page) { return dirtyPage(page, m_dp_context); }

        // Addresses in queue order, which the tests rely on to see which lock would be visited
        // next.
        std::vector<Address> queuedAddresses() const
        {
            std::vector<Address> result;
            m_dp_cache.forAll([&](const ResourceLock &lock) { result.push_back(lock.getAddress()); });
            return result;
        }
    };

}

TEST_F(DirtyCacheTest, DiffPassKeepsDeclinedLocksForTheFullPass)
{
    auto small = dirtyPage(0);
    auto large = dirtyPage(1);
    // Makes every byte differ, too much for a diff. Byte 1 was already flipped with 0xFF, and 0xFF
    // ^ 0x55 = 0xAA, so it stays changed as well.
    for (std::uint64_t i = 0; i < PAGE; ++i) {
        large->getBuffer()[i] ^= 0x55;
    }
    EXPECT_EQ(m_dp_cache.size(), 2 * CHARGE);
    EXPECT_EQ(m_dirty_bytes, 2 * CHARGE);

    // Writes the small change as a diff and leaves the lock it declined queued, still charged to
    // the counter.
    m_dp_cache.tryFlush(FlushMethod::diff);
    EXPECT_EQ(queuedAddresses(), std::vector<Address>{PAGE});
    EXPECT_EQ(m_dp_cache.size(), CHARGE);
    EXPECT_EQ(m_dirty_bytes, CHARGE);

    // Without a limit the remaining page is written in full, although the test still holds a
    // reference to its lock.
    m_dp_cache.flush();
    EXPECT_TRUE(queuedAddresses().empty());
    EXPECT_EQ(m_dp_cache.size(), 0u);
    EXPECT_EQ(m_dirty_bytes, 0u);
    const auto &writes = m_storage.getWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].kind, WriteKind::diff);
    EXPECT_EQ(writes[1].kind, WriteKind::full);
    EXPECT_EQ(writes[1].address, Address(PAGE));
    EXPECT_FALSE(large->isDirty());
}

// A lock is in use when anybody besides the queue and (when its recycled bit says so) the
// recycler holds it; writing it then could lose the user's later writes.
TEST_F(DirtyCacheTest, LimitedFlushSkipsLocksInUse)
{
    struct Case
    {
        const char *name;
        bool recycler;
        bool mem_lock;
        bool written;
    } cases[] = {
        {"queue only", false, false, true},
        {"queue and recycler", true, false, true},
        {"queue and a MemLock", false, true, false},
        {"queue, recycler and a MemLock", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_storage.clearWrites();
        auto lock = dirtyPage(0);
        std::shared_ptr<ResourceLock> recycler;
        if (c.recycler) {
            recycler = lock;
            // The bit accounts for the extra reference: with it set, two owners (queue and
            // recycler) still count as not in use.
            lock->setRecycled(true);
        }
        std::optional<MemLock> mem;
        if (c.mem_lock) {
            mem.emplace(lock->getBuffer(), lock);
        }
        // Watches the lock without owning it. The test's own reference must go before the flush,
        // or each case would look like a lock in use.
        std::weak_ptr<DP_Lock> watch = lock;
        lock.reset();

        // Any positive limit would do, since there is a single lock; what matters is that a limit
        // is given, because a flush without one does not skip locks in use.
        const std::uint64_t removed = m_dp_cache.flush(1);
        EXPECT_EQ(removed, c.written ? CHARGE : 0u);
        EXPECT_EQ(m_storage.getWrites().size(), c.written ? 1u : 0u);
        EXPECT_EQ(queuedAddresses().size(), c.written ? 0u : 1u);
        // False in two ways after a write: with the queue as sole owner the lock is gone, and with
        // a recycler it lives on but is clean.
        EXPECT_EQ(watch.lock() && watch.lock()->isDirty(), !c.written);
        EXPECT_EQ(m_dirty_bytes, m_dp_cache.size());
        // Empties the queue for the next case, including a lock the limited flush skipped.
        m_dp_cache.flush();
    }
}

TEST_F(DirtyCacheTest, LimitOfOneByteWritesTheFirstUnsharedLock)
{
    auto shared = dirtyPage(0);
    MemLock mem(shared->getBuffer(), shared);
    // From here on the MemLock is the one owner besides the queue, and that is enough to keep page
    // 0 from being written.
    shared.reset();
    dirtyPage(1);
    dirtyPage(2);
    // Page 0 is passed over, page 1 is written, and its charge already covers the limit of one
    // byte, so page 2 is not reached.
    EXPECT_EQ(m_dp_cache.flush(1), CHARGE);
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    EXPECT_EQ(m_storage.getWrites()[0].address, Address(PAGE));
    EXPECT_EQ(queuedAddresses(), (std::vector<Address>{0, 2 * PAGE}));
    EXPECT_EQ(m_dp_cache.size(), 2 * CHARGE);

    // a lock in use stays whatever the limit
    EXPECT_EQ(m_dp_cache.flush(CHARGE + 1), CHARGE);
    mem.release();
    // Page 0 can go now that its MemLock is released. The limit is more than the queue holds, so
    // the flush ends with the queue empty and returns less than it was asked for.
    EXPECT_EQ(m_dp_cache.flush(CHARGE + 1), CHARGE);
    EXPECT_TRUE(queuedAddresses().empty());
    EXPECT_EQ(m_dirty_bytes, 0u);
}

TEST_F(DirtyCacheTest, DiscardedLocksLeaveUnwritten)
{
    // The result is not kept, so after the discard the queue is not prevented by another owner
    // from letting the lock go.
    dirtyPage(0)->discard();
    m_dp_cache.tryFlush(FlushMethod::diff);
    EXPECT_TRUE(queuedAddresses().empty());
    EXPECT_EQ(m_dp_cache.size(), 0u);

    auto kept = dirtyPage(2);
    dirtyPage(3)->discard();
    std::vector<std::uint64_t> pages;
    // Hands the dirty pages to the callback in place of the storage; the discarded page 3 is not
    // among them.
    m_dp_cache.flushDirty([&](std::uint64_t page_num, const std::uint8_t *bytes) {
        pages.push_back(page_num);
        // The callback sees the lock's own buffer, not a copy.
        EXPECT_EQ(bytes, kept->getBuffer());
    });
    EXPECT_EQ(pages, std::vector<std::uint64_t>{2});
    EXPECT_FALSE(kept->isDirty());
    EXPECT_TRUE(queuedAddresses().empty());
    EXPECT_EQ(m_dp_cache.size(), 0u);
    EXPECT_EQ(m_dirty_bytes, 0u);
    // Covers both halves of the test: neither the diff pass nor the drain stored anything.
    EXPECT_TRUE(m_storage.getWrites().empty());
}

// A callback that throws leaves the lock it was given dirty and queued, with the locks after
// it; a later drain hands them over.
TEST_F(DirtyCacheTest, FailedHandOverKeepsTheLockDirty)
{
    // The test keeps all three locks so that it can ask for their dirty flags after they have left
    // the queue.
    const std::shared_ptr<DP_Lock> locks[] = {dirtyPage(0), dirtyPage(1), dirtyPage(2)};
    std::vector<std::uint64_t> pages;
    const auto failOnPage1 = [&](std::uint64_t page_num, const std::uint8_t *) {
        if (page_num == 1) {
            THROWF(IOException) << "write failed";
        }
        pages.push_back(page_num);
    };
    // Page 0 was accepted before the failure, so it is clean and dequeued by itself; the drain
    // does not wait for the whole queue to succeed.
    EXPECT_THROW(m_dp_cache.flushDirty(failOnPage1), IOException);
    EXPECT_EQ(pages, std::vector<std::uint64_t>{0});
    EXPECT_FALSE(locks[0]->isDirty());
    EXPECT_TRUE(locks[1]->isDirty());
    EXPECT_TRUE(locks[2]->isDirty());
    EXPECT_EQ(queuedAddresses(), (std::vector<Address>{PAGE, 2 * PAGE}));
    EXPECT_EQ(m_dp_cache.size(), 2 * CHARGE);
    EXPECT_EQ(m_dirty_bytes, 2 * CHARGE);

    // Page 0 is not handed over a second time, so the collected list ends as 0, 1, 2 without a
    // duplicate.
    m_dp_cache.flushDirty([&](std::uint64_t page_num, const std::uint8_t *) { pages.push_back(page_num); });
    EXPECT_EQ(pages, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_FALSE(locks[1]->isDirty());
    EXPECT_TRUE(queuedAddresses().empty());
    EXPECT_EQ(m_dirty_bytes, 0u);
}

TEST_F(DirtyCacheTest, StorageErrorKeepsTheUnwrittenLocks)
{
    auto reader = m_storage.openReader();
    dirtyPage(0);
    // This lock writes through the reader, which refuses, so the failure falls in the middle of
    // the queue.
    dirtyPage(1, StorageContext{&m_dp_cache, reader.get()});
    dirtyPage(2);

    // without a limit nothing leaves before every write succeeded
    EXPECT_THROW(m_dp_cache.flush(), IOException);
    EXPECT_EQ(queuedAddresses().size(), 3u);

    // Here locks leave one by one as they are written: page 0 goes, page 1 throws, and page 2 is
    // not reached.
    EXPECT_THROW(m_dp_cache.tryFlush(FlushMethod::full), IOException);
    EXPECT_EQ(queuedAddresses(), (std::vector<Address>{PAGE, 2 * PAGE}));
    EXPECT_EQ(m_dp_cache.size(), 2 * CHARGE);
    EXPECT_EQ(m_dirty_bytes, 2 * CHARGE);
}

TEST_F(DirtyCacheTest, WithoutCounterTheSizeStaysZero)
{
    // Built without a counter, so there is nothing to charge the locks to.
    DirtyCache cache(PAGE);
    const StorageContext context{&cache, &m_storage};
    for (std::uint64_t page = 0; page < 3; ++page) {
        dirtyPage(page, context);
    }
    std::size_t count = 0;
    cache.forAll([&](const ResourceLock &) { ++count; });
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(cache.size(), 0u);
    // The flush goes by the queued locks and not by the size, which is 0 although three are
    // waiting.
    cache.flush();
    EXPECT_EQ(m_storage.getWrites().size(), 3u);
}

TEST_F(DirtyCacheTest, DestroyedQueueTakesItsChargeOffTheCounter)
{
    {
        // Shares the fixture's counter. The fixture's own queue stays empty in this test, so the
        // whole count comes from this one.
        DirtyCache cache(PAGE, m_dirty_bytes);
        const StorageContext context{&cache, &m_storage};
        dirtyPage(0, context);
        dirtyPage(1, context);
        EXPECT_EQ(m_dirty_bytes, 2 * CHARGE);
    }
    // The locks were still queued when the scope ended; without the deduction their charge would
    // stay in the counter for good.
    EXPECT_EQ(m_dirty_bytes, 0u);
}
