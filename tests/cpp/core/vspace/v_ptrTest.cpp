/*
 * Checks how typed handles map the bytes of stored records, by counting the calls that reach a
 * test prefix and allocator. A record is written through a v_object, committed and the call logs
 * cleared, then a fresh v_ptr opens its address, so the counts that follow belong to that handle.
 * A type of fixed size is mapped by that size; for a variable one the handle asks the allocator
 * once and caches the answer. The tests take handles through reading, modifying, detaching,
 * cancelled and failed access, and end with reads that check the stored layout against a size
 * bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <core/serialization/binary.hpp>
#include <core/serialization/list.hpp>
#include <core/serialization/micro_array.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using testing::Extended;
        using testing::Filled;
        using testing::MapNode;
        using testing::Pair16;

#pragma pack(push, 1)
        // An extension whose base sizes itself: variable like its base.
        class ExtOverBlob : public o_ext<ExtOverBlob, o_binary, 0, false>
        {
        public:
            std::uint8_t m_own;
        };
#pragma pack(pop)

        // The size rule's notion of a fixed size.
        static_assert(v_ptr<Pair16>::c_fixed_size == 16);
        // The size comes from the record type, so the slot argument 2 does not enter into it.
        static_assert(v_ptr<Filled<94>, 2>::c_fixed_size == 94);
        static_assert(v_ptr<Extended>::c_fixed_size == 30);
        static_assert(v_ptr<o_simple<std::uint32_t>>::c_fixed_size == 4);
        static_assert(v_ptr<std::uint64_t>::c_fixed_size == 8);
        // Zero marks a type whose size is not known from the type; checkFirstRead expects an
        // allocator lookup for such types. ExtOverBlob belongs here although its own member is a
        // single byte, because its base is variable.
        static_assert(v_ptr<o_binary>::c_fixed_size == 0);
        static_assert(v_ptr<ExtOverBlob>::c_fixed_size == 0);
        static_assert(v_ptr<MapNode>::c_fixed_size == 0);
        static_assert(v_ptr<o_list<o_simple<std::uint32_t>>>::c_fixed_size == 0);
        static_assert(v_ptr<o_micro_array<std::uint8_t>>::c_fixed_size == 0);
        static_assert(v_ptr<o_packed_int<std::uint32_t>>::c_fixed_size == 0);
        // Slot, realm and record type live in the template arguments, so a typed handle takes no
        // more room than the untyped one.
        static_assert(sizeof(v_ptr<MapNode, 2, 1>) == sizeof(vtypeless) &&
                      sizeof(v_object<Pair16>) == sizeof(vtypeless));

        // What a write mapping is asked for: read is included because the pointer returned by
        // modify also serves the reads that follow.
        const AccessFlags c_read_write{AccessOptions::read, AccessOptions::write};

        struct HandleTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            // Bound from tm while the fixture is built, so tm has to be declared before it.
            Memspace &ms = tm.memspace();

            // A blob record claiming length bytes of payload in an allocation of alloc_size,
            // committed; the call logs are cleared.
            template <std::uint8_t REALM = 0> Address putBlob(std::uint64_t alloc_size, std::uint32_t length)
            {
                v_object<o_binary, 0, REALM> blob;
                blob.initNew(ms, alloc_size);
                auto *bytes = reinterpret_cast<std::uint8_t *>(blob.modify());
                std::memset(bytes, 0x5A, alloc_size);
                // The length takes the first four bytes, so a record of length 5 spans 4 + 5 = 9
                // bytes. Copying the smaller of the two sizes keeps the write inside a tiny
                // allocation: with alloc_size 3, three bytes are copied.
                std::memcpy(bytes, &length, std::min<std::uint64_t>(sizeof(length), alloc_size));
                return commitRecord(blob);
            }

            // The handle is committed before tm, and the logs are cleared last, so that mappings
            // made while writing the record do not count in the test. The handle may be a
            // temporary, since what is returned is its address.
            Address commitRecord(const vtypeless &handle)
            {
                handle.commit();
                tm.commit();
                tm.prefix().clearCalls();
                tm.allocator().clearCalls();
                return handle.getAddress();
            }

            // Compares the handles' own addresses, so two handles on one record are told apart and
            // a double entry of one handle would show as 2.
            std::size_t modifiedCount(const vtypeless &handle) const
            {
                const auto &list = ms.getModifiedList();
                return static_cast<std::size_t>(std::count(list.begin(), list.end(), &handle));
            }
        };

        // The first read of a handle built with no_cache: one mapping of the expected size with
        // read added, the allocator asked (in the handle's realm) only for a variable size;
        // further reads call nothing; after a detach the next read maps again without asking.
        template <typename Ptr>
        void checkFirstRead(testing::TestMemspace &tm, Address address, std::uint32_t size, bool asks_allocator)
        {
            // Several records are checked in turn with the same tm, so each check starts from
            // empty logs.
            tm.prefix().clearCalls();
            tm.allocator().clearCalls();
            // Building a handle on an address maps nothing; that is left to the first access.
            Ptr ptr(tm.memspace(), address, AccessOptions::no_cache);
            EXPECT_EQ(tm.prefix().mapCount(), 0u);
            ptr.assureInitialized();
            const auto calls = tm.prefix().mapCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].address, address);
            EXPECT_EQ(calls[0].size, size);
            EXPECT_EQ(calls[0].options, (AccessFlags{AccessOptions::no_cache, AccessOptions::read}));
            EXPECT_EQ(ptr.getState(), vtypeless::c_mapped);
            const auto size_calls = tm.allocator().sizeCalls();
            ASSERT_EQ(size_calls.size(), asks_allocator ? 1u : 0u);
            if (asks_allocator) {
                EXPECT_EQ(size_calls[0].address, address);
                EXPECT_EQ(size_calls[0].realm, Ptr::c_realm);
                // A size that was looked up stays in the handle, while a fixed size is taken from
                // the type and leaves the cache empty.
                EXPECT_EQ(ptr.getCachedSize(), size);
            } else {
                EXPECT_EQ(ptr.getCachedSize(), std::nullopt);
            }
            const auto *data = ptr.getData();
            ptr.assureInitialized();
            EXPECT_EQ(&*ptr, data);
            EXPECT_EQ(tm.prefix().mapCount(), 1u);
            // Detaching drops the mapping and the state bits but not the cached size. That is why
            // the second mapping has the same size although the allocator's log does not grow.
            ptr.detach();
            EXPECT_EQ(ptr.getState(), 0);
            ptr.assureInitialized();
            EXPECT_EQ(tm.prefix().mapCount(), 2u);
            EXPECT_EQ(tm.prefix().mapCalls()[1].size, size);
            EXPECT_EQ(tm.allocator().sizeCalls().size(), asks_allocator ? 1u : 0u);
        }
    }

    TEST_F(HandleTest, FirstReadMapsTheSizeRuleOnce)
    {
        const Address pair = commitRecord(v_object<Pair16>(ms, std::uint64_t(1), std::uint64_t(2)));
        const Address filled = commitRecord(v_object<Filled<94>, 2>(ms, std::uint8_t(7)));
        const Address extended = commitRecord(v_object<Extended>(ms, std::uint8_t(7), 9u));
        const Address node = commitRecord(v_object<MapNode>(ms, "key", std::uint64_t(5)));
        // a 9-byte blob in a 40-byte allocation maps the allocation
        const Address blob = putBlob(40, 5);
        const Address blob_realm1 = putBlob<1>(24, 5);
        {
            SCOPED_TRACE("o_fixed");
            checkFirstRead<v_ptr<Pair16>>(tm, pair, 16, false);
        }
        {
            SCOPED_TRACE("o_base without members, slot 2");
            checkFirstRead<v_ptr<Filled<94>, 2>>(tm, filled, 94, false);
        }
        {
            SCOPED_TRACE("o_ext over a fixed base");
            checkFirstRead<v_ptr<Extended>>(tm, extended, 30, false);
        }
        {
            SCOPED_TRACE("plain value");
            // Reading the 16-byte pair as one std::uint64_t maps 8 bytes: the handle's type
            // decides, not the allocation.
            checkFirstRead<v_ptr<std::uint64_t>>(tm, pair, 8, false);
        }
        {
            SCOPED_TRACE("members");
            checkFirstRead<v_ptr<MapNode>>(tm, node, 36, true);
        }
        {
            SCOPED_TRACE("own size walk");
            checkFirstRead<v_ptr<o_binary>>(tm, blob, 40, true);
        }
        {
            SCOPED_TRACE("realm 1");
            checkFirstRead<v_ptr<o_binary, 0, 1>>(tm, blob_realm1, 24, true);
        }
    }

    TEST_F(HandleTest, FirstModifyRemapsOnceAndKeepsItsPointerUntilDetach)
    {
        const Address address = commitRecord(v_object<Pair16>(ms, std::uint64_t(1), std::uint64_t(2)));
        v_ptr<Pair16> ptr(ms, address);
        ptr.assureInitialized();
        // No use count is -1, so a hook that did not run at all would fail the check for 0 below.
        long held_while_mapping = -1;
        tm.prefix().setBeforeMap(
            [&](const testing::CountingPrefix::MapCall &) { held_while_mapping = ptr.use_count(); });
        const std::size_t listed = ms.getModifiedList().size();

        Pair16 *bytes = ptr.modify();
        EXPECT_EQ(held_while_mapping, 0) << "the read mapping is released before the write mapping";
        auto calls = tm.prefix().mapCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].address, address);
        EXPECT_EQ(calls[1].size, 16u);
        EXPECT_EQ(calls[1].options, c_read_write);
        EXPECT_EQ(ptr.getState(), vtypeless::c_mapped | vtypeless::c_modified);
        EXPECT_EQ(ms.getModifiedList().size(), listed + 1);
        EXPECT_EQ(modifiedCount(ptr), 1u);
        EXPECT_GT(tm.prefix().getDirtySize(), 0u);

        bytes->setFirst(11);
        // A modified handle is already mapped for reading and writing, so neither modify nor a
        // read maps again, and the pointer taken first stays good.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ptr.modify(), bytes);
            ptr.assureInitialized();
            EXPECT_EQ(ptr.getData(), bytes);
        }
        EXPECT_EQ(tm.prefix().mapCount(), 2u);
        EXPECT_EQ(modifiedCount(ptr), 1u);
        EXPECT_EQ(ptr->first(), 11u);

        // What is given up here is the mapping, not the write: the 11 set above is read back below
        // through the third mapping.
        ptr.detach();
        EXPECT_EQ(ptr.getState(), 0);
        ptr.modify()->setSecond(22);
        EXPECT_EQ(tm.prefix().mapCount(), 3u);
        EXPECT_EQ(tm.prefix().mapCalls()[2].options, c_read_write);
        // one entry per handle and cycle: detach keeps it
        EXPECT_EQ(modifiedCount(ptr), 1u);
        EXPECT_EQ(ptr->first(), 11u);
        EXPECT_EQ(ptr->second(), 22u);
        // The hook refers to ptr and held_while_mapping, which end with this function while tm
        // lives on, so it has to be taken out here.
        tm.prefix().setBeforeMap({});
    }

    // A handle written inside a cancelled atomic section is among the handles the cancel
    // returns; once detached, as its owner does then, it reads the bytes from before.
    TEST_F(HandleTest, CancelledWritesAreGoneAfterDetach)
    {
        const Address address = commitRecord(v_object<Pair16>(ms, std::uint64_t(1), std::uint64_t(2)));
        v_ptr<Pair16> ptr(ms, address);
        // Maps the handle before the section begins, so it enters the section holding the old
        // value.
        EXPECT_EQ(ptr->first(), 1u);
        ms.beginAtomic();
        ptr.modify()->setFirst(5);
        EXPECT_EQ(ptr->first(), 5u);
        // The cancel does not detach the handle. It still has the mapping it wrote through, and a
        // mapped handle does not map again on a read, so the detach below is what brings back the
        // 1.
        const auto touched = ms.cancelAtomic();
        ASSERT_EQ(touched.size(), 1u);
        EXPECT_EQ(touched[0], &ptr);
        ptr.detach();
        EXPECT_EQ(ptr->first(), 1u);
    }

    TEST_F(HandleTest, SizeGivenToAssureInitializedIsNotCached)
    {
        const Address address = putBlob(40, 5);
        v_ptr<o_binary> ptr(ms, address);
        // Nine bytes are just the record, 4 of length and 5 of payload, so size() can be read
        // although the other 31 bytes of the allocation were not asked for.
        ptr.assureInitialized(9);
        ASSERT_EQ(tm.prefix().mapCount(), 1u);
        EXPECT_EQ(tm.prefix().mapCalls()[0].size, 9u);
        // A caller's size serves that one mapping. Were it cached, the modify below would map 9
        // bytes instead of the allocation's 40.
        EXPECT_EQ(ptr.getCachedSize(), std::nullopt);
        EXPECT_TRUE(tm.allocator().sizeCalls().empty());
        EXPECT_EQ(ptr->size(), 5u);

        ptr.modify();
        ASSERT_EQ(tm.allocator().sizeCalls().size(), 1u);
        EXPECT_EQ(tm.prefix().mapCalls()[1].size, 40u);
        EXPECT_EQ(ptr.getCachedSize(), 40u);
    }

    // A mapping that fails reaches the caller and leaves the handle unmapped with its spin bit
    // clear; a size looked up before the failure stays cached, and the next access maps again.
    TEST_F(HandleTest, FailedMappingLeavesTheHandleUnmapped)
    {
        enum class Op
        {
            read,
            modify
        };
        struct Case
        {
            const char *name;
            bool mapped_before;
            Op op;
        };
        // The first two cases look the size up during the failing access; the third has it cached
        // from the read before.
        const Case cases[] = {
            {"read from unmapped", false, Op::read},
            {"modify from unmapped", false, Op::modify},
            {"modify from mapped", true, Op::modify},
        };
        const Address address = putBlob(40, 5);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            v_ptr<o_binary> ptr(ms, address);
            if (c.mapped_before) {
                ptr.assureInitialized();
            }
            const std::size_t listed = ms.getModifiedList().size();
            const auto run = [&] {
                if (c.op == Op::read) {
                    ptr.assureInitialized();
                } else {
                    ptr.modify();
                }
            };
            // One mapping fails and the next goes through, so the same run can serve as the retry.
            tm.prefix().failNextMaps(1);
            tm.allocator().clearCalls();
            testing::expectError<IOException>(run, "Injected mapping failure");
            // For the handle that was mapped before, this also shows that the read mapping is let
            // go before the write mapping is tried and is not restored by the failure.
            EXPECT_EQ(ptr.getState(), 0);
            EXPECT_EQ(ptr.use_count(), 0);
            EXPECT_EQ(ptr.getCachedSize(), 40u);
            // A handle joins the modified list after its write mapping has succeeded, so the
            // failure leaves no entry behind.
            EXPECT_EQ(ms.getModifiedList().size(), listed);

            // Taken after the failure, so the comparison holds whether or not the failed attempt
            // was logged.
            const std::size_t maps = tm.prefix().mapCount();
            run();
            EXPECT_EQ(tm.prefix().mapCount(), maps + 1);
            EXPECT_TRUE(ptr.isAttached());
            EXPECT_EQ(ptr->size(), 5u);
            // The log spans the failure and the retry. From unmapped, the first attempt asks and
            // the retry uses the cached 40, which makes 1; mapped before, the size was cached
            // ahead of clearCalls, which makes 0.
            EXPECT_EQ(tm.allocator().sizeCalls().size(), c.mapped_before ? 0u : 1u);
        }
    }

    TEST_F(HandleTest, MptrOpensWithItsOptions)
    {
        const Address address = commitRecord(v_object<Pair16>(ms, std::uint64_t(3), std::uint64_t(4)));
        // The value made by mptr carries memspace, address and options into the handle without
        // mapping; the first dereference below does that, with read added.
        const v_ptr<Pair16> ptr(mptr(ms, address, AccessOptions::no_cache));
        EXPECT_EQ(ptr.getAddress(), address);
        EXPECT_EQ(&ptr.getMemspace(), &ms);
        EXPECT_EQ(ptr.getAccessMode(), AccessFlags(AccessOptions::no_cache));
        EXPECT_EQ(tm.prefix().mapCount(), 0u);
        EXPECT_EQ(ptr->second(), 4u);
        EXPECT_EQ(tm.prefix().mapCalls()[0].options, (AccessFlags{AccessOptions::no_cache, AccessOptions::read}));
        EXPECT_FALSE(ptr.isNull());
        EXPECT_TRUE(v_ptr<Pair16>().isNull());
    }

    // Safe reads walk the stored layout inside the size given (0: the handle's size) and raise
    // the bad-address error when it does not fit.
    TEST_F(HandleTest, SafeConstRefChecksTheLayoutAgainstTheSize)
    {
        struct Case
        {
            const char *name;
            std::uint64_t alloc_size;
            std::uint32_t length; // the blob's stored payload length
            std::uint32_t size;   // given to safeConstRef
            bool fits;
        };
        // A record needs 4 bytes more than its length: 16 + 4 = 20 just fits the allocation, 100 +
        // 4 = 104 does not, and 10 + 4 = 14 fails against 13 and passes against 14. In the last
        // case 3 bytes cannot even hold the length.
        const Case cases[] = {
            {"exactly fills the allocation", 20, 16, 0, true},
            {"payload claims more than the allocation", 20, 100, 0, false},
            {"record longer than the size given", 20, 10, 13, false},
            {"record exactly the size given", 20, 10, 14, true},
            {"smaller than the fixed part", 3, 0, 0, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Realm 1 lets the check below tell that the lookup carries the handle's realm and not
            // a default of 0.
            const Address address = putBlob<1>(c.alloc_size, c.length);
            v_ptr<o_binary, 0, 1> ptr(ms, address);
            // The stored length has no say in how much is mapped: the blob claiming 100 bytes is
            // still mapped over its 20.
            const std::uint32_t mapped = c.size != 0 ? c.size : static_cast<std::uint32_t>(c.alloc_size);
            if (c.fits) {
                const o_binary *record = ptr.safeConstRef(c.size);
                EXPECT_EQ(record, ptr.getData());
                EXPECT_EQ(record->size(), c.length);
            } else {
                testing::expectError<BadAddressException>([&] { ptr.safeConstRef(c.size); },
                                                          "Invalid address access");
                EXPECT_TRUE(ptr.isAttached()) << "the handle stays mapped; the caller discards it";
            }
            ASSERT_EQ(tm.prefix().mapCount(), 1u);
            EXPECT_EQ(tm.prefix().mapCalls()[0].size, mapped);
            const auto size_calls = tm.allocator().sizeCalls();
            ASSERT_EQ(size_calls.size(), c.size == 0 ? 1u : 0u);
            if (c.size == 0) {
                EXPECT_EQ(size_calls[0].realm, 1);
                EXPECT_EQ(ptr.getCachedSize(), c.alloc_size);
            } else {
                EXPECT_EQ(ptr.getCachedSize(), std::nullopt);
            }
        }
    }

    TEST_F(HandleTest, SafeConstRefReusesTheMappingAndTheCachedSize)
    {
        // The record takes 4 + 10 = 14 of the 40 bytes, so the bound of 13 used below is one byte
        // short.
        const Address address = putBlob<1>(40, 10);
        v_ptr<o_binary, 0, 1> ptr(ms, address);
        EXPECT_EQ(ptr.safeConstRef()->size(), 10u);
        // The handle is mapped and its size cached by now, so neither log grows.
        EXPECT_EQ(ptr.safeConstRef()->size(), 10u);
        EXPECT_EQ(tm.allocator().sizeCalls().size(), 1u);
        EXPECT_EQ(tm.prefix().mapCount(), 1u);
        // mapped over 40 bytes, the walk is still bounded by the size passed in
        testing::expectError<BadAddressException>([&] { ptr.safeConstRef(13); }, "Invalid address access");
        EXPECT_EQ(tm.prefix().mapCount(), 1u);
    }

    TEST_F(HandleTest, SafeConstRefOfAFixedRecordUsesItsSize)
    {
        const Address address = commitRecord(v_object<Pair16>(ms, std::uint64_t(1), std::uint64_t(2)));
        v_ptr<Pair16> ptr(ms, address);
        EXPECT_EQ(ptr.safeConstRef()->second(), 2u);
        EXPECT_TRUE(tm.allocator().sizeCalls().empty());
        EXPECT_EQ(tm.prefix().mapCalls()[0].size, 16u);
        // Eight bytes are half of the 16-byte record, so a bound below the fixed size is refused
        // without any stored length being involved.
        v_ptr<Pair16> short_ptr(ms, address);
        testing::expectError<BadAddressException>([&] { short_ptr.safeConstRef(8); }, "Invalid address access");
    }

}
