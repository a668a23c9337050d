/*
 * Covers what a handle does with its mapping, state, address and cached size when it is copied,
 * moved, assigned, detached, committed or reset. A mapping is a lock with shared ownership, so
 * most checks compare use_count with an earlier reading instead of a fixed number. The fixture
 * commits two small records on separate pages and clears the prefix's log, so that the tests can
 * also count the mappings their own handles cause.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <core/serialization/binary.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>

#include "TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using testing::Pair16;

        // Members are initialised in the order written, and that order matters: create uses tm and
        // ms, and the padding of one page has to be allocated between the two records to keep them
        // from sharing a lock.
        struct VtypelessTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
            // on pages of their own
            Address first = create(1);
            Address padding = ms.alloc(testing::TestMemspace::PAGE);
            Address second = create(2);

            Address create(std::uint64_t value)
            {
                // The second value is the complement of the first, so a read from the wrong half
                // or the wrong record shows.
                v_object<Pair16> record(ms, value, ~value);
                record.commit();
                tm.commit();
                tm.prefix().clearCalls();
                return record.getAddress();
            }
        };
    }

    TEST_F(VtypelessTest, CopiesShareThePageLockAndDetachApart)
    {
        v_ptr<Pair16> ptr(ms, first, AccessOptions::no_cache);
        ptr.assureInitialized();
        const long owners = ptr.use_count();
        {
            v_ptr<Pair16> copy(ptr);
            EXPECT_EQ(ptr.use_count(), owners + 1);
            EXPECT_EQ(copy.getData(), ptr.getData());
            EXPECT_EQ(copy.getAccessMode(), AccessFlags(AccessOptions::no_cache));
            EXPECT_EQ(copy.getState(), vtypeless::c_mapped);
            // The copy gives back its own share and keeps its address; the original stays mapped.
            copy.detach();
            EXPECT_EQ(ptr.use_count(), owners);
            EXPECT_TRUE(ptr.isAttached());
            EXPECT_FALSE(copy.isAttached());
            EXPECT_EQ(copy.getAddress(), first);
        }
        EXPECT_EQ(tm.prefix().mapCount(), 1u);

        // a copy of a modified handle is modified, writes the same bytes and is listed too
        Pair16 *bytes = ptr.modify();
        v_ptr<Pair16> copy = ptr;
        EXPECT_EQ(copy.getState(), vtypeless::c_mapped | vtypeless::c_modified);
        EXPECT_EQ(copy.getData(), bytes);
        // Both handles are listed, in the order in which they became modified.
        EXPECT_EQ(ms.getModifiedList(), (std::vector<vtypeless *>{&ptr, &copy}));
    }

    TEST_F(VtypelessTest, CopyAssignmentReleasesTheOldMapping)
    {
        v_ptr<Pair16> target(ms, first);
        v_ptr<Pair16> other_first(ms, first);
        target.assureInitialized();
        other_first.assureInitialized();
        const long first_owners = other_first.use_count();
        // The handle assigned is not mapped, so target drops its share of the first page's lock
        // and maps the second record at its next read.
        target = v_ptr<Pair16>(ms, second);
        EXPECT_EQ(other_first.use_count(), first_owners - 1);
        EXPECT_FALSE(target.isAttached());
        EXPECT_EQ(target->first(), 2u);

        v_ptr<Pair16> mapped_second(ms, second);
        mapped_second.assureInitialized();
        const long second_owners = mapped_second.use_count();
        target = mapped_second;
        // By now target reads the same page as mapped_second, so the assignment drops one share
        // and takes one, and the count stays.
        EXPECT_EQ(mapped_second.use_count(), second_owners);
        v_ptr<Pair16> &alias = target;
        // Assigning a handle to itself must not lose the mapping it is about to take over.
        target = alias;
        EXPECT_EQ(target.use_count(), second_owners);
        EXPECT_EQ(target->second(), ~std::uint64_t(2));
    }

    TEST_F(VtypelessTest, MovesTakeTheMappingAndEmptyTheSource)
    {
        v_ptr<Pair16> ptr(ms, first);
        ptr.assureInitialized();
        const long owners = ptr.use_count();
        const Pair16 *data = ptr.getData();

        v_ptr<Pair16> moved(std::move(ptr));
        // The share is handed over, with no owner added or dropped.
        EXPECT_EQ(moved.use_count(), owners);
        EXPECT_EQ(moved.getData(), data);
        EXPECT_EQ(moved.getState(), vtypeless::c_mapped);
        EXPECT_TRUE(ptr.isNull());
        EXPECT_EQ(ptr.getMemspacePtr(), nullptr);
        EXPECT_FALSE(ptr.isAttached());
        EXPECT_EQ(ptr.use_count(), 0);

        v_ptr<Pair16> target(ms, second);
        target.assureInitialized();
        target = std::move(moved);
        EXPECT_EQ(target.use_count(), owners);
        EXPECT_EQ(target.getData(), data);
        EXPECT_TRUE(moved.isNull());
        EXPECT_FALSE(moved.isAttached());
        // One mapping for ptr and one for target; the moves made none.
        EXPECT_EQ(tm.prefix().mapCount(), 2u);
    }

    TEST_F(VtypelessTest, DetachOfAnUnmappedHandleDoesNothing)
    {
        // A variable-size type is laid over the 16-byte record so that there is a cached size to
        // watch; the content is not read as a blob.
        v_ptr<o_binary> ptr(ms, first);
        ptr.detach();
        ptr.commit();
        EXPECT_EQ(ptr.getState(), 0);
        EXPECT_EQ(tm.prefix().mapCount(), 0u);
        ptr.assureInitialized();
        tm.allocator().clearCalls();
        // On a handle mapped for reading, commit lets the mapping go but keeps the cached size, so
        // the next access maps again without asking the allocator.
        ptr.commit();
        EXPECT_EQ(ptr.getState(), 0);
        EXPECT_EQ(ptr.use_count(), 0);
        ptr.assureInitialized();
        EXPECT_EQ(tm.prefix().mapCount(), 2u);
        EXPECT_TRUE(tm.allocator().sizeCalls().empty());
        EXPECT_EQ(ptr.getCachedSize(), 16u);
    }

    TEST_F(VtypelessTest, ResetEmptiesAModifiedHandleButKeepsItsOptions)
    {
        v_ptr<o_binary> ptr(ms, first, AccessOptions::no_cache);
        ptr.modify();
        ASSERT_EQ(ptr.getCachedSize(), 16u);
        // Unlike detach, reset also forgets the address, the memspace and the cached size.
        ptr.reset();
        EXPECT_TRUE(ptr.isNull());
        EXPECT_EQ(ptr.getMemspacePtr(), nullptr);
        EXPECT_EQ(ptr.getState(), 0);
        EXPECT_EQ(ptr.use_count(), 0);
        EXPECT_EQ(ptr.getCachedSize(), std::nullopt);
        EXPECT_EQ(ptr.getAccessMode(), AccessFlags(AccessOptions::no_cache));
    }

    TEST_F(VtypelessTest, TakesOverAMappingWithItsState)
    {
        // This direct call is the one mapping logged. The handle is told it is mapped already and
        // adds itself as an owner, so its reads go through the lock's buffer.
        const MemLock lock = tm.prefix().mapRange(first, 16, AccessOptions::read);
        const long owners = lock.use_count();
        const v_ptr<Pair16> ptr(ms, first, lock, vtypeless::c_mapped);
        EXPECT_EQ(lock.use_count(), owners + 1);
        EXPECT_EQ(ptr.getState(), vtypeless::c_mapped);
        EXPECT_EQ(ptr->first(), 1u);
        EXPECT_EQ(ptr.getData(), lock.m_buffer);
        EXPECT_EQ(tm.prefix().mapCount(), 1u);
        EXPECT_EQ(ptr.getCachedSize(), std::nullopt);
    }

}
