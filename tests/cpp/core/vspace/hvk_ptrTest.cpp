// Stored typed addresses: fields of a record that create, store and open the structures the
// record owns, in a real memspace, across commit and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/vspace/hvk_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

using namespace hvk;
using hvk::testing::expectError;
using hvk::testing::TestMemspace;

namespace
{

#pragma pack(push, 1)
    // Packed, so m_count follows m_tag without padding and is not aligned to 8 bytes within the
    // record.
    class o_counter : public o_fixed<o_counter>
    {
    public:
        explicit o_counter(std::uint32_t tag) : m_tag(tag) {}

        std::uint32_t m_tag;
        std::uint64_t m_count = 0;
    };
#pragma pack(pop)

    // A small owned structure: one record, created in a memspace or opened from an address
    // (with an optional opening argument, as the real structures have).
    class Counter
    {
    public:
        static constexpr std::uint32_t BAD_TAG = 0xDEAD;

        // Fails after its record was allocated, as a structure whose later step fails.
        Counter(Memspace &memspace, std::uint32_t tag) : m_head(memspace, tag)
        {
            if (tag == BAD_TAG) {
                THROWF(InputException) << "bad tag";
            }
        }
        // Opening does not need the hint; storing it shows whether the opener passed a value.
        explicit Counter(const mptr &ptr, std::optional<std::uint32_t> hint = {}) : m_head(ptr), m_hint(hint) {}

        Address getAddress() const { return m_head.getAddress(); }
        std::uint32_t tag() const { return m_head->m_tag; }
        std::uint64_t count() const { return m_head->m_count; }
        // Writing goes through modify(), while the const readers above use plain access.
        void increment() { ++m_head.modify()->m_count; }

        v_object<o_counter> m_head;
        std::optional<std::uint32_t> m_hint;
    };

#pragma pack(push, 1)
    // A record owning two counters; the fields lie at odd offsets.
    class o_owner : public o_fixed<o_owner>
    {
    public:
        // the first counter is made with the record, the second stays 0
        o_owner(Memspace &memspace, std::uint32_t tag) : m_first(memspace, tag) {}

        std::uint8_t m_flags = 0x5A;
        hvk_ptr<Counter> m_first;
        hvk_ptr<Counter> m_second;
    };
#pragma pack(pop)
    // One flag byte plus two 8-byte addresses: a field stores nothing but the address, and the
    // pointers lie at offsets 1 and 9.
    static_assert(sizeof(o_owner) == 17);

    class HvkPtrTest : public ::testing::Test
    {
    protected:
        TestMemspace m_space;
        // Must follow m_space, which it is obtained from.
        Memspace &m_memspace = m_space.memspace();
    };

}

TEST_F(HvkPtrTest, ConstructorCreatesTheStructureInsideTheRecord)
{
    // The first memspace is where the owner's record is allocated; the second is an argument of
    // o_owner's constructor, which allocates the counter there.
    v_object<o_owner> owner(m_memspace, m_memspace, std::uint32_t(7));
    const Address counter_address = owner->m_first.getAddress();
    EXPECT_NE(counter_address, Address(0));
    EXPECT_NE(counter_address, owner.getAddress());
    EXPECT_EQ(owner->m_flags, 0x5A);
    EXPECT_EQ(owner->m_second.getAddress(), Address(0));

    // Calling a field opens the structure at its address. The memspace has to be passed in because
    // the field does not store it.
    auto counter = owner->m_first(m_memspace);
    EXPECT_EQ(counter.getAddress(), counter_address);
    EXPECT_EQ(counter.tag(), 7u);
    EXPECT_EQ(counter.count(), 0u);

    // a field made from a memspace alone keeps only the address
    hvk_ptr<Counter> standalone(m_memspace, std::uint32_t(9));
    EXPECT_NE(standalone.getAddress(), Address(0));
    EXPECT_NE(standalone.getAddress(), counter_address);
    EXPECT_EQ(standalone(m_memspace).tag(), 9u);

    // a record handle is a structure of its own
    hvk_ptr<v_object<o_counter>> record(m_memspace, std::uint32_t(10));
    // The cast makes a copy: EXPECT_EQ takes its arguments by reference, and a reference should
    // not be bound to a packed member.
    EXPECT_EQ(std::uint32_t(record(m_memspace)->m_tag), 10u);
}

TEST_F(HvkPtrTest, OpeningMapsNothingAndGivesIndependentHandles)
{
    hvk_ptr<Counter> field(m_memspace, std::uint32_t(3));
    const Address address = field.getAddress();
    // Forgets the calls made by the creation, so that the checks below cover the opening alone.
    m_space.prefix().clearCalls();
    m_space.allocator().clearCalls();

    auto first = field(m_memspace);
    auto second = field(m_memspace);
    EXPECT_EQ(m_space.prefix().mapCount(), 0u);
    EXPECT_TRUE(m_space.allocator().sizeCalls().empty());
    EXPECT_FALSE(first.m_head.isAttached());
    EXPECT_EQ(first.m_head.getAccessMode(), AccessFlags());
    // the opening arguments are left at their defaults
    EXPECT_FALSE(first.m_hint);

    EXPECT_EQ(second.count(), 0u);
    // The first read through a handle is what maps the record, and only for that handle.
    EXPECT_EQ(m_space.prefix().mapCount(address), 1u);
    EXPECT_FALSE(first.m_head.isAttached());
    first.increment();
    first.increment();
    // the other handle sees the change once it maps the record again
    second.m_head.detach();
    EXPECT_EQ(second.count(), 2u);
    EXPECT_EQ(field.getAddress(), address);
}

TEST_F(HvkPtrTest, UninitializedFieldFailsToOpen)
{
    v_object<o_owner> owner(m_memspace, m_memspace, std::uint32_t(1));
    expectError<InternalException>([&] { owner->m_second(m_memspace); }, "Use of the uninitialized v_object");
    EXPECT_EQ(owner->m_second.getAddress(), Address(0));

    // a zero-filled field
    std::uint8_t zeros[sizeof(hvk_ptr<Counter>)] = {};
    // Starts from a nonzero address, so that the copied zero bytes are what makes the field empty.
    hvk_ptr<Counter> field(Address(1));
    std::memcpy(&field, zeros, sizeof(field));
    expectError<InternalException>([&] { field(m_memspace); }, "Use of the uninitialized v_object");
    expectError<InternalException>([&] { hvk_ptr<Counter>()(m_memspace); }, "Use of the uninitialized v_object");
}

TEST_F(HvkPtrTest, CreateStoresTheAddressOnceAndRefusesToRecreate)
{
    v_object<o_owner> owner(m_memspace, m_memspace, std::uint32_t(1));
    // Needs modify() because create writes the new address into the owner's record.
    auto created = owner.modify()->m_second.create(m_memspace, std::uint32_t(4));
    const Address address = owner->m_second.getAddress();
    EXPECT_NE(address, Address(0));
    EXPECT_EQ(created.getAddress(), address);
    // the new structure's handle, its record still mapped for writing
    EXPECT_TRUE(created.m_head.isAttached());
    created.increment();
    // A newly opened handle sees the increment before any commit.
    EXPECT_EQ(owner->m_second(m_memspace).count(), 1u);

    // Counted beforehand to show that the refusal comes before anything is allocated; otherwise
    // each refused call would leave a record that no field points to.
    const auto allocations = m_space.allocator().allocCalls().size();
    expectError<InternalException>([&] { owner.modify()->m_second.create(m_memspace, std::uint32_t(5)); },
                                   "recreating of the v_object is not supported");
    EXPECT_EQ(m_space.allocator().allocCalls().size(), allocations);
    EXPECT_EQ(owner->m_second.getAddress(), address);
    EXPECT_EQ(owner->m_second(m_memspace).tag(), 4u);
}

TEST_F(HvkPtrTest, FailedCreationLeavesTheFieldEmpty)
{
    hvk_ptr<Counter> field;
    expectError<InputException>([&] { field.create(m_memspace, Counter::BAD_TAG); }, "bad tag");
    // The address may be stored only after the constructor has succeeded. Stored earlier, it would
    // lead to a half-made structure and make the next create refuse.
    EXPECT_EQ(field.getAddress(), Address(0));
    // a later creation goes through
    field.create(m_memspace, std::uint32_t(2));
    EXPECT_NE(field.getAddress(), Address(0));

    expectError<InputException>([&] { (void)hvk_ptr<Counter>(m_memspace, Counter::BAD_TAG); }, "bad tag");
    // Here the exception comes from m_first and passes through the constructor of the owning
    // record.
    expectError<InputException>([&] { (void)v_object<o_owner>(m_memspace, m_memspace, Counter::BAD_TAG); },
                                "bad tag");
}

TEST_F(HvkPtrTest, FieldsSurviveCommitAndReopen)
{
    Address owner_address;
    {
        v_object<o_owner> owner(m_memspace, m_memspace, std::uint32_t(11));
        // Copied out because the handle ends with this block, and the address is all that the
        // reopened memspace needs to find the record.
        owner_address = owner.getAddress();
        // The temporary handle is gone after this statement, yet its change must still reach the
        // commit.
        owner->m_first(m_memspace).increment();
        owner.modify()->m_second.create(m_memspace, std::uint32_t(12));
    }
    ASSERT_TRUE(m_space.commit());

    // Read-only access must be enough to open the fields and read what they lead to.
    auto reopened = m_space.reopen(AccessType::READ_ONLY);
    Memspace &memspace = reopened->memspace();
    v_object<o_owner> owner(mptr(memspace, owner_address));
    EXPECT_EQ(owner->m_flags, 0x5A);
    const auto first = owner->m_first(memspace);
    EXPECT_EQ(first.tag(), 11u);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(owner->m_second(memspace).tag(), 12u);
    EXPECT_EQ(owner->m_second(memspace).count(), 0u);
}

TEST(HvkPtr, ComparesAndHashesByAddress)
{
    // The default-constructed field has address 0 and therefore sorts before the others.
    const hvk_ptr<Counter> low(Address(0x100)), high(Address(0x200)), null;
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);
    EXPECT_TRUE(null < low);
    EXPECT_TRUE(low == hvk_ptr<Counter>(Address(0x100)));
    EXPECT_FALSE(low == high);
    EXPECT_EQ(null.getAddress(), Address(0));

    std::vector<hvk_ptr<Counter>> sorted = {high, null, low};
    std::sort(sorted.begin(), sorted.end());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(sorted, (std::vector<hvk_ptr<Counter>>{null, low, high}));

    // Two of the three share address 0x100 and collapse into one element, which requires equal
    // fields to have equal hashes.
    std::unordered_set<hvk_ptr<Counter>> set = {low, high, hvk_ptr<Counter>(Address(0x100))};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(hvk_ptr<Counter>(Address(0x200))), 1u);
    EXPECT_EQ(set.count(null), 0u);
}
