// A long weak reference lives in the referring prefix and names its target by the target
// prefix's UUID, so that it resolves once both prefix files are opened again.
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <cstring>

#include <core/exception/Exceptions.hpp>
#include <object_model/value/LongWeakRef.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    class LongWeakRefTest : public test::WorkspaceTest
    {
    };

    TEST_F(LongWeakRefTest, ResolvesAcrossTwoPrefixFilesOnceBothAreOpenedAgain)
    {
        Address ref_address;
        UniqueAddress target;
        std::uint64_t target_uuid = 0;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> p = workspace->open("p", AccessType::READ_WRITE);
            const swine_ptr<Fixture> q = workspace->open("q", AccessType::READ_WRITE);
            {
                FixtureLock p_lock(p);
                FixtureLock q_lock(q);
                const test::TestMemo memo(p);
                target = memo.getUniqueAddress();
                target_uuid = p->getUUID();
                const LongWeakRef ref(*q, memo);
                ref_address = ref.getAddress();
                // Q holds the 16 bytes: P's UUID, then the unique address.
                std::uint8_t expected[16];
                std::memcpy(expected, &target_uuid, 8);
                std::memcpy(expected + 8, &target, 8);
                EXPECT_EQ(std::memcmp(ref.getData(), expected, sizeof(expected)), 0);
                std::uint64_t size = 0;
                EXPECT_TRUE(q->isAddressValid(ref_address, 0, &size));
                EXPECT_GE(size, sizeof(o_long_weak_ref));
            }
            ASSERT_NE(q->getUUID(), target_uuid);
            EXPECT_TRUE(workspace->commit());
        }

        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> q = workspace->open("q", AccessType::READ_ONLY);
        const swine_ptr<Fixture> p_by_name = workspace->open("p", AccessType::READ_ONLY);
        const LongWeakRef ref(*q, ref_address);
        EXPECT_EQ(ref.getPrefixUUID(), target_uuid);
        EXPECT_EQ(ref.getTargetAddress(), target);
        // The UUID finds P, and P's record is where the reference says.
        const swine_ptr<Fixture> p = workspace->getFixture(ref.getPrefixUUID());
        EXPECT_EQ(p.get(), p_by_name.get());
        const test::TestMemo memo(p, ref.getTargetAddress().getAddress());
        EXPECT_EQ(memo.getUniqueAddress(), target);
        // An address that holds no record of Q is refused, not read.
        expectError<BadAddressException>([&] { LongWeakRef(*q, Address(ref_address + 4)); },
                                         "Invalid address access");
    }

}
