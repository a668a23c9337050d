/*
 * Checks the byte layout of o_object records and the ways of reading and changing them: reference
 * counts, member lookup, in-place slot writes, bounded size walks and storage in a workspace.
 * Apart from the count-limit test and the stored-record test, the tests build records with
 * makeRecord, so raw bytes and typed accessors can be compared over the same memory. A record has
 * 26 fixed bytes, then a PosVT, a packed class reference and an IndexVT. These last three vary in
 * length, so where each one starts depends on what comes before it. The final test creates a
 * record through v_object, commits it and reads it back from a second workspace.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object.hpp>
#include <testing/ExpectError.hpp>

#include "workspace/WorkspaceTestSupport.hpp"

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        // XValue items are built here from a raw type byte while PosVT::Data holds the enum, so
        // the tests use this constant for IndexVT items and StorageClass::INT64 for PosVT slots.
        constexpr std::uint8_t INT64 = std::uint8_t(StorageClass::INT64);

        // Owns the bytes and views them in place as an o_object. References taken from object() or
        // its tables point into the vector, so they hold only until bytes is resized or destroyed,
        // and a write through them shows up in bytes at once.
        struct Record
        {
            Bytes bytes;
            o_object &object() { return *reinterpret_cast<o_object *>(bytes.data()); }
        };

        // A record built in a buffer of exactly its measured size, filled with garbage first so
        // that every byte the record does not write shows.
        Record makeRecord(std::uint32_t class_ref, o_object::RefCounts counts, std::uint8_t num_type_tags,
                          const PosVT::Data &data, std::uint32_t first_index, const std::vector<XValue> &indexed)
        {
            // An empty vector gives two equal pointers, which makes an IndexVT without items.
            const XValue *first = indexed.data();
            const XValue *last = first + indexed.size();
            Record record;
            // measure has to receive the same arguments as __new. The buffer has no spare room, so
            // a size computed from anything else could let the constructor write past the vector.
            record.bytes.resize(o_object::measure(class_ref, counts, num_type_tags, data, first_index, first, last), 0xA5);
            o_object::__new(record.bytes.data(), class_ref, counts, num_type_tags, data, first_index, first, last);
            return record;
        }

        // The two vectors are parallel: entry i of each describes slot i, which answers for member
        // index first_index + i. They must have the same length.
        PosVT::Data slots(std::vector<StorageClass> types, std::vector<std::uint64_t> values)
        {
            PosVT::Data data;
            data.m_types = std::move(types);
            data.m_values = std::move(values);
            return data;
        }

        // The walk finds the size from counts stored in the record and is bounded by the vector's
        // end. A result equal to the vector's size shows that measure, the constructor and the
        // walk agree.
        std::uint64_t safeSize(Bytes &bytes)
        {
            return o_object::safeSizeOf(safe_buf_t(bytes.data(), bytes.data() + bytes.size()));
        }
    }

    TEST(o_objectTest, AnEmptyRecordIsTheBaseTheFixedFieldsAndThreeEmptyParts)
    {
        // Comparing the whole buffer also proves that the zeros were written, because an untouched
        // byte would still be 0xA5. The parts add up to 12 + 12 + 2 + 4 + 1 + 3 = 34 bytes.
        Record record = makeRecord(1, {0, 0}, 0, PosVT::Data(), 0, {});
        EXPECT_EQ(record.bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // base
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // KV_Address
                                       0, 0,                                // KV form, type tags
                                       0, 0, 0, 0,                          // PosVT
                                       1,                                   // classRef
                                       0, 0, 0}));                          // IndexVT
        EXPECT_EQ(record.object().sizeOf(), 34u);
        EXPECT_EQ(safeSize(record.bytes), 34u);
        EXPECT_EQ(record.object().getClassRef(), 1u);

        // Packed integers carry seven bits a byte, high group first, with the top bit set when
        // more bytes follow. 128 is therefore 0x81 0x00, one byte longer than class reference 1,
        // and index_vt() has to find its table one byte further on.
        Record wide = makeRecord(128, {0, 0}, 0, PosVT::Data(), 0, {});
        ASSERT_EQ(wide.bytes.size(), 35u);
        EXPECT_EQ(wide.bytes[30], 0x81);
        EXPECT_EQ(wide.bytes[31], 0x00);
        EXPECT_EQ(wide.object().getClassRef(), 128u);
        EXPECT_EQ(wide.object().index_vt().size(), 0u);
    }

    TEST(o_objectTest, WritesCountsAndTypeTagsAndKeepsTheFlagBitsUnderAnInstanceId)
    {
        Record record = makeRecord(3, {2, 1}, 2, PosVT::Data(), 0, {});
        // The packed counts start at byte 4 of the base, tags before objects. With counts this
        // small each takes one byte.
        EXPECT_EQ(record.bytes[4], 2);
        EXPECT_EQ(record.bytes[5], 1);
        // Byte 25 is the type tag count: it follows the 12-byte base, the 12-byte KV_Address and
        // the KV form byte.
        EXPECT_EQ(record.bytes[25], 2);
        EXPECT_EQ(record.object().base().getFlags(), 0);

        // The immutable flag is 0x8000 and the instance id fills the low 14 bits, so setInstanceId
        // must replace only those. Id 5 gives 0x8005, and the largest id, 0x3FFF, gives 0xBFFF
        // with bit 0x4000 still clear.
        o_object_base immutable(true);
        immutable.setInstanceId(5);
        EXPECT_EQ(immutable.getFlags(), 0x8005);
        immutable.setInstanceId(0x3FFF);
        EXPECT_EQ(immutable.getFlags(), 0xBFFF);
    }

    TEST(o_objectTest, OnlyTagReferencesBeyondTheTypeTagsOrObjectReferencesKeepItAlive)
    {
        struct Case
        {
            std::uint32_t tags;
            std::uint32_t objects;
            bool has_refs;
        };
        // Each record has two type tags. Tag references count only above that number, so 2 is not
        // enough and 3 is, while a single object reference is enough whatever the tags are.
        const Case cases[] = {{0, 0, false}, {2, 0, false}, {3, 0, true}, {2, 1, true}, {0, 1, true}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.tags * 10 + c.objects);
            Record record = makeRecord(1, {c.tags, c.objects}, 2, PosVT::Data(), 0, {});
            EXPECT_EQ(record.object().hasRefs(), c.has_refs);
        }
        // Starts on the boundary, two tag references for two type tags, where hasRefs is false, so
        // one more reference is enough to turn it true.
        Record record = makeRecord(1, {2, 0}, 2, PosVT::Data(), 0, {});
        record.object().base().incRef(true);
        EXPECT_TRUE(record.object().hasRefs());
        EXPECT_TRUE(record.object().base().hasAnyRefs());
    }

    TEST(o_objectTest, RefusesCountsWhosePackedFormsPassTheHeaderAndWritesNothing)
    {
        struct Case
        {
            std::uint32_t tags;
            std::uint32_t objects;
            const char *error; // null: fits
        };
        // The two packed counts share six bytes of the header, so their widths may sum to at most
        // 6, however they are split. The largest values for 1, 2, 3 and 4 bytes are 2^7-1, 2^14-1,
        // 2^21-1 and 2^28-1, and a full 32-bit count needs 5. In the refused cases the error names
        // the larger count, or the tags when both are equal.
        const Case cases[] = {
            {(1u << 21) - 1, (1u << 21) - 1, nullptr},  // 3 + 3
            {(1u << 28) - 1, (1u << 14) - 1, nullptr},  // 4 + 2
            {0xFFFFFFFFu, 127, nullptr},                // 5 + 1
            {127, 0xFFFFFFFFu, nullptr},
            {1u << 21, 1u << 14, "Too many tag references"},     // 4 + 3
            {1u << 14, 1u << 21, "Too many object references"},  // 3 + 4
            {0xFFFFFFFFu, 128, "Too many tag references"},       // 5 + 2
            {1u << 21, 1u << 21, "Too many tag references"},     // 4 + 4, equal counts
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.tags) + "/" + std::to_string(c.objects));
            // The 40 bytes exceed the 34 this record needs. The constant fill makes any byte
            // written before a refusal visible, which proves that the counts are checked before
            // the first write.
            Bytes bytes(40, 0xAA);
            const PosVT::Data none;
            auto write = [&] { o_object::__new(bytes.data(), 1, o_object::RefCounts{c.tags, c.objects}, 0, none, 0, nullptr, nullptr); };
            if (c.error) {
                expectError<InternalException>(write, c.error);
                EXPECT_EQ(bytes, Bytes(40, 0xAA));
            } else {
                write();
                const o_object &record = *reinterpret_cast<const o_object *>(bytes.data());
                EXPECT_EQ(record.base().getHeader().getTagRefs(), c.tags);
                EXPECT_EQ(record.base().getHeader().getObjectRefs(), c.objects);
                // Zero flags show that counts filling all six bytes do not spill into the field
                // behind them.
                EXPECT_EQ(record.base().getFlags(), 0);
            }
        }
    }

    TEST(o_objectTest, FindsMembersInBothTablesAndSetsOneSlotInPlace)
    {
        // With a first index of 10 these three slots answer for members 10, 11 and 12. The members
        // 20 and 70000 lie outside that range and go to the IndexVT, which stores an index with
        // each item.
        const PosVT::Data data = slots({StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::NONE}, {11, 0, 0});
        const std::vector<XValue> indexed = {XValue(20, INT64, 200), XValue(70000, INT64, 0x1122334455667788)};
        Record record = makeRecord(7, {0, 0}, 1, data, 10, indexed);
        EXPECT_EQ(record.bytes.size(), record.object().sizeOf());
        EXPECT_EQ(safeSize(record.bytes), record.bytes.size());
        const PosVT &pos_vt = record.object().pos_vt();
        EXPECT_EQ(pos_vt.size(), 3u);
        EXPECT_EQ(pos_vt.offset(), 10u);
        EXPECT_EQ(record.object().getClassRef(), 7u);

        struct Case
        {
            std::uint32_t index;
            bool in_pos;
            bool in_index;
            StorageClass type;
            std::uint64_t value;
        };
        // Probes both edges of the PosVT range (9 and 13) and a gap between IndexVT items (21).
        // Slots 11 and 12 hold UNDEFINED and NONE and are still found: find reports that a slot
        // exists, and the caller judges its class.
        const Case cases[] = {
            {9, false, false, {}, 0},
            {10, true, false, StorageClass::INT64, 11},
            {11, true, false, StorageClass::UNDEFINED, 0},
            {12, true, false, StorageClass::NONE, 0},
            {13, false, false, {}, 0},
            {20, false, true, StorageClass::INT64, 200},
            {21, false, false, {}, 0},
            {70000, false, true, StorageClass::INT64, 0x1122334455667788},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.index);
            // Starts from a pair that no case expects, so a find that returned true without
            // filling it would fail the checks below.
            std::pair<StorageClass, std::uint64_t> out{StorageClass::INVALID, 99};
            EXPECT_EQ(pos_vt.find(c.index, out), c.in_pos);
            // The IndexVT is consulted only after the PosVT misses.
            if (!c.in_pos) {
                EXPECT_EQ(record.object().index_vt().find(c.index, out), c.in_index);
            }
            if (c.in_pos || c.in_index) {
                EXPECT_EQ(out.first, c.type);
                EXPECT_EQ(out.second, c.value);
            }
        }

        // set changes the slot's class and value and no other byte.
        for (int table = 0; table < 2; ++table) {
            SCOPED_TRACE(table);
            // Copied anew in each pass, so the second pass counts only the IndexVT write and not
            // the earlier change to the PosVT.
            const Bytes before = record.bytes;
            std::uint32_t pos;
            std::pair<StorageClass, std::uint64_t> out;
            if (table == 0) {
                // This overload of find yields the slot's position, which is what set expects, and
                // not the member index. Member 11 with first index 10 is at position 1.
                ASSERT_TRUE(record.object().pos_vt().find(11, pos));
                record.object().pos_vt().set(pos, StorageClass::DELETED, 0x0102030405060708);
                ASSERT_TRUE(record.object().pos_vt().find(11, out));
            } else {
                ASSERT_TRUE(record.object().index_vt().find(20, pos));
                record.object().index_vt().set(pos, StorageClass::DELETED, 0x0102030405060708);
                ASSERT_TRUE(record.object().index_vt().find(20, out));
            }
            EXPECT_EQ(out.first, StorageClass::DELETED);
            EXPECT_EQ(out.second, 0x0102030405060708u);
            std::size_t changed = 0;
            for (std::size_t i = 0; i < before.size(); ++i) {
                changed += before[i] != record.bytes[i];
            }
            // One class byte and eight value bytes make nine. The bound is an upper limit because
            // a new byte may happen to equal the old one.
            EXPECT_LE(changed, 9u);
            EXPECT_EQ(record.object().index_vt().find(70000, out), true);
            EXPECT_EQ(out.second, 0x1122334455667788u);
        }
    }

    // A count and a first index of two packed bytes each.
    TEST(o_objectTest, AWidePosVTFindsAndSetsEverySlot)
    {
        // 130 packs as 0x81 0x02 and 300 as 0x82 0x2C, so the slots start two bytes later than in
        // a small table, and both find and set have to allow for that.
        const std::uint32_t count = 130;
        const std::uint32_t first = 300;
        PosVT::Data data(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            data.m_types[i] = StorageClass::INT64;
            data.m_values[i] = 1000 + i;
        }
        Record record = makeRecord(1, {0, 0}, 1, data, first, {});
        PosVT &pos_vt = record.object().pos_vt();
        EXPECT_EQ(pos_vt.size(), count);
        EXPECT_EQ(pos_vt.offset(), first);
        std::pair<StorageClass, std::uint64_t> out;
        // The covered members are 300 to 429, so 299 and 430 are the nearest misses on each side.
        EXPECT_FALSE(pos_vt.find(first - 1, out));
        EXPECT_FALSE(pos_vt.find(first + count, out));
        // set takes a position, so 129 here means member 429. The value 7 lies outside the 1000 to
        // 1129 used for the other slots, and the loop below shows that none of those moved.
        pos_vt.set(count - 1, StorageClass::NONE, 7);
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(pos_vt.find(first + i, out));
            const bool last = i == count - 1;
            EXPECT_EQ(out.first, last ? StorageClass::NONE : StorageClass::INT64) << i;
            EXPECT_EQ(out.second, last ? 7 : 1000 + i) << i;
        }
        EXPECT_EQ(safeSize(record.bytes), record.bytes.size());
    }

    TEST(o_objectTest, TablesCompareByTheirBytes)
    {
        const PosVT::Data data = slots({StorageClass::INT64}, {1});
        // a and b differ only in class reference, which belongs to neither table. c keeps the
        // PosVT's types and values but moves its first index from 4 to 5, and changes only the
        // value of its IndexVT item, so both details have to take part in the comparison.
        Record a = makeRecord(1, {0, 0}, 0, data, 4, {XValue(9, INT64, 1)});
        Record b = makeRecord(2, {0, 0}, 0, data, 4, {XValue(9, INT64, 1)});
        Record c = makeRecord(1, {0, 0}, 0, data, 5, {XValue(9, INT64, 2)});
        EXPECT_TRUE(a.object().pos_vt() == b.object().pos_vt());
        EXPECT_TRUE(a.object().index_vt() == b.object().index_vt());
        EXPECT_FALSE(a.object().pos_vt() == c.object().pos_vt());
        EXPECT_FALSE(a.object().index_vt() == c.object().index_vt());
    }

    TEST(o_objectTest, AOneItemKeyValueAddressHoldsTheItemsBytes)
    {
        const XValue item(70000, INT64, 0x1122334455667788);
        // The one-item form's identity: the item's first 8 bytes, then its last 4.
        KV_Address address;
        std::memcpy(&address.m_first, &item, 8);
        std::memcpy(&address.m_second, reinterpret_cast<const std::uint8_t *>(&item) + 8, 4);
        Bytes bytes(sizeof(address));
        std::memcpy(bytes.data(), static_cast<const void *>(&address), sizeof(address));
        // The first three bytes are the index, 70000 = 0x011170, low byte first. Next comes the
        // type byte 0x04, then the eight value bytes, also low byte first. The split falls inside
        // the value: m_first ends with 0x55 and m_second holds 0x44 0x33 0x22 0x11.
        EXPECT_EQ(bytes, (Bytes{0x70, 0x11, 0x01, 0x04, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
        EXPECT_NE(address.m_second, 0u);
        EXPECT_TRUE(bool(address));
        // An address built from the first eight bytes alone must differ, so equality has to
        // include m_second. Otherwise two items that differ only in the upper half of their values
        // would look the same.
        EXPECT_FALSE(address == KV_Address(Address(address.m_first)));

        Record record = makeRecord(1, {0, 0}, 0, PosVT::Data(), 0, {});
        record.object().setKVAddress(address, 1);
        EXPECT_EQ(record.object().getKVAddress(), address);
        EXPECT_EQ(record.object().getKVType(), 1);
        // KV_Address lies directly behind the 12-byte base.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), record.bytes.begin() + 12));
    }

    TEST(o_objectTest, AWalkPastTheAllocationRaisesTheAddressErrorWithinItsBounds)
    {
        const PosVT::Data data = slots({StorageClass::INT64, StorageClass::INT64}, {1, 2});
        const std::vector<XValue> indexed = {XValue(8, INT64, 3), XValue(9, INT64, 4)};
        const Record whole = makeRecord(1, {0, 0}, 0, data, 0, indexed);
        // The fixed part ends at byte 26 and the PosVT has two bytes in front of its count.
        const std::size_t pos_count_at = 28;                                      // PosVT count
        // Counted from the end: two items of 12 bytes, with the one-byte count just before them.
        const std::size_t index_count_at = whole.bytes.size() - 2 * 12 - 1;      // IndexVT count
        struct Case
        {
            const char *what;
            std::size_t at; // byte to corrupt, or the whole size for none
            std::uint8_t value;
            std::size_t cut; // bytes kept
        };
        // A count of 40 slots needs far more bytes than the record has. 0x85 has its top bit set,
        // so it joins the following zero byte to make 5 * 128 = 640 slots. An IndexVT count of 3
        // asks for one item more than the two that end the record. A cut at 20 stops short of the
        // 26 fixed bytes.
        const Case cases[] = {
            {"whole", whole.bytes.size(), 0, whole.bytes.size()},
            {"PosVT count past the end", pos_count_at, 40, whole.bytes.size()},
            {"PosVT count as a long packed integer", pos_count_at, 0x85, whole.bytes.size()},
            {"IndexVT count past the end", index_count_at, 3, whole.bytes.size()},
            {"cut inside the IndexVT", whole.bytes.size(), 0, whole.bytes.size() - 1},
            {"cut inside the fixed part", whole.bytes.size(), 0, 20},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Bytes kept in a larger buffer of a known fill, so a read past the bound would
            // show as a different size, not as a crash.
            Bytes bytes(whole.bytes.begin(), whole.bytes.begin() + c.cut);
            // For the cases without corruption, at equals the full size and is never below the
            // kept size, so nothing is changed.
            if (c.at < bytes.size()) {
                bytes[c.at] = c.value;
            }
            bytes.resize(c.cut + 64, 0);
            auto walk = [&] { return o_object::safeSizeOf(safe_buf_t(bytes.data(), bytes.data() + c.cut)); };
            if (c.at == whole.bytes.size() && c.cut == whole.bytes.size()) {
                EXPECT_EQ(walk(), whole.bytes.size());
            } else {
                expectError<BadAddressException>(walk, "Invalid address access");
            }
        }
    }

    class o_objectStoredTest : public hvk::test::WorkspaceTest
    {
    };

    TEST_F(o_objectStoredTest, AStoredRecordReadsItsMembersAfterCommitAndReopen)
    {
        using record_t = v_object<o_object, 0, 1>;
        const PosVT::Data data = slots({StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::INT64}, {5, 0, 7});
        const std::vector<XValue> indexed = {XValue(40, INT64, 400)};
        Address address;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
            {
                FixtureLock lock(fixture);
                // The single tag reference is covered by the single type tag, which is why hasRefs
                // is false after reopening. The slots answer for members 2, 3 and 4, and class
                // reference 300 takes two packed bytes.
                record_t record(*fixture, std::uint32_t(300), o_object::RefCounts{1, 0}, std::uint8_t(1), data,
                                std::uint32_t(2), indexed.data(), indexed.data() + indexed.size());
                address = record.getAddress();
                std::uint32_t pos;
                // The lookup only reads, so it goes through the const access, and just the write
                // goes through modify(). Member 3 starts as UNDEFINED and becomes 6, so the commit
                // has to carry an in-place change as well as the new record.
                ASSERT_TRUE(record->pos_vt().find(3, pos));
                record.modify()->pos_vt().set(pos, StorageClass::INT64, 6);
            }
            EXPECT_TRUE(fixture->commit());
        }
        // The first workspace went out of scope with the block above, so only the address and the
        // stored data carry over, and the checks below read what the commit wrote.
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_ONLY);
        const record_t record(mptr(*fixture, address));
        const o_object &stored = *record.safeConstRef();
        EXPECT_EQ(stored.getClassRef(), 300u);
        EXPECT_FALSE(stored.hasRefs());
        std::pair<StorageClass, std::uint64_t> out;
        for (const auto &[index, value] : {std::pair<std::uint32_t, std::uint64_t>{2, 5}, {3, 6}, {4, 7}}) {
            ASSERT_TRUE(stored.pos_vt().find(index, out)) << index;
            EXPECT_EQ(out.second, value);
        }
        ASSERT_TRUE(stored.index_vt().find(40, out));
        EXPECT_EQ(out.second, 400u);
    }

}
