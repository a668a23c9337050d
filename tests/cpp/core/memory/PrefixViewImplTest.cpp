/*
 * Checks the read-only views that getSnapshot takes from a PrefixImpl head. Each test writes
 * pattern data through the head and commits, which moves the state number on by one, then takes a
 * view at a state and compares what it maps with the pattern written for that state. Comparing two
 * MemLock values tells whether view and head share one cached version or hold separate ones. Head,
 * cache recycler and fake storage are shared within a test, so the order of writes, commits and
 * held mappings decides which versions are still cached when the view looks for them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <core/memory/PrefixViewImpl.hpp>
#include <core/memory/WideLock.hpp>
#include <testing/ExpectError.hpp>

#include "PrefixTestSupport.hpp"

using namespace hvk;
using namespace hvk::testing;

namespace
{

    class PrefixViewImplTest : public PrefixFixture
    {
    protected:
        // Declared ahead of m_prefix, which takes its address. Members are destroyed in reverse
        // order, so the recycler also outlives the fixture's reference to the prefix.
        CacheRecycler m_recycler{1 << 24, m_dirty_bytes};
        std::shared_ptr<PrefixImpl> m_prefix = open(m_storage, &m_recycler);
    };

    constexpr std::uint64_t PAGE = PrefixViewImplTest::PAGE;

}

TEST_F(PrefixViewImplTest, ViewRefusesWhatChangesOrOutlivesItsState)
{
    put(*m_prefix, 0, pattern(1, 16));
    m_prefix->commit();
    auto view = m_prefix->getSnapshot();
    const std::string atomic = "Atomic operations not supported by this prefix implementation";
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { view->commit(); }, "PrefixViewImpl::commit: cannot commit snapshot"},
        {[&] { view->getLastUpdated(); },
         "PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot"},
        {[&] { view->getSnapshot(); }, "PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot"},
        {[&] { view->beginAtomic(); }, atomic},
        {[&] { view->endAtomic(); }, atomic},
        {[&] { view->cancelAtomic(); }, atomic},
    };
    // The trace adds the expected message to a failure, which tells the table entries apart,
    // though the three atomic calls share one text.
    for (const auto &[call, message] : refusals) {
        SCOPED_TRACE(message);
        expectError<InternalException>(call, message);
    }
    // A view stays at its state: refresh reports no change, and both forms of getStateNum give 1,
    // the state made by the single commit above.
    EXPECT_FALSE(view->refresh());
    EXPECT_EQ(view->getStateNum(false), 1u);
    EXPECT_EQ(view->getStateNum(true), 1u);
    EXPECT_EQ(view->getAccessType(), AccessType::READ_ONLY);
    EXPECT_EQ(&view->getStorage(), m_storage.get());
    EXPECT_EQ(view->getPageSize(), PAGE);
    EXPECT_EQ(view->getDirtySize(), 0u);
    EXPECT_EQ(view->flushDirty(1 << 20), 0u);
    // Closing the view does not end its use, as the mapping below still succeeds.
    view->close();

    // a write mapping reads, here a version read again once the head let go of the page
    m_recycler.clear();
    MemLock lock = view->mapRange(0, 16, AccessOptions::write);
    EXPECT_FALSE(lock.m_lock->getAccessOptions()[AccessOptions::write]);
    EXPECT_EQ(bytesOf(lock, 16), pattern(1, 16));
    EXPECT_FALSE(lock.m_lock->isDirty());
}

TEST_F(PrefixViewImplTest, ViewSharesAndFreezesTheHeadVersionOfItsState)
{
    put(*m_prefix, 0, pattern(1, PAGE));
    put(*m_prefix, PAGE, pattern(2, 3 * PAGE));
    m_prefix->commit();
    // These handles keep the head's state 1 versions in use, so the view has something cached to
    // share when it maps the same ranges.
    MemLock head_page = m_prefix->mapRange(0, PAGE, AccessOptions::read);
    MemLock head_wide = m_prefix->mapRange(PAGE, 3 * PAGE, AccessOptions::read);

    auto view = m_prefix->getSnapshot(1);
    MemLock page = view->mapRange(0, PAGE, AccessOptions::read);
    MemLock wide = view->mapRange(PAGE, 3 * PAGE, AccessOptions::read);
    EXPECT_EQ(page, head_page);
    EXPECT_EQ(wide, head_wide);
    EXPECT_TRUE(page.m_lock->isFrozen());
    EXPECT_TRUE(wide.m_lock->isFrozen());
    head_page.release();
    head_wide.release();

    // frozen: the head copies instead of moving the version forward
    put(*m_prefix, 8, pattern(3, 16));
    // Offset 2 * PAGE in a range that starts at PAGE is address 3 * PAGE, where the last check of
    // this test reads the new bytes.
    patch(*m_prefix, PAGE, 3 * PAGE, 2 * PAGE, pattern(4, 16));
    EXPECT_NE(m_prefix->mapRange(0, PAGE, AccessOptions::read), page);
    EXPECT_NE(m_prefix->mapRange(PAGE, 3 * PAGE, AccessOptions::read), wide);
    m_prefix->commit();
    EXPECT_EQ(get(*view, 0, PAGE), pattern(1, PAGE));
    EXPECT_EQ(get(*view, PAGE, 3 * PAGE), pattern(2, 3 * PAGE));
    EXPECT_EQ(get(*m_prefix, 8, 16), pattern(3, 16));
    EXPECT_EQ(get(*m_prefix, 3 * PAGE, 16), pattern(4, 16));
}

// A view outlives every other owner of its head: it reads the head's cached versions and the
// storage as before.
TEST_F(PrefixViewImplTest, ViewHoldsItsHeadAlive)
{
    put(*m_prefix, 0, pattern(1, PAGE));
    put(*m_prefix, PAGE, pattern(2, 3 * PAGE));
    m_prefix->commit();
    put(*m_prefix, 8, pattern(3, 16));
    m_prefix->commit();
    // Held to the end of the test, so the wide range of state 1 stays cached, while page 0 has
    // already moved on to state 2.
    const MemLock cached = m_prefix->mapRange(PAGE, 3 * PAGE, AccessOptions::read);
    auto view = m_prefix->getSnapshot(1);
    const std::weak_ptr<PrefixImpl> head = m_prefix;
    m_prefix.reset();
    EXPECT_FALSE(head.expired());

    EXPECT_EQ(get(*view, PAGE, 3 * PAGE), pattern(2, 3 * PAGE));
    EXPECT_EQ(get(*view, 0, PAGE), pattern(1, PAGE));
    // The 16 bytes from PAGE - 8 straddle two separately written ranges: the last 8 bytes of the
    // first and the first 8 of the second.
    Bytes boundary = slice(pattern(1, PAGE), PAGE - 8, 8);
    const Bytes right = slice(pattern(2, 3 * PAGE), 0, 8);
    boundary.insert(boundary.end(), right.begin(), right.end());
    EXPECT_EQ(get(*view, PAGE - 8, 16), boundary);
    view.reset();
    // The mapping in cached is still in scope here, so the view was what kept the head alive; a
    // mapping alone does not.
    EXPECT_TRUE(head.expired());
}

TEST_F(PrefixViewImplTest, VersionCachedOnlyAtANewerStateIsReadFromTheStorage)
{
    // Two and a half pages, 10240 bytes, so the range from PAGE ends in the middle of page 3 and
    // stays clear of the boundary write at 4 * PAGE - 8.
    const std::uint64_t wide_size = 2 * PAGE + PAGE / 2;
    put(*m_prefix, 0, pattern(1, PAGE));
    put(*m_prefix, PAGE, pattern(2, wide_size));
    put(*m_prefix, 4 * PAGE - 8, pattern(3, 16));
    m_prefix->commit();
    // moved in place to state 2: the head cache has no version of state 1 left
    put(*m_prefix, 8, pattern(4, 16));
    patch(*m_prefix, PAGE, wide_size, 8, pattern(5, 16));
    put(*m_prefix, 4 * PAGE - 8, pattern(6, 16));
    m_prefix->commit();
    MemLock head_page = m_prefix->mapRange(0, PAGE, AccessOptions::read);

    auto view = m_prefix->getSnapshot(1);
    MemLock page = view->mapRange(0, PAGE, AccessOptions::read);
    EXPECT_NE(page, head_page);
    // The view found no match for state 1 in the head's page, so it left that version unfrozen.
    EXPECT_FALSE(head_page.m_lock->isFrozen());
    EXPECT_EQ(bytesOf(page, PAGE), pattern(1, PAGE));
    MemLock wide = view->mapRange(PAGE, wide_size, AccessOptions::read);
    EXPECT_TRUE(std::dynamic_pointer_cast<WideLock>(wide.m_lock)->getResLock());
    EXPECT_EQ(bytesOf(wide, wide_size), pattern(2, wide_size));
    EXPECT_EQ(get(*view, 4 * PAGE - 8, 16), pattern(3, 16));
    EXPECT_EQ(get(*m_prefix->getSnapshot(2), 4 * PAGE - 8, 16), pattern(6, 16));
}

TEST_F(PrefixViewImplTest, RangeWithAPartialLastPageIsNotSharedByItsWholePagesState)
{
    // One whole page plus half of the next, 6144 bytes.
    const std::uint64_t size = PAGE + PAGE / 2;
    put(*m_prefix, 0, pattern(1, size));
    m_prefix->commit();
    MemLock held = m_prefix->mapRange(0, size, AccessOptions::read);
    // only the part in the last page changes: the whole page keeps its state-1 version
    patch(*m_prefix, 0, size, PAGE + 8, pattern(2, 8));
    m_prefix->commit();
    // Precondition for the rest: at state 2 the storage still finds page 0 last changed at state
    // 1. Judging the range by that page alone would wrongly match the held state 1 mapping.
    ASSERT_EQ(m_storage->findMutation(0, 2), 1u);

    Bytes expected = pattern(1, size);
    // The patch changed bytes 4104 to 4111 of the range, and everything around them keeps its
    // state 1 value.
    std::copy_n(pattern(2, 8).begin(), 8, expected.begin() + PAGE + 8);
    auto view = m_prefix->getSnapshot(2);
    MemLock range = view->mapRange(0, size, AccessOptions::read);
    EXPECT_NE(range, held);
    EXPECT_EQ(bytesOf(range, size), expected);
    EXPECT_EQ(get(*m_prefix->getSnapshot(1), 0, size), pattern(1, size));
}
