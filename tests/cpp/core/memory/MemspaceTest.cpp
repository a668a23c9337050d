/*
 * Checks how a memspace coordinates its allocator, its prefix and the handles that wrote through
 * it. The fixture tests replace the prefix with one that logs its calls, so the order of calls can
 * be compared literally, and use handles that are merely listed. The other tests run on a real
 * storage, make commits fail or cross atomic sections, and reopen the committed data to see what
 * arrived. Handles are listed when they modify something, returned by a cancelled section, and
 * unlisted by a successful commit or a close.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <core/memory/Memspace.hpp>
#include <core/storage/Storage0.hpp>
#include <core/vspace/v_object.hpp>
#include <support/BumpAllocator.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "../vspace/TestLayouts.hpp"

namespace hvk::memspace_test
{

    namespace
    {
        // A prefix that records the calls it gets; a commit makes a new state only when
        // something was marked written.
        class RecordingPrefix : public Prefix
        {
        public:
            // The log is kept by reference and shared with the allocator, so it has to outlive the
            // prefix.
            explicit RecordingPrefix(std::vector<std::string> &log) : Prefix("recorded"), m_log(log) {}

            // Gives out no memory, so handles over this prefix can be listed but not read or
            // written.
            MemLock mapRange(Address, std::uint64_t, AccessFlags) override { return {}; }
            std::uint64_t getPageSize() const override { return 4096; }
            std::uint32_t getStateNum(bool) const override { return m_state_num; }
            std::uint32_t commit(ProcessTimer *) override
            {
                m_log.push_back("prefix.commit");
                // The flag is used up by the commit, so a second commit without new writes returns
                // the same state number.
                if (m_written) {
                    m_written = false;
                    ++m_state_num;
                }
                return m_state_num;
            }
            void close(ProcessTimer *) override
            {
                m_log.push_back("prefix.close");
                m_storage.close();
            }
            std::uint64_t getLastUpdated() const override { return 0; }
            AccessType getAccessType() const override { return AccessType::READ_WRITE; }
            BaseStorage &getStorage() const override { return m_storage; }
            std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) const override { return {}; }
            std::uint64_t getDirtySize() const override { return 0; }
            void beginAtomic() override { m_log.push_back("prefix.beginAtomic"); }
            void endAtomic() override { m_log.push_back("prefix.endAtomic"); }
            void cancelAtomic() override { m_log.push_back("prefix.cancelAtomic"); }
            std::uint64_t flushDirty(std::uint64_t) override { return 0; }

            // Set by the tests in place of a real write.
            bool m_written = false;

        private:
            std::vector<std::string> &m_log;
            // Mutable because getStorage is const but returns a reference that can be modified.
            mutable Storage0 m_storage{4096};
            std::uint32_t m_state_num = 1;
        };

        using testing::Pair16;
        using Wide = testing::Filled<2 * testing::TestMemspace::PAGE + 100>;

        // Committed records of every mapping kind (one across a page boundary, two in one page,
        // a wide one whose last page is partial, one on that last page, one on a page of its
        // own), then changed through their handles, which are detached as their owners do
        // before a commit.
        struct ChangedRecords
        {
            static constexpr std::uint64_t PAGE = testing::TestMemspace::PAGE;

            // Members are created in this order and each takes its address from the one allocator,
            // so the order decides which mapping kind each record gets. The start leaves 8 bytes
            // before the page end, which makes the first record straddle it.
            testing::TestMemspace tm{PAGE - 8};
            v_object<Pair16> boundary{tm.memspace(), std::uint64_t(1), std::uint64_t(0)};
            v_object<Pair16> paged{tm.memspace(), std::uint64_t(2), std::uint64_t(0)};
            // Spans 2 * PAGE + 100 bytes, so 100 bytes fall on its third page. Every byte starts
            // as 3, which tells untouched bytes from changed ones.
            v_object<Wide> wide{tm.memspace(), std::uint8_t(3)};
            v_object<Pair16> residual{tm.memspace(), std::uint64_t(4), std::uint64_t(0)};
            // Takes up whole pages so that the next record does not land beside the earlier ones.
            Address padding = tm.memspace().alloc(3 * PAGE);
            v_object<Pair16> alone{tm.memspace(), std::uint64_t(5), std::uint64_t(0)};

            ChangedRecords()
            {
                // The first commit puts the original values into the storage, so what follows are
                // changes to committed records and not creations.
                detachAll();
                tm.commit();
                boundary.modify()->setFirst(11);
                paged.modify()->setFirst(12);
                Wide *bytes = wide.modify();
                // One byte on each of the three pages; 2 * PAGE + 50 lies inside the partial one.
                bytes->m_bytes[0] = bytes->m_bytes[PAGE] = bytes->m_bytes[2 * PAGE + 50] = 13;
                residual.modify()->setFirst(14);
                alone.modify()->setFirst(15);
                detachAll();
            }

            void detachAll() const
            {
                const vtypeless *handles[] = {&boundary, &paged, &wide, &residual, &alone};
                for (const vtypeless *handle : handles) {
                    handle->detach();
                }
            }

            // The committed pages, reopened, hold every change; alone holds alone_value.
            void expectCommitted(std::uint64_t alone_value) const
            {
                // Reads through a second, read-only memspace, so a change that exists just in the
                // memory of the first one is not mistaken for a committed one.
                const auto reopened = tm.reopen(AccessType::READ_ONLY);
                Memspace &ms = reopened->memspace();
                EXPECT_EQ(v_ptr<Pair16>(ms, boundary.getAddress())->first(), 11u);
                EXPECT_EQ(v_ptr<Pair16>(ms, paged.getAddress())->first(), 12u);
                const v_ptr<Wide> wide_read(ms, wide.getAddress());
                for (const std::uint64_t at : {std::uint64_t(0), PAGE, 2 * PAGE + 50}) {
                    EXPECT_EQ(wide_read->m_bytes[at], 13) << at;
                }
                // A byte next to a changed one still has its fill value.
                EXPECT_EQ(wide_read->m_bytes[1], 3);
                EXPECT_EQ(v_ptr<Pair16>(ms, residual.getAddress())->first(), 14u);
                EXPECT_EQ(v_ptr<Pair16>(ms, alone.getAddress())->first(), alone_value);
            }
        };

        struct MemspaceFixture : public ::testing::Test
        {
            // Declared first because the prefix and the allocator refer to it; members are
            // destroyed in reverse order, so it goes last.
            std::vector<std::string> log;
            std::shared_ptr<RecordingPrefix> prefix = std::make_shared<RecordingPrefix>(log);
            std::shared_ptr<testing::BumpAllocator> allocator =
                std::make_shared<testing::BumpAllocator>(1u << 20, 16, &log);
            Memspace memspace{prefix, allocator};

            // Distinct unmapped handles; the memspace only lists them.
            vtypeless *handle(int i) { return &m_handles[i]; }

        private:
            // The vector is not resized after construction, so the pointers from handle stay
            // valid. It comes after the memspace and is destroyed before it, while the handles can
            // still refer to it. Valid indexes are 0 to 7.
            std::vector<vtypeless> m_handles = std::vector<vtypeless>(8, vtypeless(memspace, 64));
        };
    }

    TEST_F(MemspaceFixture, AllocationsAbovePageSizeArePageAligned)
    {
        // Exactly one page is not above the page size, so the aligned path starts at 4097.
        memspace.alloc(4096);
        EXPECT_FALSE(allocator->lastAligned());
        memspace.alloc(4097);
        EXPECT_TRUE(allocator->lastAligned());
        const Address address = memspace.alloc(24, 0, 1);
        std::uint64_t size = 0;
        // The size reported is the 24 bytes requested, and the 1 is the same value that was passed
        // to alloc.
        EXPECT_TRUE(memspace.isAddressValid(address, 1, &size));
        EXPECT_EQ(size, 24u);
        memspace.free(address);
        EXPECT_FALSE(memspace.isAddressValid(address, 1));
        testing::expectError<InternalException>([&] { memspace.getUUID(); }, "Memspace.UUID is not set");
        EXPECT_EQ(Memspace(prefix, allocator, 77).getUUID(), 77u);
    }

    TEST_F(MemspaceFixture, CommitsTheAllocatorBeforeThePrefix)
    {
        memspace.collectModified(handle(0));
        memspace.collectForFlush(handle(1));
        // False says that the state number did not move. The handles are unlisted all the same,
        // since the commit went through.
        EXPECT_FALSE(memspace.commit());
        // With the allocator first, anything it writes during its commit can still become part of
        // the prefix's commit.
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.commit", "prefix.commit"}));
        EXPECT_TRUE(memspace.getModifiedList().empty());
        EXPECT_TRUE(memspace.getFlushList().empty());

        prefix->m_written = true;
        // The prefix goes from state 1 to 2, and that difference is what commit reports.
        EXPECT_TRUE(memspace.commit());
        EXPECT_EQ(memspace.getStateNum(), 2u);
    }

    TEST_F(MemspaceFixture, CancelReturnsTheHandlesOfItsOwnSection)
    {
        memspace.collectModified(handle(0));
        memspace.beginAtomic();
        // Opening a section commits the allocator before the prefix opens its own, so allocations
        // made earlier lie outside the section.
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.commit", "prefix.beginAtomic"}));
        memspace.collectModified(handle(1));
        memspace.collectForFlush(handle(2));
        // A section within a section: handle 0 belongs to no section, 1 and 2 to the outer one, 3
        // and 4 to the inner one.
        memspace.beginAtomic();
        memspace.collectModified(handle(3));
        memspace.collectModified(handle(4));
        // Only the inner section's modified handles come back, for the caller to detach. Handle 1
        // must remain, as its section is still open.
        EXPECT_EQ(memspace.cancelAtomic(), (std::vector<vtypeless *>{handle(3), handle(4)}));
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0), handle(1)}));
        // The inner begin and cancel were logged too and would hide the calls made by the outer
        // end.
        log.clear();
        memspace.endAtomic();
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.detach", "prefix.endAtomic"}));
        // Ending a section merges its handles into the enclosing lists, after those already there.
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0), handle(1)}));
        EXPECT_EQ(memspace.getFlushList(), (std::vector<vtypeless *>{handle(2)}));

        memspace.beginAtomic();
        memspace.collectForFlush(handle(5));
        log.clear();
        // The result holds modified handles, so one collected for flushing is dropped without
        // being returned. Handle 2, listed before the section, stays.
        EXPECT_TRUE(memspace.cancelAtomic().empty());
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.detach", "prefix.cancelAtomic"}));
        EXPECT_EQ(memspace.getFlushList(), (std::vector<vtypeless *>{handle(2)}));
    }

    // An end or a cancel without an open section fails before it changes or calls anything.
    TEST_F(MemspaceFixture, UnpairedEndAndCancelChangeNothing)
    {
        memspace.collectModified(handle(0));
        // The second round runs after a complete begin and end, which shows that a closed section
        // does not leave the memspace believing that one is still open.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            testing::expectError<InternalException>([&] { memspace.endAtomic(); }, "endAtomic without beginAtomic");
            testing::expectError<InternalException>([&] { memspace.cancelAtomic(); },
                                                    "cancelAtomic without beginAtomic");
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0)}));
            memspace.beginAtomic();
            memspace.endAtomic();
            // Removes the calls of the valid pair, so that the check for an empty log holds in the
            // next round.
            log.clear();
        }
    }

    // The modified handles stay listed in the memspace they wrote through; close unlists them.
    TEST_F(MemspaceFixture, CloseDropsAllocatorAndPrefix)
    {
        memspace.collectModified(handle(0));
        // A copy shares prefix and allocator, which is what equality compares, but starts with
        // empty lists. Otherwise a handle would be listed in two memspaces.
        Memspace copy = memspace;
        EXPECT_TRUE(copy == memspace);
        EXPECT_TRUE(copy.getModifiedList().empty());
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0)}));
        auto other_prefix = std::make_shared<RecordingPrefix>(log);
        // The same allocator over another prefix is not equal.
        EXPECT_FALSE(Memspace(other_prefix, allocator) == memspace);

        memspace.close();
        EXPECT_TRUE(memspace.isClosed());
        EXPECT_FALSE(handle(0)->isListed());
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.close", "prefix.close"}));
        // Being closed is a property of the object that close was called on, even though its copy
        // shared the same prefix and allocator.
        EXPECT_FALSE(copy.isClosed());
    }

    // A commit whose n-th storage write (or its flush) fails, for every n the commit makes:
    // the state stays, the handles stay listed, the storage's commit is ended, and a later
    // commit writes every change with what was written since.
    TEST(MemspaceTest, FailedCommitKeepsTrackOfItsWork)
    {
        // Has no upper bound: if a commit makes k storing calls, rounds 1 to k fail and round k +
        // 1 succeeds and leaves the loop. Each round starts with fresh records, so no failure
        // carries over.
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            ChangedRecords records;
            Memspace &ms = records.tm.memspace();
            const std::uint32_t state = ms.getStateNum();
            // Copied by value, because comparing the memspace's list with a reference to itself
            // would prove nothing.
            const std::vector<vtypeless *> listed = ms.getModifiedList();
            ASSERT_EQ(listed.size(), 5u);
            // Armed after the records were built, so the commit in their constructor is not the
            // one that fails.
            records.tm.storage().failNthStore(n);
            try {
                records.tm.commit();
                // Guards against a test that passes without testing: a first success at n = 6 or
                // later means that at least five calls failed before it, one for each record.
                ASSERT_GT(n, 5u) << "the commit stores something for each record";
                records.expectCommitted(15);
                break;
            } catch (const IOException &) {
            }
            EXPECT_EQ(ms.getStateNum(), state);
            EXPECT_EQ(ms.getModifiedList(), listed);
            // A storage commit left open by the failure would show as one begin more than there
            // are ends.
            EXPECT_EQ(records.tm.storage().getEndCommitCount(), records.tm.storage().getBeginCommitCount());

            // Changes one record again after the failure. The value 16 must replace 15, while the
            // other four records reach the storage through the retry without being touched.
            records.alone.modify()->setFirst(16);
            records.alone.detach();
            EXPECT_TRUE(records.tm.commit());
            EXPECT_EQ(ms.getStateNum(), state + 1);
            EXPECT_TRUE(ms.getModifiedList().empty());
            records.expectCommitted(16);
        }
    }

    // A handle that keeps writing across a section boundary, on a record whose page the
    // enclosing state wrote: its writes inside the section are cancelled with it, and its writes
    // after an ended section reach the commit (the section's copy of the page is gone by then).
    TEST(MemspaceTest, HandlesWritingAcrossSectionBoundariesLoseNothing)
    {
        // Reads the value from a separate read-only memspace, so it shows what was committed and
        // not what the first memspace has in memory.
        const auto committed = [](const testing::TestMemspace &tm, Address address) {
            const auto reopened = tm.reopen(AccessType::READ_ONLY);
            return v_ptr<testing::Pair16>(reopened->memspace(), address)->first();
        };
        testing::TestMemspace tm;
        Memspace &ms = tm.memspace();
        v_object<testing::Pair16> record(ms, std::uint64_t(1), std::uint64_t(0));
        v_object<testing::Pair16> neighbour(ms, std::uint64_t(0), std::uint64_t(0));
        tm.commit();
        record.detach();
        neighbour.detach();

        record.modify()->setFirst(2);
        ms.beginAtomic();
        // The handle is still mapped from the write of 2. Were it to reuse that mapping, the 3
        // would land in the enclosing state's page and the cancel could not take it back.
        record.modify()->setFirst(3);
        for (vtypeless *handle : ms.cancelAtomic()) {
            // A returned handle may still point at the section's memory; detaching makes its next
            // access map the record again.
            handle->detach();
        }
        EXPECT_EQ(record->first(), 2u);
        // A new handle has no mapping of its own, so it shows what the memspace holds,
        // independently of the old handle.
        EXPECT_EQ(v_ptr<testing::Pair16>(ms, record.getAddress())->first(), 2u);

        // This time the record has no mapping when the section opens, and its page is written by
        // the enclosing state through neighbour.
        record.detach();
        neighbour.modify()->setFirst(5);
        ms.beginAtomic();
        record.modify()->setFirst(4);
        ms.endAtomic();
        // The handle was mapped inside the section. It has to be directed to the page that remains
        // after the end, or the commit would store 4 instead of 6.
        record.modify()->setFirst(6);
        EXPECT_EQ(v_ptr<testing::Pair16>(ms, record.getAddress())->first(), 6u);
        tm.commit();
        EXPECT_EQ(committed(tm, record.getAddress()), 6u);
        // Merging the section's page must not undo the change that neighbour made before the
        // section began.
        EXPECT_EQ(committed(tm, neighbour.getAddress()), 5u);
    }

    TEST(MemspaceTest, OverAnAllocatorOwnedElsewhere)
    {
        std::vector<std::string> log;
        auto prefix = std::make_shared<RecordingPrefix>(log);
        // Lives on the stack and is declared before the memspace, which refers to it without
        // owning it, so it is destroyed later.
        testing::BumpAllocator allocator(1024);
        Memspace memspace(Memspace::tag_from_reference(), prefix, allocator);
        EXPECT_EQ(memspace.alloc(8), Address(16));
        EXPECT_EQ(&memspace.getAllocator(), &allocator);
        // The prefix's page size is 4096, which is 1 << 12.
        EXPECT_EQ(memspace.getPageShift(), 12u);
    }

}
