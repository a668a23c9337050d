/*
 * Checks how a DP_Lock loads a page, finds what changed in it and writes itself to storage. Most
 * tests get a lock from readPage, change its buffer, mark it with setDirty and call tryFlush,
 * which either writes a diff against a kept base or refuses so that a full write must follow. The
 * results are judged by the writes the storage recorded and by reading the page back at a given
 * state. After a diff, m_storage.flush() has to run before the page is read back.
 */
#include <gtest/gtest.h>

#include <memory>

#include <core/exception/Exceptions.hpp>
#include <core/memory/DP_Lock.hpp>

#include "PageLockFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    class DP_LockTest : public PageLockFixture
    {
    protected:
        // Page 2 starts at 2 * PAGE, so its expected content is pattern(2, PAGE).
        static constexpr std::uint64_t ADDRESS = 2 * PAGE;

        void SetUp() override { storePages(2, 1, 1); }

        // page 2 as of state 1, to be written at the state
        std::shared_ptr<DP_Lock> readPage(AccessFlags options = {}, std::uint32_t state = 2)
        {
            return std::make_shared<DP_Lock>(m_dp_context, ADDRESS, PAGE, options | AccessOptions::read, 1, state,
                                             nullptr);
        }
    };

}

TEST_F(DP_LockTest, ReadLockKeepsItsOwnCopyUnlessUnique)
{
    auto lock = readPage();
    EXPECT_EQ(lock->getStateNum(), 2u);
    EXPECT_EQ(bytesOf(*lock), pattern(2, PAGE));
    // The copy has to be separate memory: the test edits go straight into getBuffer(), and a
    // shared base would change with them and yield an empty diff.
    ASSERT_NE(lock->getCowPtr(), nullptr);
    EXPECT_NE(lock->getCowPtr(), lock->getBuffer());
    EXPECT_EQ(Bytes(lock->getCowPtr(), lock->getCowPtr() + PAGE), pattern(2, PAGE));

    auto unique = readPage(AccessOptions::unique);
    EXPECT_EQ(bytesOf(*unique), pattern(2, PAGE));
    EXPECT_FALSE(unique->hasCoWData());

    // the state number is the larger of the two
    DP_Lock reader(m_dp_context, ADDRESS, PAGE, AccessOptions::read, 1, 0, nullptr);
    EXPECT_EQ(reader.getStateNum(), 1u);

    // Page 5 was not stored, and the constructor itself reads the page, so the error comes here
    // and not at first access.
    EXPECT_THROW(DP_Lock(m_dp_context, 5 * PAGE, PAGE, AccessOptions::read, 1, 2, nullptr), IOException);
}

TEST_F(DP_LockTest, DiffFlushWritesTheChangeAndReadsBack)
{
    auto lock = readPage();
    lock->getBuffer()[100] ^= 0xFF;
    lock->getBuffer()[103] ^= 0xFF;
    // The marked range is half-open and covers only bytes 101 and 102, while the changed bytes are
    // 100 and 103. The flush must still find both, so it has to compare more than the exact range.
    lock->setDirty(ADDRESS + 101, ADDRESS + 103);
    EXPECT_EQ(queued(m_dp_cache), 1u);

    ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
    EXPECT_FALSE(lock->isDirty());
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    const auto &write = m_storage.getWrites()[0];
    EXPECT_EQ(write.kind, WriteKind::diff);
    EXPECT_EQ(write.address, Address(ADDRESS));
    EXPECT_EQ(write.state, 2u);
    EXPECT_EQ(write.size, PAGE);
    // The last two numbers are the offset and length of the changed run: 100 to 103 is 4 bytes,
    // with the two unchanged bytes between them included.
    EXPECT_EQ(write.diffs, (Diffs{0, 100, 4}));

    ASSERT_TRUE(m_storage.flush());
    EXPECT_EQ(readBack(ADDRESS, 2, PAGE), bytesOf(*lock));
    // Writing state 2 must leave the version at state 1 readable.
    EXPECT_EQ(readBack(ADDRESS, 1, PAGE), pattern(2, PAGE));
}

TEST_F(DP_LockTest, DiffFlushOutcomes)
{
    // Each row makes tryFlush(diff) end in its own way; flushed is its expected result and writes
    // the number of writes it may cause.
    struct Case
    {
        const char *name;
        AccessFlags options;
        bool change_all;
        bool overflow;
        bool decline;
        bool flushed;
        std::size_t writes;
    } cases[] = {
        // marked dirty but unchanged: an empty diff, nothing written
        {"empty diff", {}, false, false, false, true, 0},
        {"too large", {}, true, false, false, false, 0},
        {"ranges overflow", {}, false, true, false, false, 0},
        {"storage declines", {}, false, false, true, false, 0},
        {"no base", AccessOptions::unique, false, false, false, false, 0},
    };
    std::uint32_t state = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_storage.clearWrites();
        m_storage.setDeclineDiffs(c.decline);
        // a state of its own, so that no earlier case's version makes the storage decline
        auto lock = readPage(c.options, ++state);
        lock->setDirty();
        if (c.change_all) {
            for (std::uint64_t i = 0; i < PAGE; ++i) {
                lock->getBuffer()[i] ^= 0x55;
            }
        }
        // The bytes stay as in the empty-diff row, which succeeds, so the refusal here comes from
        // the range list alone.
        if (c.overflow) {
            lock->setDirty(ADDRESS, ADDRESS + 0xFFFF);
        }
        // One byte must differ, since an empty diff writes nothing and would leave the storage
        // nothing to decline.
        if (c.decline) {
            lock->getBuffer()[0] ^= 1;
        }
        EXPECT_EQ(lock->tryFlush(FlushMethod::diff), c.flushed);
        EXPECT_EQ(lock->isDirty(), !c.flushed);
        // FLUSHING must be cleared on success and on refusal alike, and the full flush below
        // starts from that state.
        EXPECT_EQ(lock->getFlags() & ResourceLock::FLUSHING, 0);
        EXPECT_EQ(m_storage.getWrites().size(), c.writes);
        if (!c.flushed) {
            // a declined lock is written in full
            EXPECT_TRUE(lock->tryFlush(FlushMethod::full));
            EXPECT_FALSE(lock->isDirty());
            // The refused diff wrote nothing, so this single write is the full one.
            ASSERT_EQ(m_storage.getWrites().size(), 1u);
            EXPECT_EQ(m_storage.getWrites()[0].kind, WriteKind::full);
            EXPECT_EQ(readBack(ADDRESS, state, PAGE), bytesOf(*lock));
        }
    }
}

TEST_F(DP_LockTest, CleanAndSectionLocksWriteNothing)
{
    auto clean = readPage();
    EXPECT_TRUE(clean->tryFlush(FlushMethod::full));
    // With no_flush, tryFlush answers true although the lock stays dirty, so a true result does
    // not prove that the lock is clean. Such a lock is not queued either.
    auto section = readPage(AccessOptions::no_flush);
    section->setDirty();
    EXPECT_TRUE(section->tryFlush(FlushMethod::full));
    EXPECT_TRUE(section->isDirty());
    EXPECT_TRUE(m_storage.getWrites().empty());
    EXPECT_EQ(queued(m_dp_cache), 0u);
}

TEST_F(DP_LockTest, CreatedLockDiffsAgainstZeros)
{
    auto created = std::make_shared<DP_Lock>(m_dp_context, 7 * PAGE, PAGE, AccessOptions::create, 0, 3, nullptr);
    created->getBuffer()[10] = 1;
    created->getBuffer()[11] = 2;
    created->setDirty();
    ASSERT_TRUE(created->tryFlush(FlushMethod::diff));
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    // Only the two bytes that differ from zero form a run, given by the last pair: offset 10,
    // length 2.
    EXPECT_EQ(m_storage.getWrites()[0].diffs, (Diffs{0, 0, 0, 10, 2}));
    m_storage.flush();
    EXPECT_EQ(readBack(7 * PAGE, 3, PAGE), bytesOf(*created));
}

TEST_F(DP_LockTest, CopyDiffsAgainstItsSourceAtItsOwnState)
{
    auto source = readPage();
    // The copy takes the source's bytes as its base, so only its own change at byte 5 is written,
    // under state 3. The source keeps state 2.
    auto copy = std::make_shared<DP_Lock>(source, 3, AccessFlags{});
    EXPECT_EQ(copy->getStateNum(), 3u);
    copy->getBuffer()[5] ^= 0xFF;
    copy->setDirty(ADDRESS + 5, ADDRESS + 6);
    ASSERT_TRUE(copy->tryFlush(FlushMethod::diff));
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    EXPECT_EQ(m_storage.getWrites()[0].state, 3u);
    EXPECT_EQ(m_storage.getWrites()[0].diffs, (Diffs{0, 5, 1}));
    m_storage.flush();
    EXPECT_EQ(readBack(ADDRESS, 3, PAGE), bytesOf(*copy));
    EXPECT_EQ(readBack(ADDRESS, 2, PAGE), pattern(2, PAGE));
}

TEST_F(DP_LockTest, UpdateStateNumMovesACleanVersionInPlace)
{
    // a recreated version keeps no copy; create must not survive the move either
    const AccessFlags options{AccessOptions::read, AccessOptions::unique, AccessOptions::create};
    auto lock = std::make_shared<DP_Lock>(m_dp_context, ADDRESS, PAGE, options, 1, 1, nullptr);
    // Moving a clean lock to state 4 makes it dirty and queues it even before a byte changes.
    lock->updateStateNum(4);
    EXPECT_EQ(lock->getStateNum(), 4u);
    EXPECT_TRUE(lock->isDirty());
    EXPECT_EQ(queued(m_dp_cache), 1u);
    EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::create]);
    // its bytes as they are now are the base for the coming changes
    lock->getBuffer()[7] ^= 0xFF;
    ASSERT_TRUE(lock->tryFlush(FlushMethod::diff));
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    EXPECT_EQ(m_storage.getWrites()[0].state, 4u);
    EXPECT_EQ(m_storage.getWrites()[0].diffs, (Diffs{0, 7, 1}));

    lock->merge(6);
    EXPECT_EQ(lock->getStateNum(), 6u);
}

TEST_F(DP_LockTest, StorageErrorLeavesTheLockDirty)
{
    auto reader = m_storage.openReader();
    auto lock = std::make_shared<DP_Lock>(StorageContext{&m_dp_cache, reader.get()}, ADDRESS, PAGE,
                                          AccessOptions::read, 1, 2, nullptr);
    lock->setDirty();
    EXPECT_THROW(lock->tryFlush(FlushMethod::full), IOException);
    // Comparing all the flags shows both that DIRTY survived, so the change is not lost, and that
    // FLUSHING was taken back despite the exception.
    EXPECT_EQ(lock->getFlags(), ResourceLock::DIRTY);
}
