#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <core/memory/BoundaryLock.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/memory/WideLock.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <testing/ExpectError.hpp>

#include "PrefixTestSupport.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    class PrefixImplTest : public PrefixFixture
    {
    protected:
        static std::uint32_t stateOf(const MemLock &lock)
        {
            return std::dynamic_pointer_cast<DP_Lock>(lock.m_lock)->getStateNum();
        }

        std::uint64_t writesAt(std::uint32_t state) const
        {
            std::uint64_t count = 0;
            for (const auto &write : m_storage->getWrites()) {
                count += write.state == state ? 1 : 0;
            }
            return count;
        }

        // New storage of `pages` patterned pages, committed at state 1; returns their bytes.
        Bytes storePatternedPages(std::uint64_t pages)
        {
            m_storage = std::make_shared<FakeStorage>(PAGE);
            storePages(0, pages, 1);
            Bytes model;
            for (std::uint64_t page = 0; page < pages; ++page) {
                const Bytes bytes = pattern(page, PAGE);
                model.insert(model.end(), bytes.begin(), bytes.end());
            }
            return model;
        }
    };

    using PrefixImplDeathTest = PrefixImplTest;

    constexpr std::uint64_t PAGE = PrefixImplTest::PAGE;
    constexpr std::uint64_t HALF = PAGE / 2;

}

TEST_F(PrefixImplTest, StateNumbersFollowCommitsThatWroteSomething)
{
    auto prefix = open(m_storage);
    EXPECT_EQ(prefix->getStateNum(false), 1u);
    EXPECT_EQ(prefix->getStateNum(true), 0u);
    EXPECT_EQ(prefix->getAccessType(), AccessType::READ_WRITE);
    EXPECT_EQ(&prefix->getStorage(), m_storage.get());

    // nothing mapped for writing: the state stays
    EXPECT_EQ(prefix->commit(), 1u);
    EXPECT_EQ(m_storage->getMaxStateNum(), 0u);
    EXPECT_EQ(m_storage->getBeginCommitCount(), 1u);
    EXPECT_EQ(m_storage->getEndCommitCount(), 1u);

    put(*prefix, 0, pattern(1, 16));
    EXPECT_EQ(prefix->commit(), 2u);
    put(*prefix, 0, pattern(2, 16));
    EXPECT_EQ(prefix->commit(), 3u);
    EXPECT_EQ(prefix->getStateNum(false), 3u);
    EXPECT_EQ(prefix->getStateNum(true), 2u);
    EXPECT_EQ(m_storage->getMaxStateNum(), 2u);

    // a reader works in the newest committed state
    auto reader = open(m_storage->openReader());
    EXPECT_EQ(reader->getStateNum(false), 2u);
    EXPECT_EQ(reader->getStateNum(true), 2u);
    EXPECT_EQ(reader->getAccessType(), AccessType::READ_ONLY);
    EXPECT_EQ(get(*reader, 0, 16), pattern(2, 16));
    EXPECT_TRUE(reader->mapRange(0, 16, AccessOptions::read).m_lock->getAccessOptions()[AccessOptions::unique]);
}

TEST_F(PrefixImplTest, ConstructionRefusesAPageSizeThatIsNotAPowerOfTwo)
{
    expectError<InternalException>([&] { open(std::make_shared<FakeStorage>(3000)); },
                                   "Page size is not a power of 2: 3000");
}

TEST_F(PrefixImplTest, CommitAndCloseTimeThemselvesUnderTheGivenTimer)
{
    auto prefix = open(m_storage);
    ProcessTimer root("root");
    put(*prefix, 0, pattern(1, 16));
    prefix->commit(&root);
    prefix->close(&root);
    EXPECT_TRUE(m_storage->isClosed());
    EXPECT_TRUE(root.getTask().m_sub_tasks.contains("Prefix::commit"));
    EXPECT_TRUE(root.getTask().m_sub_tasks.contains("Prefix::close"));
}

TEST_F(PrefixImplTest, PartialPageWritesReadTheRestOfThePage)
{
    storePages(0, 2, 1);
    auto prefix = open(m_storage);

    // 16 bytes at offset 8 for write alone: read is added, the other bytes keep their contents
    MemLock partial = put(*prefix, 8, pattern(50, 16));
    EXPECT_TRUE(partial.m_lock->getAccessOptions()[AccessOptions::read]);
    Bytes expected = pattern(0, PAGE);
    std::copy_n(pattern(50, 16).begin(), 16, expected.begin() + 8);
    EXPECT_EQ(get(*prefix, 0, PAGE), expected);

    // exactly one aligned page for write alone reads nothing
    MemLock whole = prefix->mapRange(PAGE, PAGE, AccessOptions::write);
    EXPECT_FALSE(whole.m_lock->getAccessOptions()[AccessOptions::read]);
    EXPECT_EQ(bytesOf(whole, PAGE), Bytes(PAGE, 0));
}

TEST_F(PrefixImplTest, ReadingAnUnwrittenPageFailsAndCachesNothing)
{
    auto prefix = open(m_storage);
    expectError<IOException>([&] { prefix->mapRange(3 * PAGE, 16, AccessOptions::read); },
                             "Mutation not found: page 3");
    expectError<IOException>([&] { prefix->mapRange(3 * PAGE, 3 * PAGE, AccessOptions::read); },
                             "Mutation not found: page 3");
    EXPECT_TRUE(prefix->getCache().empty());
}

TEST_F(PrefixImplTest, WideRangesOfThreePagesMustStartOnAPage)
{
    auto prefix = open(m_storage);
    expectError<InternalException>([&] { prefix->mapRange(100, 2 * PAGE, AccessOptions::write); },
                                   "Unaligned wide range: 100");
}

TEST_F(PrefixImplTest, BoundaryRangeKeepsTheCommittedBytesForASnapshot)
{
    auto prefix = open(m_storage);
    const Address address = PAGE - 8;
    {
        MemLock first = put(*prefix, address, pattern(1, 16));
        auto boundary = std::dynamic_pointer_cast<BoundaryLock>(first.m_lock);
        ASSERT_TRUE(boundary);
        EXPECT_EQ(boundary->getLhs()->getAddress(), Address(0));
        EXPECT_EQ(boundary->getRhs()->getAddress(), Address(PAGE));
        EXPECT_EQ(boundary->getLhsSize(), 8u);
    }
    EXPECT_EQ(prefix->commit(), 2u);
    put(*prefix, address, pattern(2, 16));
    EXPECT_EQ(get(*prefix, address, 16), pattern(2, 16));
    EXPECT_EQ(get(*prefix->getSnapshot(1), address, 16), pattern(1, 16));
    prefix->commit();
    EXPECT_EQ(get(*open(m_storage->reopen(AccessType::READ_ONLY)), address, 16), pattern(2, 16));
}

TEST_F(PrefixImplTest, WideRangeTakesItsPartialLastPageFromTheResidual)
{
    storePages(0, 3, 1);
    auto prefix = open(m_storage);
    MemLock range = prefix->mapRange(0, 2 * PAGE + HALF, AccessOptions::read);
    auto wide = std::dynamic_pointer_cast<WideLock>(range.m_lock);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), 2 * PAGE + HALF);
    ASSERT_TRUE(wide->getResLock());
    EXPECT_EQ(wide->getResLock()->getAddress(), Address(2 * PAGE));
    Bytes expected = pattern(0, PAGE);
    for (std::uint64_t page : {1, 2}) {
        const Bytes bytes = pattern(page, PAGE);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(bytesOf(range, 2 * PAGE + HALF), Bytes(expected.begin(), expected.begin() + 2 * PAGE + HALF));

    // the other half of the last page belongs to other records and reads through the same lock
    MemLock rest = prefix->mapRange(2 * PAGE + HALF, HALF, AccessOptions::read);
    EXPECT_EQ(rest.m_lock, std::static_pointer_cast<ResourceLock>(wide->getResLock()));
    EXPECT_EQ(bytesOf(rest, HALF), Bytes(expected.begin() + 2 * PAGE + HALF, expected.end()));
}

TEST_F(PrefixImplTest, WideWriteAfterReopenReadsTheCommittedStateIntoANewVersion)
{
    storePages(0, 2, 4);
    auto prefix = open(m_storage->reopen(AccessType::READ_WRITE));
    ASSERT_EQ(prefix->getStateNum(false), 5u);
    MemLock range = prefix->mapRange(0, 2 * PAGE, {AccessOptions::read, AccessOptions::write});
    EXPECT_EQ(stateOf(range), 5u);
    Bytes expected = pattern(0, PAGE);
    const Bytes second = pattern(1, PAGE);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytesOf(range, 2 * PAGE), expected);
}

TEST_F(PrefixImplTest, WideRangeWithPagesOfDifferentStatesReadsTheNewestOfEach)
{
    const std::uint64_t size = 3 * PAGE;
    auto prefix = open(m_storage);
    put(*prefix, 0, pattern(1, size));
    ASSERT_EQ(prefix->commit(), 2u);
    Bytes expected = pattern(1, size);
    for (std::uint64_t offset : {std::uint64_t(100), 2 * PAGE + 7}) {
        patch(*prefix, 0, size, offset, pattern(offset, 8));
        std::copy_n(pattern(offset, 8).begin(), 8, expected.begin() + offset);
    }
    ASSERT_EQ(prefix->commit(), 3u);
    // the diff flush left the unchanged middle page at the older state
    ASSERT_EQ(m_storage->findMutation(0, 2), 2u);
    ASSERT_EQ(m_storage->findMutation(1, 2), 1u);
    ASSERT_EQ(m_storage->findMutation(2, 2), 2u);
    prefix.reset();

    auto reopened = open(m_storage->reopen(AccessType::READ_WRITE));
    EXPECT_EQ(get(*reopened, 0, size), expected);
    EXPECT_EQ(get(*reopened->getSnapshot(2), 0, size), expected);
    EXPECT_EQ(get(*reopened->getSnapshot(1), 0, size), pattern(1, size));
    MemLock range = reopened->mapRange(0, size, {AccessOptions::read, AccessOptions::write});
    EXPECT_EQ(bytesOf(range, size), expected);
    EXPECT_EQ(get(*open(m_storage->openReader()), 0, size), expected);
}

// An address whose range was freed, taken again by a range of another size: more or fewer
// pages, the same pages with a longer or shorter last one, or another boundary range. The new
// range is a mapping of its own size over the same bytes: it shows what the pages hold, its
// writes are committed, and the neighbours written meanwhile just past either range keep their
// bytes. The earlier version is kept by the recycler, has died, or is still mapped; the new
// range comes after a commit, or in the same transaction (then only past both ranges is a
// neighbour written), perhaps inside an atomic section.
TEST_F(PrefixImplTest, ARangeOfAnotherSizeAtAnAddressIsAMappingOfItsOwnOverTheSameBytes)
{
    constexpr std::uint64_t PAGES = 7;
    constexpr std::uint64_t QUARTER = PAGE / 4;
    constexpr Address WIDE = PAGE;
    constexpr Address BOUNDARY = 2 * PAGE - 100;
    enum Old
    {
        recycled,
        expired,
        held
    };
    const struct
    {
        const char *name;
        Address address;
        std::uint64_t old_size;
        std::uint64_t new_size;
        Old old;
        bool same_transaction;
        bool section;
    } cases[] = {
        {"more pages", WIDE, 3 * PAGE, 4 * PAGE, recycled, false, false},
        {"more pages, the old version dead", WIDE, 3 * PAGE, 4 * PAGE, expired, false, false},
        {"more pages, same transaction", WIDE, 3 * PAGE, 4 * PAGE, recycled, true, false},
        {"more pages, in a section of the same transaction", WIDE, 3 * PAGE, 4 * PAGE, recycled, true, true},
        {"fewer pages", WIDE, 4 * PAGE, 3 * PAGE, recycled, false, false},
        {"fewer pages, ending in a partial one", WIDE, 4 * PAGE, 2 * PAGE + HALF, recycled, false, false},
        {"a partial last page to whole pages, same transaction", WIDE, 2 * PAGE + HALF, 4 * PAGE, recycled, true,
         false},
        {"a longer last page", WIDE, 2 * PAGE + HALF, 2 * PAGE + 3 * QUARTER, recycled, false, false},
        {"a longer last page, same transaction", WIDE, 2 * PAGE + HALF, 2 * PAGE + 3 * QUARTER, recycled, true,
         false},
        {"a shorter last page", WIDE, 2 * PAGE + 3 * QUARTER, 2 * PAGE + HALF, recycled, false, false},
        {"a shorter last page, same transaction", WIDE, 2 * PAGE + 3 * QUARTER, 2 * PAGE + HALF, recycled, true,
         false},
        {"a longer boundary range", BOUNDARY, 150, 300, held, false, false},
        {"a longer boundary range, same transaction", BOUNDARY, 150, 300, held, true, false},
        {"a longer boundary range, in a section of the same transaction", BOUNDARY, 150, 300, held, true, true},
        {"a shorter boundary range", BOUNDARY, 300, 150, held, false, false},
    };
    const auto run = [&](const auto &c) {
        Bytes model = storePatternedPages(PAGES);
        CacheRecycler recycler(1 << 24, m_dirty_bytes);
        auto prefix = open(m_storage, &recycler);
        std::uint64_t seed = 100;
        // Maps the range as a handle's first write does, checks what it shows, writes new bytes.
        const auto write = [&](Address address, std::uint64_t size) {
            MemLock lock = prefix->mapRange(address, size, {AccessOptions::read, AccessOptions::write});
            EXPECT_EQ(bytesOf(lock, size), slice(model, address, size)) << size << " bytes mapped at " << address;
            const Bytes bytes = pattern(seed++, size);
            std::memcpy(lock.m_buffer, bytes.data(), size);
            lock.modify();
            std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(address));
            return lock;
        };

        MemLock old = write(c.address, c.old_size);
        if (c.old != held) {
            old.release();
        }
        if (!c.same_transaction) {
            prefix->commit();
            if (c.old == expired) {
                recycler.clear();
            }
        }
        const Address old_end = c.address + c.old_size;
        const Address new_end = c.address + c.new_size;
        for (const Address neighbour : {old_end, new_end}) {
            if (!c.same_transaction || neighbour == std::max(old_end, new_end)) {
                write(neighbour, 64);
            }
        }
        if (!c.same_transaction) {
            prefix->commit();
        }
        if (c.section) {
            prefix->beginAtomic();
        }
        write(c.address, c.new_size);
        if (c.section) {
            prefix->endAtomic();
        }
        prefix->commit();
        old.release();
        prefix.reset();

        auto reopened = open(m_storage->reopen(AccessType::READ_WRITE));
        for (std::uint64_t page = 0; page < PAGES; ++page) {
            EXPECT_EQ(get(*reopened, page * PAGE, PAGE), slice(model, page * PAGE, PAGE)) << "page " << page;
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(run(c));
    }
}

TEST_F(PrefixImplTest, FirstWriteOfAStateMovesAnUnsharedVersionAndCopiesAHeldOne)
{
    CacheRecycler recycler(1 << 24, m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    std::weak_ptr<ResourceLock> first;
    {
        MemLock a = put(*prefix, 0, pattern(1, PAGE));
        MemLock b = prefix->mapRange(0, PAGE, AccessOptions::write);
        EXPECT_EQ(a.m_lock, b.m_lock);
        first = a.m_lock;
    }
    prefix->commit();

    // clean and held by the recycler alone: moved to state 2 in place
    MemLock moved = put(*prefix, 0, pattern(2, 16));
    EXPECT_EQ(moved.m_lock, first.lock());
    EXPECT_EQ(stateOf(moved), 2u);
    prefix->commit();

    // held by a mapping: copied, and the mapping keeps the bytes of state 2
    MemLock held = prefix->mapRange(0, PAGE, AccessOptions::read);
    EXPECT_EQ(held.m_lock, first.lock());
    MemLock copy = put(*prefix, 0, pattern(3, 16));
    EXPECT_NE(copy.m_lock, held.m_lock);
    EXPECT_EQ(stateOf(copy), 3u);
    EXPECT_EQ(bytesOf(held, 16), pattern(2, 16));
    EXPECT_EQ(get(*prefix, 0, 16), pattern(3, 16));
    EXPECT_EQ(get(*prefix->getSnapshot(2), 0, 16), pattern(2, 16));
}

TEST_F(PrefixImplTest, SnapshotStatesAreBoundedByTheLastCommit)
{
    storePages(0, 1, 5);
    auto writer = open(m_storage->reopen(AccessType::READ_WRITE));
    auto reader = open(m_storage->openReader());
    auto fresh = open(std::make_shared<FakeStorage>(PAGE));
    ASSERT_EQ(writer->getStateNum(false), 6u);
    ASSERT_EQ(reader->getStateNum(false), 5u);

    const std::string not_available = "Requested state number is not available (px): ";
    struct Case
    {
        PrefixImpl *prefix;
        std::optional<std::uint32_t> state;
        std::string error;
    };
    const Case cases[] = {
        {fresh.get(), {}, "Unable to create snapshot, no data transaction yet"},
        {fresh.get(), 0, not_available + "0"},
        {fresh.get(), 1, not_available + "1"},
        {writer.get(), 6, not_available + "6"},
        {writer.get(), 0, not_available + "0"},
        {reader.get(), 6, not_available + "6"},
        {reader.get(), 0, not_available + "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        expectError<InputException>([&] { c.prefix->getSnapshot(c.state); }, c.error);
    }
    for (PrefixImpl *prefix : {writer.get(), reader.get()}) {
        EXPECT_EQ(prefix->getSnapshot()->getStateNum(false), 5u);
        EXPECT_EQ(prefix->getSnapshot(5)->getStateNum(false), 5u);
        EXPECT_EQ(get(*prefix->getSnapshot(5), 0, 16), pattern(0, 16));
    }
}

TEST_F(PrefixImplTest, SnapshotInsideAnAtomicSectionShowsTheLastCommit)
{
    auto prefix = open(m_storage);
    put(*prefix, 0, pattern(1, 16));
    ASSERT_EQ(prefix->commit(), 2u);
    put(*prefix, 0, pattern(2, 16));
    prefix->beginAtomic();
    put(*prefix, 0, pattern(3, 16));
    // the open transaction's bytes reach the storage under memory pressure
    prefix->flushDirty(1 << 20);

    auto snapshot = prefix->getSnapshot();
    EXPECT_EQ(snapshot->getStateNum(false), 1u);
    EXPECT_EQ(get(*snapshot, 0, 16), pattern(1, 16));
    expectError<InputException>([&] { prefix->getSnapshot(2); },
                                "Requested state number is not available (px): 2");
    prefix->endAtomic();
    EXPECT_EQ(get(*prefix, 0, 16), pattern(3, 16));
}

TEST_F(PrefixImplTest, AtomicSectionsNestAndMergeOrCancel)
{
    // page 0 carries the state counter; pages 1 to 3, a boundary range over pages 4 and 5
    // and a wide range over pages 6 to 8 carry the data
    const Address boundary = 5 * PAGE - 8;
    const Address wide = 6 * PAGE;
    const std::uint64_t wide_size = 2 * PAGE + HALF;
    struct Step
    {
        std::string name;
        std::function<void(Prefix &)> run;
        // seeds of pages 1, 2, 3, the boundary range and the wide range after the run
        std::vector<std::uint64_t> seeds;
    };
    auto write = [&](Prefix &prefix, std::uint64_t seed, std::vector<int> targets) {
        for (int target : targets) {
            if (target < 4) {
                put(prefix, target * PAGE + 8, pattern(seed + target, 32));
            } else if (target == 4) {
                put(prefix, boundary, pattern(seed + target, 16));
            } else {
                put(prefix, wide, pattern(seed + target, wide_size));
            }
        }
    };
    const Step steps[] = {
        {"cancel restores every byte",
         [&](Prefix &p) {
             p.beginAtomic();
             write(p, 20, {1, 2, 3, 4, 5});
             p.cancelAtomic();
         },
         {10, 10, 10, 10, 10}},
        {"end keeps the bytes",
         [&](Prefix &p) {
             p.beginAtomic();
             write(p, 20, {1, 4, 5});
             p.endAtomic();
         },
         {20, 10, 10, 20, 20}},
        {"inner cancel, outer end",
         [&](Prefix &p) {
             p.beginAtomic();
             write(p, 20, {1, 4});
             p.beginAtomic();
             write(p, 30, {1, 2, 5});
             p.cancelAtomic();
             p.endAtomic();
         },
         {20, 10, 10, 20, 10}},
        {"two ends",
         [&](Prefix &p) {
             p.beginAtomic();
             write(p, 20, {1, 5});
             p.beginAtomic();
             EXPECT_EQ(p.getStateNum(false), 7u);
             write(p, 30, {2, 4, 5});
             p.endAtomic();
             write(p, 40, {3});
             p.endAtomic();
         },
         {20, 30, 40, 30, 30}},
        {"outer cancel drops the merged inner section",
         [&](Prefix &p) {
             p.beginAtomic();
             write(p, 20, {1});
             p.beginAtomic();
             write(p, 30, {2, 4, 5});
             p.endAtomic();
             p.cancelAtomic();
         },
         {10, 10, 10, 10, 10}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        m_storage = std::make_shared<FakeStorage>(PAGE);
        auto prefix = open(m_storage);
        write(*prefix, 0, {1, 2, 3, 4, 5});
        commitStates(*prefix, 6);
        ASSERT_EQ(prefix->getStateNum(false), 7u);
        // the open transaction holds its own bytes before the section
        write(*prefix, 10, {1, 2, 3, 4, 5});

        prefix->beginAtomic();
        EXPECT_EQ(prefix->getStateNum(false), 7u);
        EXPECT_EQ(prefix->getStateNum(true), 6u);
        MemLock written = prefix->mapRange(PAGE, 16, AccessOptions::write);
        EXPECT_EQ(stateOf(written), 8u);
        EXPECT_TRUE(written.m_lock->getAccessOptions()[AccessOptions::no_flush]);
        // a read makes no version of the section
        EXPECT_FALSE(prefix->mapRange(0, 16, AccessOptions::read).m_lock->getAccessOptions()[AccessOptions::no_flush]);
        written.release();
        prefix->cancelAtomic();
        step.run(*prefix);
        EXPECT_EQ(prefix->getStateNum(false), 7u);

        auto check = [&](Prefix &p) {
            for (int target = 1; target < 4; ++target) {
                EXPECT_EQ(get(p, target * PAGE + 8, 32), pattern(step.seeds[target - 1] + target, 32)) << target;
            }
            EXPECT_EQ(get(p, boundary, 16), pattern(step.seeds[3] + 4, 16));
            EXPECT_EQ(get(p, wide, wide_size), pattern(step.seeds[4] + 5, wide_size));
        };
        check(*prefix);
        EXPECT_EQ(prefix->commit(), 8u);
        // nothing was ever written at a section's state
        EXPECT_EQ(writesAt(8), 0u);
        EXPECT_EQ(writesAt(9), 0u);
        check(*open(m_storage->reopen(AccessType::READ_ONLY)));
    }
}

// An end or a cancel without an open section fails and leaves the state and the bytes as they were.
TEST_F(PrefixImplTest, UnpairedEndAndCancelChangeNothing)
{
    auto prefix = open(m_storage);
    put(*prefix, 0, pattern(1, 16));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expectError<InternalException>([&] { prefix->endAtomic(); }, "endAtomic without beginAtomic");
        expectError<InternalException>([&] { prefix->cancelAtomic(); }, "cancelAtomic without beginAtomic");
        EXPECT_EQ(prefix->getStateNum(false), 1u);
        EXPECT_EQ(get(*prefix, 0, 16), pattern(round + 1, 16));
        prefix->beginAtomic();
        put(*prefix, 0, pattern(2, 16));
        prefix->endAtomic();
    }
    EXPECT_EQ(prefix->commit(), 2u);
    EXPECT_EQ(get(*prefix->getSnapshot(), 0, 16), pattern(2, 16));
}

TEST_F(PrefixImplTest, SectionPagesStayInMemoryUnderPressure)
{
    constexpr std::uint64_t PAGES = 32;
    // pages 0 to 63 are written, pages from FRESH on only read, one at a time
    constexpr std::uint64_t FRESH = 100;
    storePages(0, 2 * PAGES, 1);
    storePages(FRESH, 2 * PAGES, 1);
    std::shared_ptr<PrefixImpl> prefix;
    std::uint64_t flushed = 0;
    std::uint64_t tick = 0;
    CacheRecycler recycler(
        8 * (2 * PAGE + ResourceLock::LOCK_OVERHEAD), m_dirty_bytes, {},
        [&](std::uint64_t bytes) { flushed += prefix->flushDirty(bytes); }, {},
        [&] { return tick += CacheRecycler::MAX_BACK_OFF_NS; });
    prefix = open(m_storage, &recycler);

    // dirty pages of the open transaction, then a section over them and others
    for (std::uint64_t page = 0; page < PAGES; ++page) {
        put(*prefix, page * PAGE + 8, pattern(100 + page, 8));
    }
    prefix->beginAtomic();
    for (std::uint64_t page = 0; page < 2 * PAGES; ++page) {
        put(*prefix, page * PAGE + 16, pattern(200 + page, 8));
        EXPECT_EQ(get(*prefix, (FRESH + page) * PAGE, 8), slice(pattern(FRESH + page, PAGE), 0, 8));
    }
    EXPECT_GT(flushed, 0u);
    EXPECT_GT(writesAt(2), 0u);
    EXPECT_EQ(writesAt(3), 0u);
    prefix->endAtomic();
    EXPECT_EQ(writesAt(3), 0u);
    ASSERT_EQ(prefix->commit(), 3u);
    EXPECT_EQ(writesAt(3), 0u);

    auto reader = open(m_storage->reopen(AccessType::READ_ONLY));
    for (std::uint64_t page = 0; page < 2 * PAGES; ++page) {
        Bytes expected = pattern(page, PAGE);
        if (page < PAGES) {
            std::copy_n(pattern(100 + page, 8).begin(), 8, expected.begin() + 8);
        }
        std::copy_n(pattern(200 + page, 8).begin(), 8, expected.begin() + 16);
        EXPECT_EQ(get(*reader, page * PAGE, PAGE), expected) << page;
    }
    reader.reset();
    prefix.reset();
}

TEST_F(PrefixImplTest, RefreshHidesExactlyThePagesAnotherProcessChanged)
{
    auto writer = open(m_storage);
    for (std::uint64_t page = 0; page < 3; ++page) {
        put(*writer, page * PAGE, pattern(page, PAGE));
    }
    put(*writer, 4 * PAGE, pattern(4, 3 * PAGE));
    writer->commit();

    auto reader = open(m_storage->openReader());
    ASSERT_EQ(reader->getStateNum(false), 1u);
    std::vector<MemLock> before;
    for (std::uint64_t page = 0; page < 3; ++page) {
        before.push_back(reader->mapRange(page * PAGE, PAGE, AccessOptions::read));
    }
    MemLock wide_before = reader->mapRange(4 * PAGE, 3 * PAGE, AccessOptions::read);

    // nothing new: false, and nothing changes
    EXPECT_FALSE(reader->refresh());
    EXPECT_EQ(reader->getStateNum(false), 1u);
    EXPECT_EQ(reader->mapRange(PAGE, PAGE, AccessOptions::read), before[1]);

    patch(*writer, PAGE, PAGE, 8, pattern(11, 8));
    // only the middle page of the wide range changes
    patch(*writer, 4 * PAGE, 3 * PAGE, PAGE + 8, pattern(44, 8));
    writer->commit();
    EXPECT_EQ(get(*reader, PAGE + 8, 8), slice(pattern(1, PAGE), 8, 8));

    EXPECT_TRUE(reader->refresh());
    EXPECT_EQ(reader->getStateNum(false), 2u);
    EXPECT_EQ(reader->mapRange(0, PAGE, AccessOptions::read), before[0]);
    EXPECT_EQ(reader->mapRange(2 * PAGE, PAGE, AccessOptions::read), before[2]);
    MemLock changed = reader->mapRange(PAGE, PAGE, AccessOptions::read);
    EXPECT_NE(changed, before[1]);
    EXPECT_EQ(bytesOf(changed.getSubrange(8), 8), pattern(11, 8));
    EXPECT_EQ(bytesOf(before[1].getSubrange(8), 8), slice(pattern(1, PAGE), 8, 8));
    MemLock wide_changed = reader->mapRange(4 * PAGE, 3 * PAGE, AccessOptions::read);
    EXPECT_NE(wide_changed, wide_before);
    EXPECT_EQ(bytesOf(wide_changed.getSubrange(PAGE + 8), 8), pattern(44, 8));
}

TEST_F(PrefixImplTest, StatisticsReportTheDirtyPages)
{
    storePages(0, 1, 1);
    auto prefix = open(m_storage);
    // an overwritten stored page has no diff base; a new page is diffed against zeros
    put(*prefix, 0, pattern(5, PAGE));
    put(*prefix, PAGE, pattern(6, PAGE));
    std::vector<std::pair<std::string, std::uint64_t>> stats;
    prefix->getStats([&](const std::string &name, std::uint64_t value) { stats.emplace_back(name, value); });
    ASSERT_GT(prefix->getDirtySize(), 0u);
    EXPECT_EQ(prefix->getDirtySize(), m_dirty_bytes.load());
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"dirty_cache_bytes", prefix->getDirtySize()}, {"dirty_dp_total", 2}, {"dirty_dp_cow", 1}};
    EXPECT_EQ(stats, expected);

    EXPECT_GT(prefix->flushDirty(1), 0u);
    EXPECT_EQ(m_storage->getWrites().size(), 1u);
    prefix->commit();
    EXPECT_EQ(prefix->getDirtySize(), 0u);
    prefix->cleanup();
    EXPECT_TRUE(prefix->getCache().empty());
}

// The outer section's boundary lock, whose bytes predate the inner write, must not keep serving
// the range after the inner section merges.
TEST_F(PrefixImplTest, BoundaryWriteOfANestedSectionReachesTheEnclosingState)
{
    auto prefix = open(m_storage);
    const Address address = PAGE - 8;
    put(*prefix, address, pattern(1, 16));
    prefix->commit();
    prefix->beginAtomic();
    put(*prefix, address, pattern(2, 16));
    prefix->beginAtomic();
    put(*prefix, address, pattern(3, 16));
    prefix->endAtomic();
    EXPECT_EQ(get(*prefix, address, 16), pattern(3, 16));
    prefix->endAtomic();
    prefix->commit();
    EXPECT_EQ(get(*open(m_storage->reopen(AccessType::READ_ONLY)), address, 16), pattern(3, 16));
}

// A wide version that takes over a section's wide lock must hand its tail to that lock's
// residual: it was rebuilt, for the innermost section's write, over that section's residual,
// which an earlier merge folded away.
TEST_F(PrefixImplTest, WideTailWrittenInNestedSectionsSurvivesTheirMerges)
{
    auto prefix = open(m_storage);
    const std::uint64_t size = PAGE + HALF;
    const Address boundary = 2 * PAGE - 8;
    put(*prefix, 0, pattern(1, size));
    put(*prefix, boundary, pattern(2, 16));
    prefix->commit();
    // written out and dropped: the range's version of this state is rebuilt on demand
    patch(*prefix, 0, size, 8, pattern(3, 8));
    prefix->flushDirty(1 << 20);
    prefix->beginAtomic();
    put(*prefix, boundary, pattern(4, 16));
    prefix->beginAtomic();
    prefix->beginAtomic();
    patch(*prefix, 0, size, PAGE + 8, pattern(5, 8));
    prefix->endAtomic();
    prefix->endAtomic();
    prefix->endAtomic();
    prefix->commit();
    auto reader = open(m_storage->reopen(AccessType::READ_ONLY));
    EXPECT_EQ(slice(get(*reader, 0, size), PAGE + 8, 8), pattern(5, 8));
    EXPECT_EQ(get(*reader, boundary, 16), pattern(4, 16));
}

// A version of a wide range rebuilt or read inside a section took that section's copy of its
// last page as residual but was entered at the open state, so a later write of the range there
// handed its tail to a copy that the section's end or cancel had left behind.
TEST_F(PrefixImplTest, WideTailWrittenAfterASectionMappedTheRangeReachesTheStorage)
{
    const std::uint64_t size = PAGE + HALF;
    const Address neighbour = PAGE + HALF + 8;
    struct Case
    {
        std::string name;
        // what the section does with the range once it is dropped from the cache
        std::function<void(PrefixImpl &, std::vector<MemLock> &)> section;
        // of the bytes after the range in its last page, as the section leaves them
        std::uint64_t neighbour_seed;
    };
    const Case cases[] = {
        {"read after a write of the last page, then end",
         [&](PrefixImpl &p, std::vector<MemLock> &held) {
             p.beginAtomic();
             put(p, neighbour, pattern(2, 8));
             held.push_back(p.mapRange(0, size, AccessOptions::read));
             p.endAtomic();
         },
         2},
        {"read with the version forgotten, then cancel",
         [&](PrefixImpl &p, std::vector<MemLock> &held) {
             p.cleanup();
             p.beginAtomic();
             put(p, neighbour, pattern(2, 8));
             held.push_back(p.mapRange(0, size, AccessOptions::read));
             p.cancelAtomic();
         },
         1},
        {"patch in a nested section that ends, then cancel",
         [&](PrefixImpl &p, std::vector<MemLock> &) {
             p.beginAtomic();
             p.beginAtomic();
             patch(p, 0, size, PAGE + 8, pattern(2, 8));
             p.endAtomic();
             p.cancelAtomic();
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_storage = std::make_shared<FakeStorage>(PAGE);
        CacheRecycler recycler(1 << 24, m_dirty_bytes);
        auto prefix = open(m_storage, &recycler);
        put(*prefix, 0, pattern(1, size));
        put(*prefix, neighbour, pattern(1, 8));
        // the range's version is written and dropped; the last page stays dirty
        prefix->flushDirty(1);
        recycler.clear();
        std::vector<MemLock> held;
        c.section(*prefix, held);
        put(*prefix, 0, pattern(3, size));
        held.clear();
        prefix->commit();
        auto reader = open(m_storage->reopen(AccessType::READ_ONLY));
        EXPECT_EQ(get(*reader, 0, size), pattern(3, size));
        EXPECT_EQ(get(*reader, neighbour, 8), pattern(c.neighbour_seed, 8));
    }
}

// Pages mapped in the current state are served again from the fast page table, reads in place
// through mapForWalk; a lock that the recycler lets go leaves the table first, so that nothing
// reads a dropped page, whichever of the prefix and the recycler goes first.
TEST_F(PrefixImplTest, FastPathServesOnlyPagesTheRecyclerHolds)
{
    for (const bool recycler_first : {false, true}) {
        SCOPED_TRACE(recycler_first ? "recycler destroyed first" : "prefix destroyed first");
        auto recycler = std::make_unique<CacheRecycler>(64 * (2 * PAGE + 160), m_dirty_bytes);
        auto prefix = open(m_storage, recycler.get());
        for (std::uint64_t page = 0; page < 4; ++page) {
            put(*prefix, page * PAGE, pattern(page, PAGE));
        }
        prefix->commit();
        for (std::uint64_t page = 0; page < 4; ++page) {
            prefix->mapRange(page * PAGE, 8, AccessOptions::read);
        }
        FastPageTable::Hit hit;
        ASSERT_TRUE(prefix->getCache().getFastPages().find(2, hit));
        MemLock keep;
        const std::uint8_t *bytes = prefix->mapForWalk(2 * PAGE + 8, 8, keep);
        EXPECT_EQ(Bytes(bytes, bytes + 8), slice(pattern(2, PAGE), 8, 8));
        EXPECT_EQ(keep.use_count(), 0) << "a page of the table is read in place";

        // dropped by the recycler: out of the table, read again from the storage
        recycler->resize(0);
        EXPECT_FALSE(prefix->getCache().getFastPages().find(2, hit));
        bytes = prefix->mapForWalk(2 * PAGE + 8, 8, keep);
        EXPECT_EQ(Bytes(bytes, bytes + 8), slice(pattern(2, PAGE), 8, 8));
        EXPECT_GT(keep.use_count(), 0);
        keep.release();
        recycler->resize(64 * (2 * PAGE + 160));

        // a write of the state takes the fast path once the page holds the state's own version
        patch(*prefix, PAGE, PAGE, 16, pattern(9, 4));
        EXPECT_EQ(get(*prefix, PAGE + 16, 4), pattern(9, 4));
        ASSERT_TRUE(prefix->getCache().getFastPages().find(1, hit));
        EXPECT_TRUE(hit.m_own_state);
        EXPECT_EQ(prefix->mapRange(PAGE, PAGE, AccessOptions::write).m_lock.get(),
                  static_cast<ResourceLock *>(hit.m_lock));
        prefix->commit();
        for (std::uint64_t page = 0; page < 4; ++page) {
            prefix->mapRange(page * PAGE, 8, AccessOptions::read);
        }
        if (recycler_first) {
            recycler.reset();
            prefix.reset();
        } else {
            prefix.reset();
            recycler->resize(0);
            recycler.reset();
        }
    }
}

// A range pinned in place stays readable as it was while the pin is held: the recycler lets go
// of every other page and maps new ones, the prefix moves on a state; a range over two pages or
// a page the table lacks is not pinned.
TEST_F(PrefixImplTest, PinnedRangesOutliveTheRecyclersEvictions)
{
    CacheRecycler recycler(64 * (2 * PAGE + 160), m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    for (std::uint64_t page = 0; page < 4; ++page) {
        put(*prefix, page * PAGE, pattern(page, PAGE));
    }
    prefix->commit();
    prefix->mapRange(2 * PAGE, 8, AccessOptions::read);

    std::shared_ptr<ResourceLock> pin;
    EXPECT_EQ(prefix->pinForRead(2 * PAGE - 8, 16, pin), nullptr) << "over two pages";
    EXPECT_EQ(prefix->pinForRead(3 * PAGE, 8, pin), nullptr) << "not in the table";
    EXPECT_FALSE(pin);
    const std::uint8_t *bytes = prefix->pinForRead(2 * PAGE + 100, 64, pin);
    ASSERT_NE(bytes, nullptr);
    ASSERT_TRUE(pin);
    EXPECT_EQ(Bytes(bytes, bytes + 64), slice(pattern(2, PAGE), 100, 64));

    recycler.resize(0);
    recycler.resize(64 * (2 * PAGE + 160));
    for (std::uint64_t page = 8; page < 40; ++page) {
        put(*prefix, page * PAGE, pattern(page, PAGE));
    }
    prefix->commit();
    put(*prefix, 2 * PAGE, pattern(7, PAGE));
    EXPECT_EQ(Bytes(bytes, bytes + 64), slice(pattern(2, PAGE), 100, 64)) << "what was pinned, as it was";
    EXPECT_EQ(get(*prefix, 2 * PAGE + 100, 64), slice(pattern(7, PAGE), 100, 64));
    pin.reset();
}

// The fast path answers only for the state a prefix works in: never with a version of an older
// state for a write, a version a cancelled section made, another prefix's page (all sharing one
// recycler), a page hidden by a refresh, or what a snapshot reads.
TEST_F(PrefixImplTest, FastPathNeverServesALockOfAnotherStateSectionOrPrefix)
{
    CacheRecycler recycler(64 * (2 * PAGE + 160), m_dirty_bytes);
    auto writer = open(m_storage, &recycler);
    put(*writer, 0, pattern(0, PAGE));
    put(*writer, PAGE, pattern(1, PAGE));
    writer->commit();
    auto reader = open(m_storage->openReader(), &recycler);
    auto other = open(std::make_shared<FakeStorage>(PAGE), &recycler);
    put(*other, 0, pattern(50, PAGE));
    const auto served = [](const PrefixImpl &prefix, std::uint64_t page) {
        FastPageTable::Hit hit;
        return prefix.getCache().getFastPages().find(page, hit);
    };

    // read versions of state 1 fill the table of state 2; a write makes state 2's own
    EXPECT_EQ(get(*writer, 0, 8), pattern(0, 8));
    EXPECT_EQ(get(*writer, PAGE, 8), slice(pattern(1, PAGE), 0, 8));
    ASSERT_TRUE(served(*writer, 0));
    patch(*writer, 0, PAGE, 0, pattern(20, 8));
    EXPECT_EQ(stateOf(writer->mapRange(0, 8, AccessOptions::write)), 2u);
    EXPECT_EQ(get(*writer, 0, 8), pattern(20, 8));

    // another prefix and a reader of the same storage, in between: each its own page 0
    EXPECT_EQ(get(*other, 0, 8), pattern(50, 8));
    EXPECT_EQ(get(*reader, 0, 8), pattern(0, 8));
    EXPECT_EQ(get(*writer, 0, 8), pattern(20, 8));
    EXPECT_EQ(get(*other, 0, 8), pattern(50, 8));
    EXPECT_EQ(get(*reader, 0, 8), pattern(0, 8));

    // a cancelled section leaves nothing behind; an ended one its writes in state 2
    writer->beginAtomic();
    patch(*writer, PAGE, PAGE, 0, pattern(30, 8));
    EXPECT_EQ(get(*writer, PAGE, 8), pattern(30, 8));
    EXPECT_FALSE(served(*writer, 1)) << "nothing is served inside a section";
    writer->cancelAtomic();
    EXPECT_EQ(get(*writer, PAGE, 8), slice(pattern(1, PAGE), 0, 8));
    EXPECT_EQ(stateOf(writer->mapRange(PAGE, 8, AccessOptions::read)), 1u);
    writer->beginAtomic();
    patch(*writer, PAGE, PAGE, 0, pattern(31, 8));
    writer->endAtomic();
    EXPECT_EQ(get(*writer, PAGE, 8), pattern(31, 8));
    EXPECT_EQ(stateOf(writer->mapRange(PAGE, 8, AccessOptions::read)), 2u);

    // a snapshot of state 1 reads state 1 beside the writer
    const std::shared_ptr<Prefix> snapshot = writer->getSnapshot();
    EXPECT_EQ(get(*snapshot, 0, 8), pattern(0, 8));
    EXPECT_EQ(get(*writer, 0, 8), pattern(20, 8));

    // after a commit the state 2 versions serve reads of state 3 but a write makes a new one
    writer->commit();
    EXPECT_EQ(get(*writer, 0, 8), pattern(20, 8));
    patch(*writer, 0, PAGE, 0, pattern(21, 8));
    EXPECT_EQ(stateOf(writer->mapRange(0, 8, AccessOptions::write)), 3u);
    EXPECT_EQ(get(*writer, 0, 8), pattern(21, 8));
    EXPECT_EQ(get(*snapshot, 0, 8), pattern(0, 8));

    // the reader's refresh hides the pages state 2 changed, its table included
    ASSERT_TRUE(served(*reader, 0));
    EXPECT_TRUE(reader->refresh());
    EXPECT_EQ(get(*reader, 0, 8), pattern(20, 8));
    EXPECT_EQ(get(*reader, PAGE, 8), pattern(31, 8));
    EXPECT_EQ(get(*other, 0, 8), pattern(50, 8));
}

// A walk's view of the fast page table stays usable while only entries come and go, and stops
// being current whenever what it answers for changes: a section begins or ends, a commit, the
// table grows. A walk that checks current() never reads a page of another state through it.
TEST_F(PrefixImplTest, FastPageViewsEndWithTheStateTheyServe)
{
    CacheRecycler recycler(std::uint64_t(1) << 26, m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    put(*prefix, 0, pattern(0, PAGE));
    prefix->commit();
    const auto page0 = [&] { return get(*prefix, 0, 8); };

    EXPECT_EQ(page0(), pattern(0, 8));
    FastPageTable::View view = prefix->fastPagesView();
    EXPECT_NE(view.findRange(0, 8), nullptr);
    // an entry made after the view is found through it
    put(*prefix, PAGE, pattern(1, PAGE));
    EXPECT_EQ(get(*prefix, PAGE, 8), pattern(1, 8));
    EXPECT_TRUE(view.current());
    EXPECT_NE(view.findRange(PAGE, 8), nullptr);

    const std::function<void()> moves[] = {
        [&] { prefix->beginAtomic(); },
        [&] { prefix->cancelAtomic(); },
        [&] {
            prefix->beginAtomic();
            prefix->endAtomic();
        },
        [&] { prefix->commit(); },
        [&] {
            // enough pages in one state that the table grows
            for (std::uint64_t page = 2; page < 8192; ++page) {
                prefix->mapRange(page * PAGE, PAGE, AccessOptions::write);
            }
        },
    };
    for (std::size_t i = 0; i < std::size(moves); ++i) {
        SCOPED_TRACE(i);
        page0();
        view = prefix->fastPagesView();
        ASSERT_TRUE(view.current());
        moves[i]();
        EXPECT_FALSE(view.current());
    }
}

// The fast path answers for addresses whose page its keys can name: an address with any of the
// top twelve bits set finds nothing, in particular not the low page it would alias.
TEST_F(PrefixImplTest, FastPathFindsNothingAboveTheAddressesItsKeysName)
{
    CacheRecycler recycler(std::uint64_t(1) << 24, m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    put(*prefix, 0, pattern(0, PAGE));
    EXPECT_EQ(get(*prefix, 8, 8), slice(pattern(0, PAGE), 8, 8));
    const FastPageTable::View view = prefix->fastPagesView();
    ASSERT_NE(view.findRange(8, 8), nullptr);
    const unsigned shift = view.pageShift();
    for (unsigned bit = 52; bit < 64; ++bit) {
        SCOPED_TRACE(bit);
        const std::uint64_t high = std::uint64_t(1) << bit;
        EXPECT_EQ(view.findRange(high + 8, 8), nullptr);
        FastPageTable::Hit hit;
        EXPECT_FALSE(prefix->getCache().getFastPages().find(high >> shift, hit));
    }
}

// Entries of an older state are never found again, also once the table's generations wrap
// around: a version written in state 1 and left in the table must not take a write of a later
// state, whose snapshot of state 1 would then change.
TEST_F(PrefixImplTest, FastPathNeverServesAnOldStatesEntryAcrossGenerationWraps)
{
    CacheRecycler recycler(std::uint64_t(1) << 24, m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    put(*prefix, 0, pattern(0, PAGE));
    put(*prefix, PAGE, pattern(1, PAGE));
    const auto served = [&](std::uint64_t page) {
        FastPageTable::Hit hit;
        return prefix->getCache().getFastPages().find(page, hit);
    };
    ASSERT_TRUE(served(1));
    prefix->commit();
    const std::shared_ptr<Prefix> snapshot = prefix->getSnapshot();
    // every generation is passed through at least once with the table serving: sections move
    // it by two, a commit with a first read of the new state by one
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        put(*prefix, 0, pattern(10 + round, PAGE));
        prefix->commit();
        EXPECT_EQ(get(*prefix, 0, 8), pattern(10 + round, 8));
        for (int i = 0; i < 4200; ++i) {
            prefix->beginAtomic();
            prefix->cancelAtomic();
            ASSERT_FALSE(served(1)) << "step " << i;
        }
    }
    patch(*prefix, PAGE, PAGE, 0, pattern(2, 8));
    EXPECT_EQ(get(*prefix, PAGE, 8), pattern(2, 8));
    EXPECT_EQ(get(*snapshot, PAGE, 8), slice(pattern(1, PAGE), 0, 8));
}

// Every path that maps pages runs under the API mutex: a debug build stops a thread that maps
// without it at its first use of the fast page table.
TEST_F(PrefixImplDeathTest, AThreadMappingWithoutTheApiMutexIsStopped)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled out";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CacheRecycler recycler(1 << 20, m_dirty_bytes);
    auto prefix = open(m_storage, &recycler);
    put(*prefix, 0, pattern(0, PAGE));
    EXPECT_DEATH(std::thread([&] { prefix->mapRange(0, 8, AccessOptions::read); }).join(), "apiMutexHeld");
    // the same mapping under the mutex is served
    EXPECT_EQ(get(*prefix, 0, 8), pattern(0, 8));
}

// Ranges mapped one after the other over the same pages, as freed ranges are taken again by
// records of other sizes: a page written through a version of one kind (a data page, a wide
// range's whole pages, its partial last page) holds those bytes for every later version of
// another kind, so each mapping shows what the pages hold and the storage ends with the last
// writes, as the diffs of every version apply to the bytes stored before them. Commits come
// between the mappings or not, the earlier versions are kept by the recycler or die, the last
// mapping may be a section's.
TEST_F(PrefixImplTest, APageWrittenThroughOneKindOfVersionReadsBackThroughAnother)
{
    constexpr std::uint64_t PAGES = 6;
    constexpr std::uint64_t QUARTER = PAGE / 4;
    struct Range
    {
        Address address;
        std::uint64_t size;
    };
    enum Between
    {
        commits,
        commits_unheld,
        same_transaction
    };
    const std::vector<Range> partial_whole_partial = {
        {PAGE, 2 * PAGE + HALF}, {PAGE, 3 * PAGE}, {PAGE, 2 * PAGE + QUARTER}};
    const std::vector<Range> whole_pages_whole = {
        {PAGE, 3 * PAGE}, {2 * PAGE + 8, 64}, {3 * PAGE, 16}, {PAGE, 3 * PAGE}};
    const std::vector<Range> shifted_wide = {{PAGE, 3 * PAGE}, {2 * PAGE, 2 * PAGE + HALF}, {PAGE, 3 * PAGE}};
    const struct
    {
        const char *ranges_name;
        std::vector<Range> ranges;
        Between between;
        bool section;
    } cases[] = {
        {"a partial last page, whole pages, a partial one again", partial_whole_partial, commits, false},
        {"a partial last page, whole pages, a partial one again", partial_whole_partial, commits_unheld, false},
        {"a partial last page, whole pages, a partial one again", partial_whole_partial, same_transaction, false},
        {"a partial last page, whole pages, a partial one again", partial_whole_partial, commits, true},
        {"whole pages, records in two of them, whole pages again", whole_pages_whole, commits, false},
        {"whole pages, records in two of them, whole pages again", whole_pages_whole, commits_unheld, false},
        {"whole pages, records in two of them, whole pages again", whole_pages_whole, same_transaction, false},
        {"whole pages, records in two of them, whole pages again", whole_pages_whole, commits, true},
        {"whole pages, a range from the next page, whole pages again", shifted_wide, commits, false},
        {"whole pages, a range from the next page, whole pages again", shifted_wide, same_transaction, false},
    };
    const char *const between_names[] = {"commits between", "commits between, nothing held", "one transaction"};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ranges_name << "; " << between_names[c.between]
                                          << (c.section ? "; the last one in a section" : ""));
        Bytes model = storePatternedPages(PAGES);
        CacheRecycler recycler(1 << 24, m_dirty_bytes);
        auto prefix = open(m_storage, &recycler);
        std::uint64_t seed = 100;
        // Maps the range as a handle's first write does, checks what it shows, changes every
        // 61st byte (so that diffs are taken) and writes 8 bytes just past it.
        const auto write = [&](const Range &range) {
            const auto [address, size] = range;
            {
                MemLock lock = prefix->mapRange(address, size, {AccessOptions::read, AccessOptions::write});
                EXPECT_EQ(bytesOf(lock, size), slice(model, address, size))
                    << size << " bytes mapped at " << address;
                auto *bytes = static_cast<std::uint8_t *>(lock.m_buffer);
                for (std::uint64_t i = 0; i < size; i += 61) {
                    bytes[i] = model[address + i] = static_cast<std::uint8_t>(seed++);
                }
                lock.modify();
            }
            const Bytes neighbour = pattern(seed++, 8);
            put(*prefix, address + size, neighbour);
            std::copy(neighbour.begin(), neighbour.end(),
                      model.begin() + static_cast<std::ptrdiff_t>(address + size));
        };
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const bool last = i + 1 == c.ranges.size();
            if (last && c.section) {
                prefix->beginAtomic();
            }
            write(c.ranges[i]);
            if (last && c.section) {
                prefix->endAtomic();
            }
            if (c.between != same_transaction || last) {
                prefix->commit();
            }
            if (c.between == commits_unheld) {
                recycler.clear();
            }
        }
        prefix.reset();
        auto reopened = open(m_storage->reopen(AccessType::READ_WRITE));
        for (std::uint64_t page = 0; page < PAGES; ++page) {
            EXPECT_EQ(get(*reopened, page * PAGE, PAGE), slice(model, page * PAGE, PAGE)) << "page " << page;
        }
    }
}
