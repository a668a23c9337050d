/*
 * Exercises v_object handles that create, adopt, open, measure and destroy records in a Memspace.
 * The TestMemspace behind them logs map and allocation calls, so a test typically clears the logs,
 * acts through a handle and compares the logged sizes and options with the handle's state, access
 * mode and cached size. A new record's handle is mapped, modified and listed in the memspace's
 * modified list. Tests that read records back after a reopen commit the handles first and then the
 * TestMemspace.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <core/serialization/binary.hpp>
#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using testing::Filled;
        using testing::MapNode;
        using testing::Pair16;
        constexpr std::uint64_t PAGE = testing::TestMemspace::PAGE;
        // Compared with getState() for equality, so a new handle must carry these two bits and no
        // others.
        constexpr std::uint16_t c_new_state = vtypeless::c_mapped | vtypeless::c_modified;

        // GoogleTest constructs a new fixture for each test, so allocations and call logs do not
        // carry over between tests, only between the cases looped over inside one.
        struct VObjectTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            // Refers into tm, so it must stay declared after it: members are initialized in
            // declaration order.
            Memspace &ms = tm.memspace();

            // Compares handle addresses, not record addresses: a second handle on the same record
            // would not count as listed.
            bool isListed(const vtypeless &handle) const
            {
                const auto &list = ms.getModifiedList();
                return std::find(list.begin(), list.end(), &handle) != list.end();
            }
        };

        // Takes the length from the key itself and needs no terminator; the null key yields an
        // empty string.
        std::string textOf(const MapNode &node) { return std::string(node.key().data(), node.key().size()); }
    }

    TEST_F(VObjectTest, InitNewAllocatesAndMapsForWritingOnly)
    {
        struct Case
        {
            const char *name;
            std::uint64_t size;
            AccessFlags options;
            std::uint8_t locality;
            // Expected only once the size exceeds a page: PAGE bytes give false, PAGE + 1 gives
            // true.
            bool aligned;
            // The requested options plus write. Read is absent because a new record has no content
            // to load yet.
            AccessFlags mapped_with;
        };
        const Case cases[] = {
            {"no options", 40, {}, 0, false, AccessOptions::write},
            {"no_cache", 40, AccessOptions::no_cache, 1, false, {AccessOptions::no_cache, AccessOptions::write}},
            {"one page", PAGE, {}, 0, false, AccessOptions::write},
            {"a byte over a page", PAGE + 1, {}, 0, true, AccessOptions::write},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The cases share one fixture, so without clearing, the single-call checks below would
            // count the calls of earlier cases too.
            tm.prefix().clearCalls();
            tm.allocator().clearCalls();
            v_object<o_binary, 2, 1> record;
            record.initNew(ms, c.size, c.options);
            const auto allocs = tm.allocator().allocCalls();
            ASSERT_EQ(allocs.size(), 1u);
            EXPECT_EQ(allocs[0].size, c.size);
            EXPECT_EQ(allocs[0].slot, 2u);
            EXPECT_EQ(allocs[0].realm, 1);
            EXPECT_EQ(allocs[0].locality, c.locality);
            EXPECT_EQ(allocs[0].aligned, c.aligned);
            const auto maps = tm.prefix().mapCalls();
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_EQ(maps[0].address, record.getAddress());
            EXPECT_EQ(maps[0].size, c.size);
            EXPECT_EQ(maps[0].options, c.mapped_with);
            // The write flag added for the creation mapping must not leak into the handle's own
            // access mode.
            EXPECT_EQ(record.getAccessMode(), c.options);
            EXPECT_EQ(record.getState(), c_new_state);
            EXPECT_EQ(record.getCachedSize(), std::nullopt);
            EXPECT_TRUE(isListed(record));
            // Counted before modify(): on a handle that is already mapped and modified, modify()
            // must neither map again nor add a second list entry.
            const std::size_t listed = ms.getModifiedList().size();
            auto *bytes = record.modify();
            EXPECT_EQ(static_cast<const void *>(bytes), static_cast<const void *>(record.getData()));
            EXPECT_EQ(tm.prefix().mapCount(), 1u);
            EXPECT_EQ(ms.getModifiedList().size(), listed);
            EXPECT_TRUE(tm.allocator().sizeCalls().empty());
        }
    }

    // A handle that looked up the size of one record and is then given a new, larger one (as
    // a growing block replaces itself) maps the new record whole after a commit.
    TEST_F(VObjectTest, AHandleGivenANewRecordForgetsTheOldSize)
    {
        // The stored blob takes 40 bytes: a 4-byte size field and 36 bytes of content.
        const v_object<o_binary> small(ms, std::uint32_t(36));
        ASSERT_TRUE(tm.commit());
        v_object<o_binary> record(mptr(ms, small.getAddress()));
        // This access measures the blob and caches its 40 bytes, the value that must not outlive
        // the next initNew().
        EXPECT_EQ(record.safeConstRef()->size(), 36u);
        ASSERT_EQ(record.getCachedSize(), 40u);
        record.initNew(ms, 400);
        EXPECT_EQ(record.getCachedSize(), std::nullopt);
        tm.commit();
        // Makes the handle give up its mapping, so that the next access has to map again and
        // reveals which size it uses.
        record.commit();
        tm.prefix().clearCalls();
        record.safeConstRef();
        const auto maps = tm.prefix().mapCalls();
        ASSERT_EQ(maps.size(), 1u);
        // A leftover cached size would show up here as 40.
        EXPECT_EQ(maps[0].size, 400u);
    }

    TEST_F(VObjectTest, InitNewUniqueKeepsThePlainAddress)
    {
        struct Case
        {
            std::uint64_t address;
            std::uint16_t instance_id;
        };
        // The second id does not fit in one byte. In both cases the address must come back
        // unchanged, with no trace of the id in it.
        const Case cases[] = {{0x10000, 5}, {0x10000, 0x2A5}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.instance_id);
            // A memspace of its own per case makes the first allocation land on the address under
            // test.
            testing::TestMemspace at(c.address);
            at.allocator().setNextInstanceId(c.instance_id);
            v_object<Pair16> record;
            std::uint16_t instance_id = 0;
            record.initNewUnique(at.memspace(), instance_id, 16, AccessOptions::no_cache);
            EXPECT_EQ(instance_id, c.instance_id);
            EXPECT_EQ(record.getAddress(), Address(c.address));
            const auto allocs = at.allocator().allocCalls();
            ASSERT_EQ(allocs.size(), 1u);
            EXPECT_TRUE(allocs[0].unique);
            EXPECT_EQ(allocs[0].locality, 1);
            ASSERT_EQ(at.prefix().mapCount(), 1u);
            EXPECT_EQ(at.prefix().mapCalls()[0].address, Address(c.address));
            EXPECT_EQ(record.getState(), c_new_state);
        }
    }

    // A failed creation mapping propagates; the handle keeps its memspace and the new address
    // (and the instance id is already out), the allocation is not given back.
    TEST_F(VObjectTest, FailedCreationMappingKeepsTheAllocation)
    {
        for (const bool unique : {false, true}) {
            SCOPED_TRACE(unique);
            tm.allocator().setNextInstanceId(4);
            v_object<Pair16> record;
            std::uint16_t instance_id = 0;
            // Fails just the next mapping, which is the one the creation makes after its
            // allocation has succeeded.
            tm.prefix().failNextMaps(1);
            testing::expectError<IOException>(
                [&] {
                    if (unique) {
                        record.initNewUnique(ms, instance_id, 16);
                    } else {
                        record.initNew(ms, 16);
                    }
                },
                "Injected mapping failure");
            EXPECT_EQ(record.getMemspacePtr(), &ms);
            EXPECT_FALSE(record.isNull());
            EXPECT_TRUE(ms.isAddressValid(record.getAddress(), 0));
            EXPECT_EQ(record.getState(), 0);
            EXPECT_EQ(record.use_count(), 0);
            // The unique path stores the id before it maps, so 4 is visible despite the exception;
            // the plain path never touches the variable and leaves 0.
            EXPECT_EQ(instance_id, unique ? 4 : 0);
            EXPECT_FALSE(isListed(record));
        }
        tm.prefix().failNextMaps(1);
        tm.allocator().clearCalls();
        // The creating constructor behaves alike, but no handle survives the exception, so only
        // the allocation log and the empty modified list can be checked.
        testing::expectError<IOException>([&] { v_object<Pair16>(ms, std::uint64_t(1), std::uint64_t(2)); },
                                          "Injected mapping failure");
        ASSERT_EQ(tm.allocator().allocCalls().size(), 1u);
        EXPECT_TRUE(ms.getModifiedList().empty());
    }

    // Creating measures T's arguments (a string key: 32 + packed length + the bytes), allocates
    // exactly that in the type's slot and realm and builds T through the creation mapping.
    TEST_F(VObjectTest, CreateMeasuresAllocatesAndBuildsInPlace)
    {
        struct Case
        {
            const char *name;
            std::string key;
            bool null_key;
            std::uint64_t size;
        };
        // 32 + 1 + 127 = 160, but a length of 128 no longer fits in one packed byte, hence 32 + 2
        // + 128 = 162. A null key is stored as length 0: 32 + 1 = 33.
        const Case cases[] = {
            {"127-byte key", std::string(127, 'a'), false, 160},
            {"128-byte key", std::string(128, 'b'), false, 162},
            {"null key", "", true, 33},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            tm.prefix().clearCalls();
            tm.allocator().clearCalls();
            // std::string cannot represent a null pointer, so a separate flag selects it.
            const char *key = c.null_key ? nullptr : c.key.c_str();
            v_object<MapNode, 2, 1> node(ms, key, std::uint64_t(77), AccessOptions::no_cache);
            const auto allocs = tm.allocator().allocCalls();
            ASSERT_EQ(allocs.size(), 1u);
            EXPECT_EQ(allocs[0].size, c.size);
            EXPECT_EQ(allocs[0].slot, 2u);
            EXPECT_EQ(allocs[0].realm, 1);
            EXPECT_EQ(allocs[0].locality, 1);
            EXPECT_EQ(tm.prefix().mapCount(), 1u);
            EXPECT_EQ(node.getAccessMode(), AccessFlags(AccessOptions::no_cache));
            EXPECT_EQ(node.getState(), c_new_state);
            // Measures the record from its written bytes, which must agree with the size computed
            // from the arguments before allocation.
            EXPECT_EQ(node->sizeOf(), c.size);
            EXPECT_EQ(textOf(*node), c.key);
            EXPECT_EQ(node->value(), 77u);
            if (c.size == 162) {
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(node.getData());
                // Seven bits per byte, high group first, with the top bit set while more bytes
                // follow: 0x81 gives 1, 0x00 adds 0, so 1 * 128 + 0 = 128.
                EXPECT_EQ(bytes[24], 0x81);
                EXPECT_EQ(bytes[25], 0x00);
            }
        }
    }

    TEST_F(VObjectTest, CreateTakesOptionsOnlyFromTheLastArgument)
    {
        // The last argument is a plain integer here, so it must reach the layout as the second
        // value and leave the access mode empty.
        const v_object<Pair16> plain(ms, std::uint64_t(1), std::uint64_t(2));
        EXPECT_EQ(plain.getAccessMode(), AccessFlags());
        EXPECT_EQ(plain->second(), 2u);
        const v_object<Pair16> flags(ms, std::uint64_t(1), std::uint64_t(2), AccessFlags(AccessOptions::no_cache));
        EXPECT_EQ(flags.getAccessMode(), AccessFlags(AccessOptions::no_cache));
        EXPECT_EQ(tm.allocator().allocCalls().back().locality, 1);
    }

    TEST_F(VObjectTest, CreateWithoutLayoutArguments)
    {
#pragma pack(push, 1)
        struct Defaulted : public o_fixed<Defaulted>
        {
            // The test passes no value, so reading 7 back proves that the default constructor ran
            // in the mapped bytes.
            std::uint64_t m_value = 7;
        };
#pragma pack(pop)
        const v_object<Defaulted> record(ms);
        EXPECT_EQ(record->m_value, 7u);
        EXPECT_EQ(record.getAccessMode(), AccessFlags());
    }

    TEST_F(VObjectTest, InitUniqueBuildsTAndReturnsTheInstanceId)
    {
        tm.allocator().setNextInstanceId(9);
        v_object<MapNode, 0, 1> node;
        EXPECT_EQ(node.initUnique(ms, "name", std::uint64_t(3), AccessOptions::no_cache), 9);
        EXPECT_EQ(tm.prefix().mapCount(), 1u);
        EXPECT_EQ(node.getAccessMode(), AccessFlags(AccessOptions::no_cache));
        EXPECT_EQ(textOf(*node), "name");
        // "name" has four characters: 32 + 1 + 4 = 37.
        EXPECT_EQ(tm.allocator().allocCalls()[0].size, 37u);
        // The same handle is reused without being destroyed first. The next id follows, and the
        // access mode is replaced rather than merged, so no_cache is gone.
        EXPECT_EQ(node.initUnique(ms, "other", std::uint64_t(4)), 10);
        EXPECT_EQ(node.getAccessMode(), AccessFlags());
    }

    // A record placed inside bytes its owner allocated and mapped: no allocation, no mapping,
    // the owner's page lock marked dirty, the handle modified and listed.
    TEST_F(VObjectTest, AdoptBuildsInsideTheOwnersMapping)
    {
        v_object<o_binary> owner;
        owner.initNew(ms, 64);
        std::memset(static_cast<void *>(owner.modify()), 0, 64);
        owner.commit();
        tm.commit();
        // the owner writes its own record in the new state
        const MemLock head =
            tm.prefix().mapRange(owner.getAddress(), 64, {AccessOptions::read, AccessOptions::write});
        // Cleared after head is mapped, so the zero counts below concern the adoption alone.
        tm.prefix().clearCalls();
        tm.allocator().clearCalls();
        const long owners = head.use_count();

        v_object<Pair16> inner(ms, std::uint64_t(5), std::uint64_t(6),
                               MappedAddress(owner.getAddress() + 24, head.getSubrange(24)));
        EXPECT_TRUE(tm.allocator().allocCalls().empty());
        EXPECT_EQ(tm.prefix().mapCount(), 0u);
        EXPECT_EQ(inner.getAddress(), Address(owner.getAddress() + 24));
        EXPECT_EQ(inner.getState(), c_new_state);
        EXPECT_EQ(inner.getAccessMode(), AccessFlags());
        // The adopting handle shares the owner's lock, adding exactly one reference to it.
        EXPECT_EQ(inner.use_count(), owners + 1);
        EXPECT_TRUE(isListed(inner));
        EXPECT_EQ(static_cast<const void *>(inner.getData()), static_cast<const std::uint8_t *>(head.m_buffer) + 24);
        EXPECT_GT(tm.prefix().getDirtySize(), 0u);
        inner.commit();
        EXPECT_TRUE(tm.commit());

        // A separate reader over the committed pages shows that the values reached storage and not
        // just the shared mapping.
        const auto reader = tm.reopen(AccessType::READ_ONLY);
        const v_ptr<Pair16> read(reader->memspace(), owner.getAddress() + 24);
        EXPECT_EQ(read->first(), 5u);
        EXPECT_EQ(read->second(), 6u);
    }

    // The verified open confirms a live allocation of the realm and that T (size 0: its fixed
    // size, then cached) or the given size (not cached) fits it, then maps that size.
    TEST_F(VObjectTest, VerifiedOpenChecksTheAllocationBeforeMapping)
    {
        using record_t = v_object<Filled<94>, 2, 1>;
        struct Case
        {
            const char *name;
            std::uint64_t alloc_size;
            std::uint8_t alloc_realm;
            bool freed;
            // 0 asks for T's own size, 94 bytes here; another value is the number of bytes to map.
            std::size_t size;
            bool opens;
            std::optional<std::uint32_t> cached;
        };
        const Case cases[] = {
            {"size 0", 94, 1, false, 0, true, 94},
            {"size of a larger allocation", 100, 1, false, 100, true, std::nullopt},
            {"size 0 in a larger allocation", 100, 1, false, 0, true, 94},
            {"size smaller than T", 94, 1, false, 50, false, std::nullopt},
            {"size past the allocation", 94, 1, false, 100, false, std::nullopt},
            {"allocation smaller than T", 50, 1, false, 0, false, std::nullopt},
            {"allocation of another realm", 94, 0, false, 0, false, std::nullopt},
            {"freed allocation", 94, 1, true, 0, false, std::nullopt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const Address address = ms.alloc(c.alloc_size, 0, c.alloc_realm);
            if (c.freed) {
                ms.free(address);
            } else {
                // This lock ends with the block, before the logs are cleared and the record is
                // opened. Freed addresses are not filled.
                MemLock bytes = tm.prefix().mapRange(address, c.alloc_size, AccessOptions::write);
                std::memset(bytes.modify(), 0x33, c.alloc_size);
            }
            tm.prefix().clearCalls();
            tm.allocator().clearCalls();
            const mptr at(ms, address, AccessOptions::no_cache);
            if (!c.opens) {
                testing::expectError<BadAddressException>([&] { record_t(tag_verified(), at, c.size); },
                                                          "Invalid address access");
                // 50 bytes lie within the 94-byte allocation, so they are mapped before T turns
                // out not to fit in them. The other failing cases are refused without any mapping.
                EXPECT_EQ(tm.prefix().mapCount(), c.size == 50 ? 1u : 0u) << "nothing past the allocation is mapped";
                continue;
            }
            const record_t record(tag_verified(), at, c.size, AccessOptions::unique);
            const auto maps = tm.prefix().mapCalls();
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_EQ(maps[0].size, c.size == 0 ? 94u : c.size);
            // The options of the mptr and those of the constructor are combined, and read is added
            // for the mapping.
            EXPECT_EQ(maps[0].options,
                      (AccessFlags{AccessOptions::no_cache, AccessOptions::unique, AccessOptions::read}));
            EXPECT_EQ(record.getState(), vtypeless::c_mapped);
            EXPECT_EQ(record.getCachedSize(), c.cached);
            EXPECT_EQ(record->fill(), 0x33);
            EXPECT_TRUE(tm.allocator().sizeCalls().empty());
            EXPECT_FALSE(isListed(record));
        }
    }

    TEST_F(VObjectTest, DestroyFreesTheRecordAndEmptiesTheHandle)
    {
        v_object<o_binary> record(ms, std::vector<std::uint8_t>(12, 1), AccessOptions::no_cache);
        const Address address = record.getAddress();
        // Releases the mapping, so destroy() has to map the record again, which the count of 1
        // shows.
        record.commit();
        tm.prefix().clearCalls();
        record.destroy();
        EXPECT_EQ(tm.prefix().mapCount(), 1u) << "destroy maps the record first";
        EXPECT_FALSE(ms.isAddressValid(address, 0));
        EXPECT_TRUE(record.isNull());
        EXPECT_EQ(record.getState(), 0);
        EXPECT_EQ(record.use_count(), 0);
        EXPECT_EQ(record.getCachedSize(), std::nullopt);
        // Only the memspace and the access mode outlive destroy(); everything tied to the record
        // is reset.
        EXPECT_EQ(record.getMemspacePtr(), &ms);
        EXPECT_EQ(record.getAccessMode(), AccessFlags(AccessOptions::no_cache));
    }

    // Dropping a handle keeps the record allocated, its page dirty and the handle's entry in
    // the modified list; the record opens again by address.
    TEST_F(VObjectTest, DroppingAHandleKeepsTheRecord)
    {
        Address address;
        {
            const v_object<Pair16> record(ms, std::uint64_t(8), std::uint64_t(9));
            address = record.getAddress();
        }
        EXPECT_TRUE(ms.isAddressValid(address, 0));
        // the handle took its entry in the modified list with it; the bytes stay dirty
        EXPECT_TRUE(ms.getModifiedList().empty());
        EXPECT_GT(tm.prefix().getDirtySize(), 0u);
        const v_object<Pair16> opened(mptr(ms, address));
        // Opening by address maps nothing; the first access through the arrow does.
        EXPECT_EQ(opened.getState(), 0);
        EXPECT_EQ(opened->first(), 8u);
        EXPECT_EQ(opened->second(), 9u);
    }

    TEST_F(VObjectTest, SpanCountsThePageAfterTheLastByte)
    {
        struct Case
        {
            std::uint64_t address;
            std::uint32_t pages;
        };
        // The page of address + 96 is counted, one past the last byte. From 4000 the end is 4096,
        // already on the next page, so 2, although the last byte is 4095; from 3999 the end is
        // 4095, so 1. From 8100 it is 8196, past the boundary at 8192, so 2.
        const Case cases[] = {{4000, 2}, {4096, 1}, {3999, 1}, {4001, 2}, {8100, 2}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.address);
            testing::TestMemspace at(c.address);
            const v_object<Filled<96>> fixed(at.memspace(), std::uint8_t(1));
            ASSERT_EQ(fixed.getAddress(), Address(c.address));
            EXPECT_EQ(fixed.span(), c.pages);
            // Repeats the check without a mapping: the span depends on address and size alone.
            fixed.detach();
            EXPECT_EQ(fixed.span(), c.pages);
            // a variable record's own size, not its allocation's
            v_object<o_binary> blob;
            blob.initNew(at.memspace(), 200);
            o_binary::__new(blob.modify(), std::uint32_t(c.address % 8));
            // 4 bytes of size field plus 0 to 7 bytes of content. At 4001 the content is 1 byte,
            // so the record takes 5 of its 200 allocated bytes.
            const std::uint64_t end = blob.getAddress() + 4 + c.address % 8;
            EXPECT_EQ(blob.span(), end / PAGE - blob.getAddress() / PAGE + 1);
        }
    }

    // Records created and committed are read back after the prefix is reopened over the
    // committed pages; a snapshot taken before a change keeps showing the old bytes.
    TEST_F(VObjectTest, RecordsSurviveCommitAndReopen)
    {
        v_object<Pair16> pair(ms, std::uint64_t(1), std::uint64_t(2));
        v_object<MapNode, 0, 1> node(ms, "persistent", std::uint64_t(99));
        v_object<Filled<94>, 2> filled(ms, std::uint8_t(0x44));
        pair.commit();
        node.commit();
        filled.commit();
        ASSERT_TRUE(tm.commit());
        EXPECT_TRUE(ms.getModifiedList().empty());

        // Must be taken after the first commit and before the change, so that it holds the value
        // 1.
        const auto snapshot = tm.snapshot();
        pair.modify()->setFirst(10);
        EXPECT_EQ(pair->first(), 10u);
        {
            const v_ptr<Pair16> old_pair(*snapshot, pair.getAddress());
            EXPECT_EQ(old_pair->first(), 1u);
            const v_ptr<MapNode, 0, 1> old_node(*snapshot, node.getAddress());
            EXPECT_EQ(textOf(*old_node), "persistent");
        }
        pair.commit();
        ASSERT_TRUE(tm.commit());
        {
            // A new handle is opened on purpose: it has to fetch the bytes through the snapshot
            // after the second commit, not from an earlier mapping.
            const v_ptr<Pair16> old_pair(*snapshot, pair.getAddress());
            EXPECT_EQ(old_pair->first(), 1u);
        }

        const auto reader = tm.reopen(AccessType::READ_ONLY);
        Memspace &rms = reader->memspace();
        const v_object<Pair16> read_pair(mptr(rms, pair.getAddress()));
        EXPECT_EQ(read_pair->first(), 10u);
        EXPECT_EQ(read_pair->second(), 2u);
        const v_ptr<MapNode, 0, 1> read_node(rms, node.getAddress());
        EXPECT_EQ(textOf(*read_node), "persistent");
        EXPECT_EQ(read_node->value(), 99u);
        // Reading the node measured it and cached the result: 32 + 1 + 10 characters = 43.
        EXPECT_EQ(read_node.getCachedSize(), 43u);
        const v_object<Filled<94>, 2> read_filled(tag_verified(), mptr(rms, filled.getAddress()));
        EXPECT_EQ(read_filled->fill(), 0x44);
        EXPECT_EQ(read_filled->getVersion(), 0);
    }

}
