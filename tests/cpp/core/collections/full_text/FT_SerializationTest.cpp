/*
 * Reads iterator trees back from bytes and checks both the keys they yield and the records they
 * refuse. Records built by hand go to deserializeFT_Iterator, which resolves each leaf by its
 * prefix and tag path through a snapshot and builds composites from their children. The first
 * tests use doubles that note what was asked of them; the later ones put a real inverted index
 * behind the snapshot, so bytes written by live iterators can be compared and restored. Malformed
 * records are matched by exception type and message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/collections/full_text/num_pack.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <object_model/get_type_name.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include "IndexTestSupport.hpp"
#include "LeafTestSupport.hpp"
#include "ReaderTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;

        constexpr std::uint64_t PREFIX = 41;

        struct ReaderFixture : ::testing::Test
        {
            SnapshotDouble snapshot;
            // Members are initialized in declaration order, so snapshot has to stay above this
            // reference, which is bound to what its add returns.
            TagIndexDouble &tags = snapshot.add(PREFIX);

            ReaderFixture()
            {
                tags.file({1}, {10, 20, 30});
                tags.file({2}, {20, 30, 40});
                tags.file({7, 3}, {5});
            }

            // The whole input must be read.
            template <typename KeyT = UniqueAddress> std::unique_ptr<FT_Iterator<KeyT>> read(const Bytes &bytes)
            {
                // The reader moves this position forward as it consumes bytes, so one that stops
                // early is caught even when its iterator yields the right keys.
                auto position = bytes.cbegin();
                auto result = deserializeFT_Iterator<KeyT>(snapshot, position, bytes.cend());
                EXPECT_TRUE(position == bytes.cend());
                return result;
            }

            template <typename KeyT = UniqueAddress> void expectRefused(const Bytes &bytes, const std::string &message)
            {
                expectError<InternalException>([&] { read<KeyT>(bytes); }, message);
            }

            // The path defaults to being walked in direction -1, which is why most expected key
            // lists here run downwards.
            static Bytes leaf(Path path, std::int8_t direction = -1) { return LeafRecord{PREFIX, direction, path}.bytes(); }
        };

        using FT_SerializationTest = ReaderFixture;
    }

    TEST_F(FT_SerializationTest, RebuildsEachKindThroughTheTagIndex)
    {
        EXPECT_EQ(walkNext(*read(leaf({1}))), (Keys{30, 20, 10}));
        // Filing tags in the fixture's constructor is not counted as a call, so the one entry is
        // the lookup made by the read above.
        ASSERT_EQ(tags.calls().size(), 1u);
        EXPECT_EQ(tags.calls()[0].path, (Path{1}));
        EXPECT_EQ(tags.calls()[0].direction, -1);
        EXPECT_EQ(walkNext(*read(leaf({7, 3}, 1))), (Keys{5})) << "the whole path reaches the tag index";
        EXPECT_EQ(tags.calls()[1].path, (Path{7, 3}));
        EXPECT_EQ(tags.calls()[1].direction, 1);

        // Three keys of 8 bytes take 24 of the 39 bytes, which leaves 15 for the record's header.
        const Bytes fixed = fixedRecord(1, {3, 9, 12});
        EXPECT_EQ(fixed.size(), 39u);
        EXPECT_EQ(walkAddresses(*read(fixed), 1), (Keys{3, 9, 12}));
        // Kind 3 intersects its children: {10, 20, 30} and {20, 30, 40} share 20 and 30. The next
        // lines give the same two leaves to kind 4, a union, and to kind 5, which takes the first
        // child minus the others. The union's third argument decides whether shared keys come out
        // once or, with 0, once for each child.
        EXPECT_EQ(walkNext(*read(composite(3, -1, 1, {leaf({1}), leaf({2})}))), (Keys{30, 20}));
        EXPECT_EQ(walkNext(*read(composite(4, -1, 1, {leaf({1}), leaf({2})}))), (Keys{40, 30, 20, 10}));
        EXPECT_EQ(walkNext(*read(composite(4, -1, 0, {leaf({1}), leaf({2})}))), (Keys{40, 30, 30, 20, 20, 10}));
        EXPECT_EQ(walkNext(*read(composite(5, -1, 0, {leaf({1}), leaf({2})}))), (Keys{10}));
        // a whole tree, nested
        const Bytes tree = composite(5, -1, 0, {composite(4, -1, 1, {leaf({1}), leaf({2})}), fixedRecord(-1, {20, 40})});
        // The inner union gives 40, 30, 20, 10, and the fixed keys 20 and 40 are then taken away.
        EXPECT_EQ(walkNext(*read(tree)), (Keys{30, 10}));
    }

    TEST_F(FT_SerializationTest, EmptyPathsPropagateAsTheirNodeReads)
    {
        // No list is filed under tag 99, so the leaf reads as a null pointer rather than as an
        // iterator already at its end. What a composite does with such a child depends on its
        // kind.
        const Bytes none = leaf({99});
        EXPECT_EQ(read(none), nullptr);
        // A union leaves null children out. With none remaining it is still a real iterator that
        // is at its end, so callers get a null from a leaf but not from an empty union.
        const auto union_of_none = read(composite(4, -1, 1, {none, none}));
        ASSERT_NE(union_of_none, nullptr);
        EXPECT_TRUE(union_of_none->isEnd());
        EXPECT_TRUE(read(composite(4, -1, 1, {}))->isEnd());
        EXPECT_EQ(walkNext(*read(composite(4, -1, 1, {none, leaf({2})}))), (Keys{40, 30, 20}));

        // Earlier reads have already added calls, so the check below counts from here.
        const std::size_t asked = tags.calls().size();
        // One null child makes the whole intersection null, even though the other leaf has keys.
        // That leaf must still be read, or the position would stop inside the record and whatever
        // follows it would be misread.
        EXPECT_EQ(read(composite(3, -1, 1, {none, leaf({1})})), nullptr);
        EXPECT_EQ(tags.calls().size(), asked + 2) << "every child is read";
        // A difference is null when its first child is null, since nothing is left to subtract
        // from. In the next line a null among the later children is merely dropped: {10, 20, 30}
        // minus {20, 30, 40} leaves 10.
        EXPECT_EQ(read(composite(5, -1, 0, {none, leaf({1})})), nullptr);
        EXPECT_EQ(walkNext(*read(composite(5, -1, 0, {leaf({1}), none, leaf({2})}))), (Keys{10}));
    }

    TEST_F(FT_SerializationTest, ReadsARangeOfAnIndexTree)
    {
        TestMemspace space(16, std::uint64_t(1) << 24, PREFIX);
        // The record made below carries this tree's address, so the snapshot must be given the
        // same tree under the same prefix for the lookup to find it.
        auto tree = std::make_shared<RangeTree<std::int64_t>>(space.memspace(), 4);
        std::vector<BlockItemT<std::int64_t>> pairs{{3, ua(30)}, {5, ua(10)}, {9, ua(20)}, {-2, ua(50)}};
        tree->bulkInsert(pairs.begin(), pairs.end());
        SnapshotDouble ranges;
        ranges.add(PREFIX).file({2}, {20, 30, 40});
        const mptr index(space.memspace(), tree->getAddress());
        ranges.addRangeIndex<std::int64_t>(PREFIX, {index, tree});
        // Only the key type varies, so the record refused for type 9 differs from the accepted one
        // in that field alone.
        const auto record = [&](std::uint64_t key_type) {
            Bytes out;
            put(out, std::uint16_t(2));
            put(out, key_type);
            put(out, std::uint64_t(10));
            put(out, PREFIX);
            put(out, tree->getAddress().m_value);
            append(out, {1, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0});
            put(out, std::uint8_t(1));
            return out;
        };
        // Hides the fixture's read on purpose: this one resolves against ranges, the snapshot that
        // knows the tree.
        const auto read = [&](const Bytes &bytes) {
            auto position = bytes.cbegin();
            auto result = deserializeFT_Iterator<UniqueAddress>(ranges, position, bytes.cend());
            EXPECT_TRUE(position == bytes.cend());
            return result;
        };
        const auto range = read(record(4));
        // The lower bound in the record is 4. Of the tree's keys, 5 and 9 pass and lead to
        // addresses 10 and 20, while 3 and -2 fall below it.
        EXPECT_EQ(walkNext(*range), (Keys{20, 10}));
        EXPECT_EQ(bytesOf(*range), record(4));
        // A range can be a child like any other: {10, 20} intersected with tag 2's {20, 30, 40}
        // leaves 20.
        EXPECT_EQ(walkNext(*read(composite(3, -1, 1, {record(4), leaf({2})}))), (Keys{20}));
        expectError<InternalException>([&] { read(record(9)); }, "Unsupported key type ID: 9");
        expectError<InternalException>([&] { read(Bytes{7, 0}); }, "Unsupported FT_Iterator type: 7");
    }

    TEST_F(FT_SerializationTest, ARestoredTreeKeepsItsSignature)
    {
        // Tags 5 and {6, 8} were not filed by the fixture. Without this mode their leaves would
        // read as null, and so would the whole intersection.
        tags.setEcho();
        using Missing = FT_MissingIndexIterator<UniqueAddress, TagAddress>;
        FT_JoinANDIterator<UniqueAddress, true>::list_t children;
        children.push_back(std::make_unique<Missing>(PREFIX, -1, std::vector<TagAddress>{5}));
        children.push_back(std::make_unique<Missing>(PREFIX, -1, std::vector<TagAddress>{6, 8}));
        const FT_JoinANDIterator<UniqueAddress, true> written(std::move(children), -1);
        const Bytes bytes = bytesOf(written);
        // The composite's header takes 16 bytes. A leaf with one tag takes 47, and each further
        // tag adds 8, so the leaf with two takes 55.
        EXPECT_EQ(bytes.size(), 16u + 47 + 55);
        const auto restored = read(bytes);
        ASSERT_NE(restored, nullptr);
        // The UID belongs to the object and is new after a restore. The signature must not depend
        // on it, or a restored query would not match the one written.
        EXPECT_NE(restored->getUID(), written.getUID());
        EXPECT_EQ(signatureOf(*restored), signatureOf(written));
        EXPECT_EQ(bytesOf(*restored), bytes);
    }

    TEST_F(FT_SerializationTest, RefusesRecordsItDoesNotWrite)
    {
        const Bytes one = leaf({1});
        struct Case
        {
            Bytes bytes;
            std::string message;
        };
        // Takes the record by value, so patching a byte leaves the shared leaf untouched for the
        // cases after it.
        auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
            bytes[at] = value;
            return bytes;
        };
        // Most cases spoil a single field of a record that would otherwise be read. Byte 34 of a
        // leaf is its direction, after a 2-byte kind and four 8-byte fields, and only 1 and -1 are
        // accepted. Fixed keys must be stored in ascending order whichever way they are walked:
        // {20, 40} is accepted with direction -1 in other tests, while {3, 3, 2} is refused here.
        const std::vector<Case> cases = {
            {Bytes{7, 0}, "Unsupported FT_Iterator type: 7"},
            {Bytes{2, 0, 4, 0, 0}, "Not enough bytes to read"},
            {Bytes{0, 0}, "Unsupported FT_Iterator type: 0"},
            {LeafRecord{PREFIX, -1, {1}, 5}.bytes(), "Unsupported index type ID: 5"},
            {LeafRecord{PREFIX, -1, {1}, FT_PostingList<UniqueAddress>::getSerialTypeId(), 8}.bytes(),
             "Unsupported key type ID: 8"},
            {LeafRecord{PREFIX, -1, {1}, FT_PostingList<UniqueAddress>::getSerialTypeId(), 10, 99}.bytes(),
             "Unsupported index key type ID: 99"},
            {LeafRecord{PREFIX, -1, {}}.bytes(), "Serialized FT index iterator is missing index keys"},
            {with(one, 34, 0), "Invalid direction: 0"},
            {with(one, 34, 2), "Invalid direction: 2"},
            {composite(3, -1, 0, {one, one}), "Unique keys mismatch: 0 != 1"},
            {composite(3, -1, 1, {}), "AND record has no children"},
            {composite(3, 0, 1, {one}), "Invalid direction: 0"},
            {composite(4, 0x7F, 1, {one}), "Invalid direction: 127"},
            {composite(3, -1, 1, {one}, 8), "Unsupported key type ID: 8"},
            {composite(4, -1, 1, {one}, 8), "Unsupported key type ID: 8"},
            {composite(5, -1, 0, {one}, 4), "Unsupported key type ID: 4"},
            {fixedRecord(1, {9, 3}), "Fixed keys are not sorted"},
            {fixedRecord(-1, {3, 3, 2}), "Fixed keys are not sorted"},
            {fixedRecord(1, {}, 8), "Unsupported key type ID: 8"},
            // counts that the bytes do not back
            {with(fixedRecord(1, {3}), 13, 0xFF), "Not enough bytes to read"},
            {LeafRecord{PREFIX, -1, {1}, FT_PostingList<UniqueAddress>::getSerialTypeId(), 10, 14, 0xFFFFFFFE}.bytes(),
             "Not enough bytes to read"},
            {with(composite(5, -1, 0, {one}), 18, 0xFF), "Not enough bytes to read"},
            {Bytes{}, "Not enough bytes to read"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.message);
            expectRefused(c.bytes, c.message);
        }
        // Kept out of the table because it raises InputException, whereas expectRefused expects
        // InternalException.
        expectError<InputException>([&] { read(composite(5, -1, 0, {})); }, "Needed at least 1 inner-iterator");
        // a composite's refusals name its class's source and its reader
        try {
            read(composite(3, -1, 0, {one}));
        } catch (const InternalException &e) {
            EXPECT_EQ(e.getFile(), "core/collections/full_text/FT_ANDIterator");
            EXPECT_EQ(e.getFunction(), "deserialize");
        }
        // An unknown prefix is also an InputException: the record itself is well formed, but the
        // snapshot holds nothing under 42.
        expectError<InputException>([&] { read(LeafRecord{PREFIX + 1, -1, {1}}.bytes()); }, "Prefix: 42 not found");
    }

    TEST_F(FT_SerializationTest, ACutRecordIsRefusedWhereverItIsCut)
    {
        const Bytes tree = composite(
            5, -1, 0, {composite(4, -1, 1, {leaf({1}), composite(3, -1, 1, {leaf({2}), leaf({7, 3})})}), fixedRecord(-1, {20, 40})});
        // The uncut tree has to read first, so that the failures below can come only from the
        // missing bytes.
        ASSERT_NE(read(tree), nullptr);
        // Covers every proper prefix, from no bytes at all to one byte short. Each must be
        // reported as short input, so no other check may trip first on a field that is only partly
        // there.
        for (std::size_t length = 0; length < tree.size(); ++length) {
            SCOPED_TRACE(length);
            expectRefused(Bytes(tree.begin(), tree.begin() + length), "Not enough bytes to read");
        }
    }

    TEST_F(FT_SerializationTest, NestingIsCapped)
    {
        // depth unions, each the only child of the one before
        const auto nested = [&](std::size_t depth) {
            const Bytes innermost = composite(4, -1, 1, {});
            Bytes header = innermost;
            // Raises the child count from 0 to 1, so the record appended next is read as this
            // union's only child.
            header[12] = 1;
            Bytes bytes;
            for (std::size_t i = 1; i < depth; ++i) {
                append(bytes, header);
            }
            append(bytes, innermost);
            return bytes;
        };
        const auto deepest = read(nested(FT_MAX_NESTING));
        ASSERT_NE(deepest, nullptr);
        // The innermost union has no children but counts as a level, so depth records nest exactly
        // depth deep. The limit itself is accepted and one more is refused.
        EXPECT_EQ(deepest->getDepth(), FT_MAX_NESTING);
        expectRefused(nested(FT_MAX_NESTING + 1), "Query nesting too deep");
        // far deeper than a stack would take unchecked
        expectRefused(nested(100000), "Query nesting too deep");
    }

    TEST_F(FT_SerializationTest, OtherKeyTypesAreNeverReadBack)
    {
        // Type 8 matches this reader's own key type and is refused all the same: fixed records are
        // read back for object addresses only.
        expectRefused<std::uint64_t>(fixedRecord(1, {3}, 8), "Unsupported key type ID: 8");
        // leaf records name lists of object addresses, whatever the reader's key type
        expectRefused<std::uint64_t>(leaf({1}), "Unsupported key type ID: 10");
        expectRefused<std::uint64_t>(
            LeafRecord{PREFIX, -1, {1}, FT_PostingList<UniqueAddress>::getSerialTypeId(), 8}.bytes(),
            "Unsupported key type ID: 8");
        // The index type is checked before the key type. This record's key type 8 would be refused
        // as well, but the message names the list type.
        expectRefused<std::uint64_t>(
            LeafRecord{PREFIX, -1, {1}, FT_PostingList<std::uint64_t>::getSerialTypeId(), 8}.bytes(),
            "Unsupported index type ID: " + std::to_string(FT_PostingList<std::uint64_t>::getSerialTypeId()));
        // Two bytes are enough to be refused here by kind. The object address reader knows kind 2
        // and complains of missing bytes instead.
        expectRefused<std::uint64_t>(Bytes{2, 0}, "Unsupported FT_Iterator type: 2");
        using Composite = const UniqueAddress *;
        const auto composite_read = [&](const Bytes &bytes, const std::string &message) {
            expectError<InternalException>(
                [&] {
                    // Instantiates the reader with a pointer key and its own key storage, which
                    // the fixture's read cannot do as it passes the key type alone.
                    auto position = bytes.cbegin();
                    deserializeFT_Iterator<Composite, CP_Vector<UniqueAddress>>(snapshot, position, bytes.cend());
                },
                message);
        };
        composite_read(leaf({1}), "Unsupported key type ID: 10");
        // The composite's own key type is refused, before its child matters.
        composite_read(composite(3, -1, 1, {leaf({1})}), "Unsupported key type ID: 10");
        composite_read(LeafRecord{PREFIX, -1, {1}, 5}.bytes(), "Unsupported index type ID: 5");
    }

}

namespace hvk
{

    namespace
    {
        using namespace testing;

        // A snapshot of one prefix whose tag index answers from a real inverted index (paths of
        // one tag; the leaf's index keys are the path).
        struct IndexSnapshot : RangeIndexes
        {
            // One object plays both the fixture and its tag index, as getTagIndex returns the
            // object itself. It holds only a reference, so the index must outlive it.
            struct Fixture
            {
                TagIndex &m_index;

                Fixture &getTagIndex() { return *this; }
                std::unique_ptr<FT_Iterator<UniqueAddress>> makeIterator(std::vector<TagAddress> &&path, int direction)
                {
                    // Copied out before the call, because the path is moved in that same call and
                    // the order in which arguments are evaluated is not fixed.
                    const TagAddress key = path.back();
                    return m_index.makeIterator(key, direction, std::move(path));
                }
            };

            Fixture m_fixture;
            std::vector<std::uint64_t> m_asked;

            Fixture *getFixture(std::uint64_t uuid)
            {
                // Noted before the check, so a prefix that is then refused is recorded as well.
                m_asked.push_back(uuid);
                if (uuid != TEST_UUID) {
                    THROWF(InputException) << "Prefix: " << uuid << " not found";
                }
                return &m_fixture;
            }
        };

        struct StoredLeafTest : IndexFixture
        {
            // The braces fill, in order, the RangeIndexes base, the fixture with its reference to
            // index, and the empty list of prefixes asked for. The index belongs to the base
            // class, so it exists before this member and is destroyed after it.
            IndexSnapshot snapshot{{}, {index}, {}};

            std::unique_ptr<FT_Iterator<UniqueAddress>> restore(const Bytes &bytes)
            {
                auto position = bytes.cbegin();
                auto result = deserializeFT_Iterator<UniqueAddress>(snapshot, position, bytes.cend());
                EXPECT_TRUE(position == bytes.cend());
                return result;
            }
        };
    }

    TEST_F(StoredLeafTest, ALeafIsStoredByItsTagAndRestoredThroughTheTagIndex)
    {
        file(7, {10, 20, 30});
        const auto leaf = index.makeIterator(TagAddress(7), -1);
        const Bytes bytes = bytesOf(*leaf);
        Bytes expected;
        put(expected, std::uint16_t(1));
        put(expected, std::uint64_t(42950262785));
        put(expected, std::uint64_t(10));
        put(expected, std::uint64_t(14));
        put(expected, TEST_UUID);
        // Direction -1 stored in one byte.
        put(expected, std::uint8_t(0xFF));
        put(expected, std::uint32_t(1));
        put(expected, std::uint64_t(7));
        EXPECT_EQ(bytes.size(), 47u);
        EXPECT_EQ(bytes, expected);

        // the list moves (more objects): the record names the tag, not the list
        file(7, range(100, 60));
        const auto restored = restore(bytes);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(snapshot.m_asked, (std::vector<std::uint64_t>{TEST_UUID}));
        // The 3 objects filed first and the 60 filed after the record was written are all found,
        // since the tag is looked up at restore time.
        EXPECT_EQ(walkNext(*restored).size(), 63u);
        EXPECT_NE(restored->getUID(), leaf->getUID());
        EXPECT_EQ(bytesOf(*restored), bytes);
    }

    TEST_F(StoredLeafTest, AMissingIndexIsRestoredAsTheListFoundThen)
    {
        const FT_MissingIndexIterator<UniqueAddress, TagAddress> missing(TEST_UUID, -1, {TagAddress(8)});
        const Bytes bytes = bytesOf(missing);
        // Nothing is filed under tag 8 yet. The same bytes give a live list once an object has
        // been, so the result depends on when the record is read.
        EXPECT_EQ(restore(bytes), nullptr);
        file(8, {5});
        const auto restored = restore(bytes);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(walkNext(*restored), (Keys{5}));
        // The distance is 1.0, against 0.0 for a restored equal query in the next test: a list
        // that was found does not count as the same as a missing one, even though it was restored
        // from that one's record.
        EXPECT_EQ(restored->compareTo(missing), 1.0);
    }

    TEST_F(StoredLeafTest, ARestoredAndKeepsItsSignature)
    {
        file(1, {10, 20, 30});
        file(2, {20, 30, 40});
        FT_JoinANDIterator<UniqueAddress, true>::list_t children;
        children.push_back(index.makeIterator(TagAddress(1), -1));
        children.push_back(index.makeIterator(TagAddress(2), -1));
        const FT_JoinANDIterator<UniqueAddress, true> written(std::move(children), -1);
        const Bytes bytes = bytesOf(written);
        EXPECT_EQ(bytes.size(), 16u + 2 * 47);
        const auto restored = restore(bytes);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(signatureOf(*restored), signatureOf(written));
        EXPECT_EQ(walkNext(*restored), (Keys{30, 20}));
        // Two leaves over the same lists in the same order are at distance 0, although the objects
        // and their UIDs are new.
        EXPECT_EQ(restored->compareTo(written), 0.0);
    }

    TEST_F(StoredLeafTest, LeavesOfTwoPartKeysCannotBeStored)
    {
        using LongIndex = FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;
        LongIndex long_index(space.memspace(), cache);
        const auto batch = long_index.getBatchOperation();
        num_pack<std::uint64_t, 2> key;
        key.m_values[0] = 3;
        key.m_values[1] = PASSIVE | 4;
        batch->addTag(object(9), key);
        batch->flush(nullptr, nullptr, nullptr, nullptr);
        const auto leaf = long_index.makeIterator(key, -1);
        // The lookup and the walk succeed with a two-part key, so the failure below belongs to
        // storing alone: the key's type has no ID to write into the record.
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(walkNext(*leaf), (Keys{9}));
        expectError<InternalException>([&] { bytesOf(*leaf); },
                                       "Type ID not found for " +
                                           object_model::get_type_name<num_pack<std::uint64_t, 2>>());
    }

}
