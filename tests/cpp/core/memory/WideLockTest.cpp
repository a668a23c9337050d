/*
 * Tests WideLock, one buffer over several consecutive pages, against a storage that records its
 * writes. A size that ends inside a page leaves a tail, which belongs to a separate DP_Lock, the
 * residual: flushing copies the tail there, and the residual is written through its own cache. The
 * tests edit the buffer, call setDirty, flush fully or as page diffs, and compare the recorded
 * writes and the pages read back. Diffs are lists of run lengths, changed and unchanged in turn,
 * starting with changed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <core/memory/WideLock.hpp>

#include "PageLockFixture.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    class WideLockTest : public PageLockFixture
    {
    protected:
        // pages 0 to 2 as of state 1
        void SetUp() override { storePages(0, 3, 1); }

        // Page 2 alone, read as of state 1 and written at the given state. A wide lock of 2 * PAGE
        // + HALF bytes reaches into this page.
        std::shared_ptr<DP_Lock> readResidual(std::uint32_t state = 2)
        {
            return std::make_shared<DP_Lock>(m_dp_context, 2 * PAGE, PAGE, AccessOptions::read, 1, state, nullptr);
        }

        // Starts at address 0 and reads as of state 1. A size that is not a multiple of PAGE goes
        // with a residual; whole pages pass nullptr.
        std::shared_ptr<WideLock> readWide(std::uint64_t size, std::shared_ptr<DP_Lock> residual,
                                           std::uint32_t state = 2, AccessFlags options = {})
        {
            return std::make_shared<WideLock>(m_wide_context, 0, size, options | AccessOptions::read, 1, state,
                                              std::move(residual), nullptr);
        }

        static Bytes concat(std::initializer_list<Bytes> parts)
        {
            Bytes result;
            for (const Bytes &part : parts) {
                result.insert(result.end(), part.begin(), part.end());
            }
            return result;
        }
    };

    constexpr std::uint64_t HALF = WideLockTest::PAGE / 2;

}

TEST_F(WideLockTest, FullFlushWritesWholePagesAndHandsTheTailToTheResidual)
{
    auto residual = readResidual();
    auto wide = readWide(2 * PAGE + HALF, residual);
    const Bytes page2 = pattern(2, PAGE);
    const Bytes read = concat({pattern(0, PAGE), pattern(1, PAGE), Bytes(page2.begin(), page2.begin() + HALF)});
    EXPECT_EQ(bytesOf(*wide), read);
    ASSERT_NE(wide->getCowPtr(), nullptr);
    // The base holds the bytes as read, and the edits below must not touch it, since diffs are
    // computed against it.
    EXPECT_EQ(Bytes(wide->getCowPtr(), wide->getCowPtr() + wide->size()), read);

    wide->getBuffer()[10] ^= 0xFF;
    wide->getBuffer()[2 * PAGE + 5] ^= 0xFF;
    wide->setDirty();
    EXPECT_EQ(queued(m_wide_cache), 1u);
    wide->flush();
    EXPECT_FALSE(wide->isDirty());
    ASSERT_EQ(m_storage.getWrites().size(), 1u);
    EXPECT_EQ(m_storage.getWrites()[0].kind, WriteKind::full);
    EXPECT_EQ(m_storage.getWrites()[0].address, Address(0));
    // The write stops at the last full page; the tail's half page is left to the residual.
    EXPECT_EQ(m_storage.getWrites()[0].size, 2 * PAGE);
    EXPECT_EQ(m_storage.getWrites()[0].state, 2u);

    // the residual now carries the tail and is written with the data pages
    EXPECT_TRUE(residual->isDirty());
    EXPECT_EQ(queued(m_dp_cache), 1u);
    EXPECT_EQ(residual->getBuffer()[5], wide->getBuffer()[2 * PAGE + 5]);
    m_dp_cache.flush();
    ASSERT_EQ(m_storage.getWrites().size(), 2u);
    EXPECT_EQ(m_storage.getWrites()[1].address, Address(2 * PAGE));
    m_storage.flush();
    // The first two and a half pages come from the wide lock, the other half of page 2 from the
    // residual.
    EXPECT_EQ(readBack(0, 2, 3 * PAGE), concat({bytesOf(*wide), bytesOf(*residual, HALF)}));
}

TEST_F(WideLockTest, TailRangesReachTheResidualRelativeToItsAddress)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        bool overflow;
        bool diff_ok;
        // Offsets count from the residual's start: 2 * PAGE + 8 to 2 * PAGE + 18 becomes 8
        // unchanged and 10 changed bytes, and a range that starts 20 bytes before the tail is cut
        // to the tail's first 8 bytes. No byte is altered, so the runs come from the ranges alone.
        Diffs residual_diffs;
    } cases[] = {
        {"inside the tail", {{2 * PAGE + 8, 2 * PAGE + 18}}, false, true, {0, 8, 10}},
        {"across the tail's start", {{2 * PAGE - 20, 2 * PAGE + 8}}, false, true, {8}},
        // the residual is compared in full, and nothing changed
        {"outside the tail", {{100, 110}}, false, true, {}},
        // the whole residual page counts as changed, more than the half-page tail
        {"overflow", {}, true, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto residual = readResidual();
        auto wide = readWide(2 * PAGE + HALF, residual);
        for (const auto &[begin, end] : c.ranges) {
            wide->setDirty(begin, end);
        }
        if (c.overflow) {
            wide->setDirty(0, 0xFFFF);
        }
        wide->flushResidual();
        // the copy step writes nothing and leaves the wide lock dirty
        EXPECT_TRUE(wide->isDirty());
        EXPECT_EQ(wide->getFlags() & ResourceLock::FLUSHING, 0);
        EXPECT_TRUE(m_storage.getWrites().empty());
        EXPECT_TRUE(residual->isDirty());
        Diffs diffs;
        EXPECT_EQ(residual->getDiffs(diffs), c.diff_ok);
        if (c.diff_ok) {
            EXPECT_EQ(diffs, c.residual_diffs);
        }
    }
}

// A page declines its diff when too much of it changed or the storage refuses diffs. Once a page
// succeeds, the flush has to finish: declined pages are written in full, neighbours joined into
// one write. If every page declines, nothing is written, the lock stays dirty and the caller has
// to flush fully.
TEST_F(WideLockTest, DiffFlushWritesDeclinedPagesOnceAPageSucceeds)
{
    enum Change
    {
        // Leaves the page equal to its base; the empty diff counts as a success without a write.
        NONE,
        FEW,
        ALL
    };
    struct Expected
    {
        WriteKind kind;
        std::uint64_t address, size;
    };
    struct Case
    {
        const char *name;
        Change pages[3];
        bool storage_declines;
        bool flushed;
        // The writes in order: for ALL, ALL, FEW the two full pages go out as one write of 2 *
        // PAGE before page 2's diff.
        std::vector<Expected> writes;
    } cases[] = {
        {"pending run then a diff", {ALL, ALL, FEW}, false, true,
         {{WriteKind::full, 0, 2 * PAGE}, {WriteKind::diff, 2 * PAGE, PAGE}}},
        {"every page declines", {ALL, ALL, ALL}, false, false, {}},
        {"an empty diff succeeds", {ALL, NONE, ALL}, false, true,
         {{WriteKind::full, 0, PAGE}, {WriteKind::full, 2 * PAGE, PAGE}}},
        {"the storage declines", {FEW, NONE, FEW}, true, true,
         {{WriteKind::full, 0, PAGE}, {WriteKind::full, 2 * PAGE, PAGE}}},
        {"only diffs", {FEW, NONE, FEW}, false, true,
         {{WriteKind::diff, 0, PAGE}, {WriteKind::diff, 2 * PAGE, PAGE}}},
    };
    std::uint32_t state = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // fresh versions of the pages, read back by a lock for the next state
        const std::uint32_t read_state = ++state;
        // Each case takes two new states, the first 2 and 3, the second 4 and 5, so no case reads
        // pages left by the one before.
        storePages(0, 3, read_state);
        m_storage.setDeclineDiffs(c.storage_declines);
        auto wide = std::make_shared<WideLock>(m_wide_context, 0, 3 * PAGE, AccessOptions::read, read_state, ++state,
                                               nullptr, nullptr);
        for (std::uint64_t page = 0; page < 3; ++page) {
            std::uint8_t *bytes = wide->getBuffer() + page * PAGE;
            if (c.pages[page] == FEW) {
                bytes[10] ^= 0xFF;
            } else if (c.pages[page] == ALL) {
                for (std::uint64_t i = 0; i < PAGE; ++i) {
                    bytes[i] ^= 0x55;
                }
            }
        }
        wide->setDirty();
        EXPECT_EQ(wide->tryFlush(FlushMethod::diff), c.flushed);
        EXPECT_EQ(wide->isDirty(), !c.flushed);
        // A reference, so after the full flush below it shows the new write and not the empty list
        // seen here.
        const auto &writes = m_storage.getWrites();
        ASSERT_EQ(writes.size(), c.writes.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].kind, c.writes[i].kind);
            EXPECT_EQ(writes[i].address, Address(c.writes[i].address));
            EXPECT_EQ(writes[i].size, c.writes[i].size);
            EXPECT_EQ(writes[i].state, state);
        }
        if (!c.flushed) {
            EXPECT_TRUE(wide->tryFlush(FlushMethod::full));
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].size, 3 * PAGE);
        }
        m_storage.flush();
        EXPECT_EQ(readBack(0, state, 3 * PAGE), bytesOf(*wide));
    }
    m_storage.setDeclineDiffs(false);
}

// The diff flush writes nothing for a page whose diff is empty, so that page keeps its older
// version: after the flush the range's pages were last written at different states. Reading
// such a range back as one wide lock must expect this (the prefix refuses a wide range whose
// pages' mutations differ).
TEST_F(WideLockTest, EmptyDiffPageKeepsItsOlderState)
{
    auto wide = readWide(3 * PAGE, nullptr);
    wide->getBuffer()[1] ^= 0xFF;
    wide->getBuffer()[2 * PAGE + 1] ^= 0xFF;
    wide->setDirty();
    ASSERT_TRUE(wide->tryFlush(FlushMethod::diff));
    m_storage.flush();
    // Pages 0 and 2 were rewritten at state 2. Page 1 is still found at state 1, yet reading at
    // state 2 gives the right bytes, since they did not change.
    EXPECT_EQ(m_storage.findMutation(0, 2), 2u);
    EXPECT_EQ(m_storage.findMutation(1, 2), 1u);
    EXPECT_EQ(m_storage.findMutation(2, 2), 2u);
    EXPECT_EQ(readBack(0, 2, 3 * PAGE), bytesOf(*wide));
}

// Dirty ranges are 16-bit offsets from the lock's address; pages at 64 KiB and past must see
// exactly their own ranges: the ones that end on the 64 KiB line, and none beyond it.
TEST_F(WideLockTest, PageDiffsPast64KiBSeeOnlyTheirOwnRanges)
{
    // Page 16 starts at 65536, which is 0 in 16 bits. Were its offsets simply cut down, it would
    // pick up page 0's range from 10 to 20.
    constexpr std::uint64_t pages = 17;
    storePages(0, pages, 1);
    auto wide = readWide(pages * PAGE, nullptr);
    // page 0: bytes 10 to 19 changed; page 15, the last below 64 KiB: bytes 100 to 109 written
    // with their own values, which a dirty range reports as changed all the same
    for (std::uint64_t i = 10; i < 20; ++i) {
        wide->getBuffer()[i] ^= 0xFF;
    }
    wide->setDirty(10, 20);
    wide->setDirty(15 * PAGE + 100, 15 * PAGE + 110);

    // getDiffs moves the cursor on by a page with each call, so the pages have to be asked in
    // ascending order from page 0.
    const std::uint8_t *cursor = wide->getCowPtr();
    Diffs diffs;
    for (std::uint64_t page = 0; page < pages; ++page) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(wide->getDiffs(cursor, wide->getBuffer() + page * PAGE, PAGE, diffs));
        const Diffs expected = page == 0 ? Diffs{0, 10, 10} : page == 15 ? Diffs{0, 100, 10} : Diffs{};
        EXPECT_EQ(diffs, expected);
    }

    ASSERT_TRUE(wide->tryFlush(FlushMethod::diff));
    const auto &writes = m_storage.getWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, Address(0));
    EXPECT_EQ(writes[1].address, Address(15 * PAGE));
    for (const auto &write : writes) {
        EXPECT_EQ(write.kind, WriteKind::diff);
    }
    m_storage.flush();
    EXPECT_EQ(readBack(0, 2, pages * PAGE), bytesOf(*wide));
}

TEST_F(WideLockTest, DiffFlushDeclinesWithoutBaseOrInOverflow)
{
    auto unique = readWide(3 * PAGE, nullptr, 2, AccessOptions::unique);
    unique->setDirty();
    EXPECT_FALSE(unique->tryFlush(FlushMethod::diff));

    auto overflow = readWide(3 * PAGE, nullptr);
    // In overflow the diff flush declines as a whole: nothing is written and the lock stays dirty
    // for a full flush.
    overflow->setDirty(0, 0xFFFF);
    EXPECT_FALSE(overflow->tryFlush(FlushMethod::diff));
    EXPECT_TRUE(overflow->isDirty());
    EXPECT_TRUE(m_storage.getWrites().empty());

    auto section = readWide(2 * PAGE + HALF, readResidual(), 2, AccessOptions::no_flush);
    section->getBuffer()[2 * PAGE] ^= 0xFF;
    section->setDirty();
    // With no_flush a full flush reports success without writing, and flushResidual does not mark
    // the residual dirty, so the edit reaches the storage by neither way.
    EXPECT_TRUE(section->tryFlush(FlushMethod::full));
    section->flushResidual();
    EXPECT_FALSE(section->getResLock()->isDirty());
    EXPECT_TRUE(m_storage.getWrites().empty());
}

TEST_F(WideLockTest, CopyDiffsPageByPageAgainstItsSource)
{
    auto source = readWide(2 * PAGE + HALF, readResidual());
    auto residual = readResidual(3);
    // The copy has its own buffer but takes the source's buffer as its base. Changing the source
    // later would therefore change what the copy's diffs are measured against.
    auto copy = std::make_shared<WideLock>(source, 3, AccessFlags{}, residual);
    EXPECT_EQ(copy->getStateNum(), 3u);
    EXPECT_EQ(copy->getResLock(), residual);
    EXPECT_EQ(bytesOf(*copy), bytesOf(*source));
    EXPECT_EQ(copy->getCowPtr(), source->getBuffer());

    copy->getBuffer()[PAGE + 3] ^= 0xFF;
    const std::uint8_t *cursor = copy->getCowPtr();
    Diffs diffs;
    // Page 0 is unchanged, but this call is still needed: it moves the cursor on to page 1.
    ASSERT_TRUE(copy->getDiffs(cursor, copy->getBuffer(), PAGE, diffs));
    EXPECT_TRUE(diffs.empty());
    ASSERT_TRUE(copy->getDiffs(cursor, copy->getBuffer() + PAGE, PAGE, diffs));
    EXPECT_EQ(diffs, (Diffs{0, 3, 1}));
    EXPECT_EQ(cursor, source->getBuffer() + 2 * PAGE);

    // the zero base stays where it is
    WideLock created(m_wide_context, 0, 2 * PAGE, AccessOptions::create, 0, 3, nullptr, nullptr);
    // A created lock is compared with zeros, and m_cow_zero is its base for each page, so the
    // cursor must not advance. In {0, 0, 0} the first two entries mark the zero base and the third
    // is an empty changed run.
    cursor = created.getCowPtr();
    ASSERT_TRUE(created.getDiffs(cursor, created.getBuffer() + PAGE, PAGE, diffs));
    EXPECT_EQ(diffs, (Diffs{0, 0, 0}));
    EXPECT_EQ(cursor, &ResourceLock::m_cow_zero);
}

TEST_F(WideLockTest, RebaseAndUpdateStateNumReplaceTheResidual)
{
    auto absorbed = readResidual();
    auto absorbing = readResidual();
    auto stranger = readResidual();
    auto wide = readWide(2 * PAGE + HALF, absorbed);
    // The map leads from an old lock to its replacement. The wide lock's residual is not a key
    // here, so it stays.
    wide->rebase(LockRebaseMap{{stranger.get(), absorbing}});
    EXPECT_EQ(wide->getResLock(), absorbed);
    wide->rebase(LockRebaseMap{{absorbed.get(), absorbing}});
    EXPECT_EQ(wide->getResLock(), absorbing);

    auto next = readResidual(5);
    // The new state comes with a residual for that state. The wide lock itself becomes dirty and
    // is queued, while the residual's cache stays empty.
    wide->updateStateNum(5, next);
    EXPECT_EQ(wide->getStateNum(), 5u);
    EXPECT_EQ(wide->getResLock(), next);
    EXPECT_TRUE(wide->isDirty());
    EXPECT_EQ(queued(m_wide_cache), 1u);
    EXPECT_EQ(queued(m_dp_cache), 0u);
}
