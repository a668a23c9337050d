/*
 * Checks the record that joins a field ID mapper and a field mask manager under one address. One
 * test reads the record's bytes and reopens it; the other lets a read-only workspace follow the
 * commits of a writer. Offsets given by the mapper are the ones the masks are indexed by, so both
 * parts must be stored and refreshed together.
 */
#include "object_model/class/ClassPartsTestSupport.hpp"

#include <cstdint>
#include <memory>

#include <core/memory/Address.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/class/FieldSafe.hpp>

namespace hvk::object_model
{

    class FieldSafeTest : public hvk::test::ClassPartsTest
    {
    };

    TEST_F(FieldSafeTest, recordNamesItsMapperAndMasks)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            FieldSafe safe(*m_fixture, m_fixture->getObjectCache());
            address = safe.getAddress();
            EXPECT_EQ(safe.getFieldIDMapper().assignFieldOffset("z"), 64u);
            // "z" opened the names' block 64-127, so index 2 gets the cluster at 128 and 130, at
            // place 1, gets 129.
            EXPECT_EQ(safe.getFieldIDMapper().assignFieldOffset(FieldID(130)), 129u);
            // 64 is the offset just given to "z", so this grants account 7 reading of that field.
            safe.getFieldMaskManager().createFieldMask(7)->setMask(64, FieldMaskOptions::READ);

            const v_object<o_field_safe> record(mptr(*m_fixture, address));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(record.getData());
            // The layout is packed: two bytes first, then the two 64-bit addresses at 2 and 10.
            // Neither is aligned to eight bytes, hence the unaligned loads.
            EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0u);
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 2), std::uint64_t(safe.getFieldIDMapper().getAddress()));
            EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 10), std::uint64_t(safe.getFieldMaskManager().getAddress()));
            safe.commit();
        }
        reopen();
        const FieldSafe safe(mptr(*m_fixture, address), m_fixture->getObjectCache());
        EXPECT_EQ(safe.getFieldIDMapper().tryGetNameOffset("z"), 64u);
        EXPECT_EQ(safe.getFieldIDMapper().tryGetAssignedFieldOffset(FieldID(130)), 129u);
        const auto mask = safe.getFieldMaskManager().tryGetFieldMask(7);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->getMask(64), FieldMaskOptions::READ);
    }

    // A reader's safe, detached by its refresh, reads what the writer committed since: a name
    // moved to its FieldID, changed rights and a new account's mask.
    TEST_F(FieldSafeTest, readerSeesTheWritersCommitsAfterRefresh)
    {
        const FieldMaskFlags read_update{FieldMaskOptions::READ, FieldMaskOptions::UPDATE};
        // Held by pointer since the safe is made under a lock in an inner scope, used on both
        // sides of the reader's work and released before the end of the test.
        std::unique_ptr<FieldSafe> safe;
        {
            FixtureLock lock(m_fixture);
            safe = std::make_unique<FieldSafe>(*m_fixture, m_fixture->getObjectCache());
            safe->getFieldIDMapper().assignFieldOffset("z");
            safe->getFieldMaskManager().createFieldMask(7)->setMask(64, FieldMaskOptions::READ);
        }
        // The safe's commit comes before the fixture's, here and below, so that its changes are
        // part of what the fixture commits for the reader.
        safe->commit();
        m_fixture->commit();

        auto reader_workspace = hvk::test::makeCollectingWorkspace(m_root);
        const swine_ptr<Fixture> reader = reader_workspace->open("classes", AccessType::READ_ONLY);
        {
            // The inner scope ends the reader's safe before its workspace is closed.
            FieldSafe seen(mptr(*reader, safe->getAddress()), reader->getObjectCache());
            EXPECT_EQ(seen.getFieldIDMapper().tryGetNameOffset("z"), 64u);
            EXPECT_EQ(seen.getFieldMaskManager().tryGetFieldMask(7)->getMask(64), FieldMaskOptions::READ);

            {
                FixtureLock lock(m_fixture);
                // As the name had 64, FieldID 2 keeps 64 and not the 1 that index 0 would give, so
                // the rights stored at 64 still apply to the field.
                EXPECT_EQ(safe->getFieldIDMapper().onFieldIDAssigned("z", FieldID(2)), 64u);
                safe->getFieldMaskManager().tryGetFieldMask(7)->setMask(64, read_update);
                safe->getFieldMaskManager().createFieldMask(9)->setMask(1, FieldMaskOptions::DELETE);
            }
            safe->commit();
            m_fixture->commit();

            EXPECT_TRUE(reader->refresh());
            // refresh() brings the reader's fixture up to the new commit; detach() then makes the
            // safe, which has already read the old state, load it again.
            seen.detach();
            EXPECT_EQ(seen.getFieldIDMapper().tryGetNameOffset("z"), std::nullopt);
            EXPECT_EQ(seen.getFieldIDMapper().tryGetAssignedFieldOffset(FieldID(2)), 64u);
            // Account 7 had its mask read before the refresh, so this shows that an already opened
            // mask is renewed too.
            EXPECT_EQ(seen.getFieldMaskManager().tryGetFieldMask(7)->getMask(64), read_update);
            const auto added = seen.getFieldMaskManager().tryGetFieldMask(9);
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(added->getMask(1), FieldMaskOptions::DELETE);
        }
        safe.reset();
        reader_workspace->close(false);
    }

}
