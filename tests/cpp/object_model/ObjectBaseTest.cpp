/*
 * Exercises ObjectBase through three small derived types: a memo object with a fixed-size record,
 * a values object whose record is sized by its item count, and a plain object without an instance
 * id. Their creating constructors go through initNew, while those taking tag_from_address open a
 * record already stored at an address. The tests create objects under a FixtureLock, keep their
 * addresses, and then reopen, corrupt or destroy the records, or close the workspace, to see which
 * objects can still be opened or used. Refused openings are expected as exceptions.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include <core/serialization/Foundation.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/object/o_object_base.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // A memo object with no members, in the objects' realm.
        class TestMemo : public ObjectBase<TestMemo, v_object<o_object_base, 0, 1>, StorageClass::OBJECT_REF, true>
        {
        public:
            TestMemo(const swine_ptr<Fixture> &fixture, bool immutable) { initNew(fixture, immutable); }
            TestMemo(const swine_ptr<Fixture> &fixture, Address address)
                : ObjectBase(tag_from_address(), fixture, address)
            {
            }

            bool isImmutable() const { return getHandle()->isImmutable(); }
            // Goes through modify() because the caller changes the header in place through the
            // returned reference; isImmutable only reads. The tests call it with the FixtureLock
            // held.
            o_object_header &modifyHeader() { return getHandle().modify()->getHeader(); }
        };

#pragma pack(push, 1)
        // A record sized by its item count, as a collection's is.
        class o_values : public o_object_base
        {
        public:
            // The array is declared with one element but 8 * count bytes are cleared, so the
            // storage behind the object must have been sized by measure(count). A count of zero
            // clears nothing.
            explicit o_values(std::uint32_t count) : m_count(count) { std::memset(m_values, 0, 8 * std::size_t(count)); }

            // The declared element is already inside sizeof(o_values), so a count of 3 gives that
            // size plus 24 bytes. The count is widened before multiplying because 8 * count can
            // exceed 32 bits.
            static std::uint64_t measure(std::uint32_t count) { return sizeof(o_values) + 8 * std::uint64_t(count); }
            // Constructs in place and allocates nothing: the caller provides at least
            // measure(count) bytes at the given address.
            static o_values &__new(void *at, std::uint32_t count) { return *new (at) o_values(count); }
            template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
            {
                // The fixed part has to be within the buffer before the count can be read from it;
                // only then is the length that the count claims checked as well. Swapping the
                // steps could read past a short buffer.
                Foundation::require(buf, sizeof(o_values));
                std::uint32_t count;
                std::memcpy(&count, Foundation::startOf(buf) + sizeof(o_object_base), sizeof(count));
                Foundation::require(buf, measure(count));
                return measure(count);
            }
            std::uint64_t sizeOf() const { return measure(m_count); }

            // Must stay the first member: safeSizeOf reads it at offset sizeof(o_object_base),
            // which also relies on the one-byte packing.
            std::uint32_t m_count;
            std::uint64_t m_values[1];
        };
#pragma pack(pop)

        class TestValues : public ObjectBase<TestValues, v_object<o_values>, StorageClass::HVK_LIST, true>
        {
        public:
            TestValues(const swine_ptr<Fixture> &fixture, std::uint32_t count) { initNew(fixture, count); }
            TestValues(const swine_ptr<Fixture> &fixture, Address address)
                : ObjectBase(tag_from_address(), fixture, address)
            {
            }
        };

        // A record without an instance id of its own, as classes and enums are.
        class TestPlain : public ObjectBase<TestPlain, v_object<o_object_base, 2>, StorageClass::HVK_CLASS, false>
        {
        public:
            explicit TestPlain(const swine_ptr<Fixture> &fixture) { initNew(fixture); }
        };
    }

    class ObjectBaseTest : public test::WorkspaceTest
    {
    };

    TEST_F(ObjectBaseTest, CreatesRecordsWithTheirInstanceIdsAndReopensThemAfterCommit)
    {
        Address mutable_address, immutable_address, plain_address;
        UniqueAddress mutable_unique, immutable_unique;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
            // Held in an optional so that the lock can be dropped before the commit while the
            // three objects are still in scope.
            std::optional<FixtureLock> lock(std::in_place, fixture);
            TestMemo a(fixture, false);
            TestMemo b(fixture, true);
            TestPlain plain(fixture);
            mutable_address = a.getAddress();
            immutable_address = b.getAddress();
            plain_address = plain.getAddress();
            mutable_unique = a.getUniqueAddress();
            immutable_unique = b.getUniqueAddress();
            // Zero would be no usable id, since checkUnload takes an instance id of 0 as a request
            // not to compare ids.
            EXPECT_NE(mutable_unique.getInstanceId(), 0);
            EXPECT_EQ(mutable_unique.getAddress(), mutable_address);
            // The instance id is written beside a preset immutable flag, which stays.
            EXPECT_TRUE(b.isImmutable());
            EXPECT_FALSE(a.isImmutable());
            EXPECT_EQ(b.getHandle()->getInstanceId(), immutable_unique.getInstanceId());
            // With no id of its own, the plain record reports 0x3FFF in the id part of its
            // address.
            EXPECT_EQ(plain.getTypedAddress(),
                      std::make_pair(UniqueAddress(plain_address, 0x3FFF), StorageClass::HVK_CLASS));
            EXPECT_EQ(a.getTypedAddress(), std::make_pair(mutable_unique, StorageClass::OBJECT_REF));
            // Only one of the two memo objects gets a reference, so the checks after reopening
            // show that each record kept its own count.
            a.modifyHeader().incRef(false);
            EXPECT_TRUE(a.hasRefs());
            EXPECT_FALSE(b.hasRefs());
            lock.reset();
            EXPECT_TRUE(fixture->commit());
        }
        auto workspace = makeWorkspace();
        // Only the saved addresses and ids carry over from the block above, so the values checked
        // from here on come from the stored records.
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_ONLY);
        const TestMemo a(fixture, mutable_address);
        const TestMemo b(fixture, immutable_address);
        EXPECT_EQ(a.getUniqueAddress(), mutable_unique);
        EXPECT_EQ(b.getUniqueAddress(), immutable_unique);
        EXPECT_FALSE(a.isImmutable());
        EXPECT_TRUE(b.isImmutable());
        EXPECT_TRUE(a.hasRefs());
        EXPECT_FALSE(b.hasRefs());
        EXPECT_EQ(a.getFixture().get(), fixture.get());
    }

    TEST_F(ObjectBaseTest, RefusesToOpenARecordOfAnotherKindOrCutShort)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
        FixtureLock lock(fixture);
        const TestValues values(fixture, 3);
        const TestMemo memo(fixture, false);
        // Smaller than a memo object's record, in the objects' realm.
        const Address short_memo = fixture->alloc(8, 0, 1);
        // A values record claiming more items than its allocation holds.
        const TestValues cut(fixture, 1);
        {
            v_object<o_values> handle(mptr(*fixture, cut.getAddress()));
            // The allocation was made for one item, but the record now claims sizeof(o_values) +
            // 8000 bytes, so the second check in safeSizeOf has to fail.
            handle.modify()->m_count = 1000;
        }
        TestValues freed(fixture, 2);
        const Address freed_address = freed.getAddress();
        freed.destroy();
        // The control case: an intact record opens by address with the same id, so the refusals
        // below come from the records and not from opening as such.
        EXPECT_EQ(TestValues(fixture, values.getAddress()).getUniqueAddress(), values.getUniqueAddress());
        // Each opening is wrapped in a function so that it runs, and throws, inside expectError.
        // The lambdas capture by reference and must run while the objects above are alive.
        const std::pair<const char *, std::function<void()>> cases[] = {
            {"a realm-0 record as a memo object", [&] { TestMemo(fixture, values.getAddress()); }},
            {"a memo object as a realm-0 record", [&] { TestValues(fixture, memo.getAddress()); }},
            {"a memo object cut short", [&] { TestMemo(fixture, short_memo); }},
            {"a sized record cut short", [&] { TestValues(fixture, cut.getAddress()); }},
            {"a freed record", [&] { TestValues(fixture, freed_address); }},
        };
        for (const auto &[name, open] : cases) {
            SCOPED_TRACE(name);
            expectError<BadAddressException>(open, "Invalid address access");
        }
    }

    TEST_F(ObjectBaseTest, ChecksThatAnAddressStillNamesALoadableObject)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
        FixtureLock lock(fixture);
        TestMemo referenced(fixture, false);
        referenced.modifyHeader().incRef(true);
        TestMemo free(fixture, false);
        const UniqueAddress gone = free.getUniqueAddress();
        free.destroy();
        const UniqueAddress live = referenced.getUniqueAddress();
        const std::uint16_t other_id = std::uint16_t((live.getInstanceId() + 1) & 0x3FFF);
        struct Case
        {
            Address address;
            std::uint16_t instance_id;
            bool check_refs;
            bool loadable;
        };
        // In order: the right id with a reference present, a wrong id refused even when references
        // are ignored, id 0 accepted without comparison, and a destroyed record refused.
        const Case cases[] = {
            {live.getAddress(), live.getInstanceId(), true, true},
            {live.getAddress(), other_id, false, false},
            {live.getAddress(), 0, false, true},
            {gone.getAddress(), gone.getInstanceId(), false, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.instance_id);
            EXPECT_EQ(TestMemo::checkUnload(*fixture, c.address, c.instance_id, c.check_refs), c.loadable);
        }
        referenced.modifyHeader().decRef(true);
        // The id is not compared here, so the dropped reference alone makes the still existing
        // record unloadable.
        EXPECT_FALSE(TestMemo::checkUnload(*fixture, live.getAddress(), 0, true));
    }

    TEST_F(ObjectBaseTest, LosesItsFixtureWhenThePrefixCloses)
    {
        auto workspace = makeWorkspace();
        // Declared outside the block so that the object outlives both the lock and the local
        // fixture pointer, leaving it without a fixture once the workspace closes.
        std::optional<TestMemo> memo;
        {
            const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
            FixtureLock lock(fixture);
            memo.emplace(fixture, false);
        }
        workspace->close(false);
        EXPECT_FALSE(memo->hasFixture());
        EXPECT_FALSE(memo->hasOpenFixture());
        // Asking for the lost fixture throws instead of returning a null pointer.
        expectError<InternalException>([&] { memo->getFixture(); }, "Object instance inaccessible");
    }

    // A fixture another thread still holds outlives its close, closed: its objects count as
    // having no open fixture, so that nothing reads its unmapped records.
    TEST_F(ObjectBaseTest, ASurvivingClosedFixtureIsNoOpenOne)
    {
        auto workspace = makeWorkspace();
        std::optional<TestMemo> memo;
        const swine_ptr<Fixture> held = workspace->open("a", AccessType::READ_WRITE);
        {
            FixtureLock lock(held);
            memo.emplace(held, false);
        }
        // Checked before the close as well, so that the later false can only come from closing.
        EXPECT_TRUE(memo->hasOpenFixture());
        workspace->close(false);
        ASSERT_TRUE(held->isClosed());
        // The held pointer keeps the fixture object alive, so hasFixture stays true; only
        // hasOpenFixture also takes the closed state into account.
        EXPECT_TRUE(memo->hasFixture());
        EXPECT_FALSE(memo->hasOpenFixture());
    }

}
