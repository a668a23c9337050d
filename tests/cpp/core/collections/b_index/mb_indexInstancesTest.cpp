/*
 * Runs the MorphingBIndex instances for addresses, plain integers, member entries, set buckets and
 * dict buckets through common tests, then checks what is particular to the last three. The typed
 * tests build items with itemOf and read an index back with valuesOf, so one body serves each item
 * type. They cover refused calls, which must leave a live index unchanged, and the address value,
 * which together with the form number is enough to reopen the index. The later tests show which
 * part of an item decides a match and which part is merely carried along. Tests that check for
 * leaks or finish with an index call destroy(), which releases its storage.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <object_model/object/KV_Index.hpp>
#include <object_model/set/CollectionIndex.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk
{

    namespace
    {
        using object_model::CollectionIndex;
        using object_model::KV_Address;
        using object_model::KV_Index;
        using object_model::o_pair_item;
        using object_model::o_typed_item;
        using object_model::XValue;
        using testing::expectError;
        using testing::itemOf;
        using testing::TestMemspace;
        using testing::valuesOf;

        // Left undefined on purpose of lookup: an instance added to Instances without a
        // specialisation here fails to compile in the refusal test.
        template <typename Index> struct Named;
        template <> struct Named<MorphingBIndex<UniqueAddress>>
        {
            // These are mangled type names as fixed text, in which y stands for unsigned long long
            // and St3__1 for libc++'s inline namespace. The literals do not follow the compiler or
            // library that builds the test, so a change to an index's template arguments means
            // changing its literal too.
            static constexpr const char *name =
                "N3hvk14MorphingBIndexINS_13UniqueAddressENS_11AddressTypeIyEENSt3__14lessIS1_EEEE";
        };
        template <> struct Named<MorphingBIndex<std::uint64_t>>
        {
            static constexpr const char *name = "N3hvk14MorphingBIndexIyNS_11AddressTypeIyEENSt3__14lessIyEEEE";
        };
        template <> struct Named<KV_Index>
        {
            static constexpr const char *name =
                "N3hvk14MorphingBIndexINS_12object_model6XValueENS1_10KV_AddressENSt3__14lessIS2_EEEE";
        };
        template <> struct Named<CollectionIndex<o_typed_item>>
        {
            static constexpr const char *name =
                "N3hvk14MorphingBIndexINS_12object_model12o_typed_itemENS1_14ValueT_AddressIS2_EENSt3__14lessIS2_EEEE";
        };
        template <> struct Named<CollectionIndex<o_pair_item>>
        {
            static constexpr const char *name =
                "N3hvk14MorphingBIndexINS_12object_model11o_pair_itemENS1_14ValueT_AddressIS2_EENSt3__14lessIS2_EEEE";
        };

        template <typename Index> class MorphingBIndexInstanceTest : public ::testing::Test
        {
        protected:
            using item_type = typename Index::joinable_const_iterator::value_type;
            using addr_type = decltype(std::declval<const Index &>().getAddress());

            TestMemspace tm;
            // Must stay declared after tm: members are initialised in declaration order, and this
            // reference is taken from tm.
            Memspace &ms = tm.memspace();
        };

        using Instances = ::testing::Types<MorphingBIndex<UniqueAddress>, MorphingBIndex<std::uint64_t>, KV_Index,
                                           CollectionIndex<o_typed_item>, CollectionIndex<o_pair_item>>;
        TYPED_TEST_SUITE(MorphingBIndexInstanceTest, Instances);

        // A live index refuses to be set up again, with its own type's name, and to detach;
        // a form number above 6 is refused before anything else, on a live index too.
        TYPED_TEST(MorphingBIndexInstanceTest, RefusalsLeaveTheIndexAsItWas)
        {
            using T = typename TestFixture::item_type;
            using AddrT = typename TestFixture::addr_type;
            const std::string name = Named<TypeParam>::name;
            TypeParam index(this->ms);
            index.insert(itemOf<T>(5));
            index.insert(itemOf<T>(9));
            // Taken before the refused calls and compared with the address afterwards, to show
            // that none of them replaced the storage.
            const AddrT address = index.getAddress();
            // The template keyword is required because the index type depends on TypeParam;
            // without it the < would be parsed as a comparison.
            expectError<InternalException>([&] { index.template createNew<0>(); },
                                           "createNew can only be called on null instance of " + name);
            expectError<InternalException>([&] { index.template createNew<1>(itemOf<T>(1)); },
                                           "createNew can only be called on null instance of " + name);
            // These are valid form numbers, so the refusal comes from the index being live and not
            // from the type.
            for (const auto type : {bindex::type::empty, bindex::type::sorted_sequence_3, bindex::type::bindex}) {
                expectError<InternalException>([&] { index.openExisting(address, type); },
                                               "openExisting can only be called on null instance of " + name);
            }
            // On the live index both refusals would apply, and the message shows that the form
            // number is checked first. The constructor has to refuse the same numbers.
            for (const int type : {7, 8, 100, 255}) {
                expectError<InternalException>([&] { index.openExisting(address, bindex::type(type)); },
                                               "unknown morphing bindex type");
                expectError<InternalException>([&] { TypeParam(this->ms, address, bindex::type(type)); },
                                               "unknown morphing bindex type");
            }
            expectError<InternalException>([&] { index.detach(); }, "Detach not supported by MorphingBIndex");
            // Two items were inserted, so the index must still be in form 2 with the same address
            // bytes and the same values.
            EXPECT_EQ(index.getIndexType(), bindex::type::sorted_sequence_2);
            const AddrT after = index.getAddress();
            EXPECT_EQ(std::memcmp(&after, &address, sizeof(AddrT)), 0);
            EXPECT_EQ(valuesOf(index), (std::vector<std::uint64_t>{5, 9}));
            // An index without items refuses to detach too, so the refusal does not depend on
            // there being any storage.
            const TypeParam empty(this->ms);
            expectError<InternalException>([&] { empty.detach(); }, "Detach not supported by MorphingBIndex");
        }

        // In forms 2 to 6 the address value is the storage address and nothing else: the bytes
        // past the first 8 are 0. In form 1 it is the item's bytes.
        TYPED_TEST(MorphingBIndexInstanceTest, AddressValuesCarryAnAddressOrTheItem)
        {
            using T = typename TestFixture::item_type;
            using AddrT = typename TestFixture::addr_type;
            // Form 1 keeps the item inside the address value, so the two sizes must agree. It also
            // keeps the memcmp over sizeof(T) below within both objects.
            static_assert(sizeof(AddrT) == sizeof(T));
            TypeParam index(this->ms);
            index.insert(itemOf<T>(7));
            const T item = itemOf<T>(7);
            const AddrT one = index.getAddress();
            EXPECT_EQ(std::memcmp(&one, &item, sizeof(T)), 0);
            // n is the number of items after the insert: 9 joins 7 for n = 2, and the last value
            // is 67. The address is read again on each pass because an insert may move the items
            // to other storage or another form.
            for (std::uint64_t n = 2; n <= 60; ++n) {
                index.insert(itemOf<T>(7 + n));
                const AddrT address = index.getAddress();
                std::array<std::uint8_t, sizeof(AddrT)> bytes;
                std::memcpy(bytes.data(), &address, sizeof(AddrT));
                std::uint64_t storage;
                std::memcpy(&storage, bytes.data(), 8);
                EXPECT_NE(storage, 0u);
                // For an address value of exactly 8 bytes there is nothing past the storage
                // address and the loop does not run.
                for (std::size_t i = 8; i < bytes.size(); ++i) {
                    EXPECT_EQ(bytes[i], 0) << "byte " << i << " with " << n << " items";
                }
                // the pair reopens the same items
                const TypeParam reopened(this->ms, address, index.getIndexType());
                EXPECT_EQ(valuesOf(reopened), valuesOf(index));
            }
            index.destroy();
            // Zero live bytes means that storage given up by earlier inserts was released as well,
            // not just the last one in use.
            EXPECT_EQ(this->tm.allocator().liveBytes(), 0u);
        }

        // Member entries are one per field index: found, read back and replaced whatever the
        // class and value; one entry's bytes are the address value, split 8 + 4.
        TEST(MorphingBIndexMemberIndexTest, EntriesAreTheirFieldIndex)
        {
            TestMemspace tm;
            KV_Index index(tm.memspace(), XValue(3, 1, 10));
            // Only the field index 3 has to match. findOne then overwrites the probe with the
            // stored entry, which is how class 1 and value 10 come back.
            XValue probe(3, 0, 0);
            EXPECT_TRUE(index.findOne(probe));
            EXPECT_EQ(std::uint64_t(probe.m_value), 10u);
            EXPECT_EQ(probe.m_storage_class, 1);
            // Class and value equal those of the stored entry, but the field index differs, so
            // there is no match.
            EXPECT_FALSE(index.findExisting(XValue(4, 1, 10)));
            XValue old(0, 0, 0);
            // The replaced entry is written through the second argument. The index still holds one
            // entry, so its address value now has to be the new entry's bytes.
            EXPECT_TRUE(index.updateExisting(XValue(3, 2, 0x1122334455667788), &old));
            EXPECT_EQ(std::uint64_t(old.m_value), 10u);
            const KV_Address address = index.getAddress();
            // The eight bytes of the value all differ, so a byte that is lost or out of place in
            // the address value shows up in the comparison.
            const XValue entry(3, 2, 0x1122334455667788);
            std::uint64_t first;
            std::uint32_t second;
            // memcpy reads the two pieces as raw bytes, the second from offset 8, without
            // depending on where the entry's own members begin or how they are aligned.
            std::memcpy(&first, &entry, 8);
            std::memcpy(&second, reinterpret_cast<const std::uint8_t *>(&entry) + 8, 4);
            EXPECT_EQ(std::uint64_t(address.m_first), first);
            EXPECT_EQ(std::uint32_t(address.m_second), second);
            EXPECT_TRUE(bool(address));
            // An index without entries gives an address that converts to false, which separates it
            // from the one-entry index above.
            EXPECT_FALSE(bool(KV_Index(tm.memspace()).getAddress()));
            // an entry of the same field index with another value erases the stored one
            index.insert(XValue(5, 1, 50));
            index.insert(XValue(8, 1, 80));
            // Class 7 and value 0 match nothing stored; the field index 5 alone selects the entry
            // to erase.
            index.erase(XValue(5, 7, 0));
            EXPECT_EQ(valuesOf(index), (std::vector<std::uint64_t>{3, 8}));
            index.destroy();
        }

        // A set bucket: an item of a held value is found whatever its class; the item read from
        // the bucket erases exactly itself, leaving the others in order in the next form.
        TEST(MorphingBIndexBucketTest, SetBucketsHoldOneItemPerValue)
        {
            TestMemspace tm;
            // The items go in as 30, 10, 20 and are kept ordered by value, so their classes 1, 2,
            // 3 end up in the order 2, 3, 1.
            CollectionIndex<o_typed_item> bucket(tm.memspace(), o_typed_item{1, 30});
            bucket.insert(o_typed_item{2, 10});
            bucket.insert(o_typed_item{3, 20});
            EXPECT_TRUE(bucket.findExisting(o_typed_item{9, 20}));
            // same value, another class: not the stored item, nothing goes
            bucket.erase(o_typed_item{9, 20});
            EXPECT_EQ(valuesOf(bucket), (std::vector<std::uint64_t>{10, 20, 30}));
            auto it = bucket.beginJoin(1);
            ++it;
            // A copy of the middle item, {3, 20}. It does not depend on the iterator, which is not
            // used again once the bucket has changed.
            const o_typed_item read = *it;
            bucket.erase(read);
            EXPECT_EQ(bucket.getIndexType(), bindex::type::sorted_sequence_2);
            const auto items = testing::walkJoined(bucket);
            ASSERT_EQ(items.size(), 2u);
            // Compared as whole items, so the classes must have stayed with their values when
            // three items became two.
            EXPECT_TRUE(items[0] == (o_typed_item{2, 10}));
            EXPECT_TRUE(items[1] == (o_typed_item{1, 30}));
            bucket.destroy();
        }

        // A dict bucket: a pair is found by its key's value and brings back its value item; an
        // update replaces the value item.
        TEST(MorphingBIndexBucketTest, DictBucketsFindPairsByKey)
        {
            TestMemspace tm;
            // The first member of a pair is the key item and the second the value item, each
            // written as class and value: key 7 of class 1 carries 70 of class 2.
            CollectionIndex<o_pair_item> bucket(tm.memspace(), o_pair_item{{1, 7}, {2, 70}});
            bucket.insert(o_pair_item{{1, 3}, {2, 30}});
            // Only the key's value 7 agrees with the stored pair. The search replaces the whole
            // probe, so its class 9 becomes the stored 1 and the value item is filled in.
            o_pair_item probe{{9, 7}, {0, 0}};
            EXPECT_TRUE(bucket.findOne(probe));
            EXPECT_TRUE(probe == (o_pair_item{{1, 7}, {2, 70}}));
            // The key matches the stored pair, so this replaces that pair's value item and adds no
            // second pair; the next search, again with a different key class, must bring back 71
            // of class 4.
            EXPECT_TRUE(bucket.updateExisting(o_pair_item{{1, 7}, {4, 71}}));
            o_pair_item again{{0, 7}, {0, 0}};
            EXPECT_TRUE(bucket.findOne(again));
            EXPECT_EQ(std::uint64_t(again.m_second.m_value), 71u);
            EXPECT_EQ(again.m_second.m_storage_class, 4);
            bucket.destroy();
        }

    }

}
