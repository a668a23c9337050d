/*
 * Checks how a class hands out slots to its member names and how lookups by name, FieldID and
 * location agree on them. A FieldID is row * 64 + offset + 1: packed slots, of fidelity 2, share a
 * row in groups of 21, and a regular slot, of fidelity 0, takes a row of its own. The later tests
 * put the same slots through renames, schema updates, a reopen, a cancelled atomic section and a
 * second workspace. For a reader to see a change, the class is committed, then its fixture, and
 * then the reader's fixture refreshes.
 */
#include "object_model/class/ClassTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <object_model/class/SchemaTypeId.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    class ClassMembersTest : public test::ClassTest
    {
    protected:
        // Returns all the slots the name has after the call, packed first, not just the one added.
        MemberID add(Class &type, const std::string &name, std::uint32_t fidelity)
        {
            FixtureLock lock(m_fixture);
            return type.addField(name, fidelity);
        }

        static std::string printed(FieldID field_id)
        {
            std::ostringstream os;
            os << field_id;
            return os.str();
        }
    };

    TEST_F(ClassMembersTest, regularSlotsBringPackedSlotsFirst)
    {
        auto type = makeClass("Point");
        // Asking for fidelity 0 on a new name hands out two slots: offset 0 of packed row 0, which
        // is 1, and then row 1 for the regular slot, 1 * 64 + 0 + 1 = 65.
        EXPECT_EQ(add(*type, "x", 0), memberId({{1, 2}, {65, 0}}));
        // The packed slot of y goes next to that of x, at offset 1 of row 0, which is 2; the
        // regular one opens row 2, which is 129.
        EXPECT_EQ(add(*type, "y", 0), memberId({{2, 2}, {129, 0}}));
        ASSERT_EQ(type->getMemberIndex().size(), 1u);
        // The index lists packed rows as fidelity and row number. Rows 1 and 2 hold regular slots
        // and do not appear.
        EXPECT_EQ(type->getMemberIndex().getItem(0), (std::pair<std::uint8_t, std::uint32_t>(2, 0)));
        EXPECT_EQ(type->getMember(FieldID(65)), (Class::Member{FieldID(65), 0, "x"}));
        EXPECT_EQ(type->getMember(Class::Location(0, 1)), (Class::Member{FieldID(2), 2, "y"}));
        EXPECT_EQ(type->getMember("y").m_field_id, FieldID(2));
        // The argument is a row. Row 1 holds the regular slot of x, yet the key is its packed
        // slot, so both slots of a member count under one FieldID.
        EXPECT_EQ(type->getPrimaryKey(1), FieldID(1));
        EXPECT_EQ(type->getPrimaryKey(2), FieldID(2));
        // 66 - 1 = 65 = 1 * 64 + 1, so row 1 and offset 1.
        EXPECT_EQ(printed(FieldID(66)), "1/1");
        EXPECT_EQ(printed(FieldID()), "null");

        // a packed-only member keeps its single packed slot when it gets a regular one
        EXPECT_EQ(add(*type, "flag", 2), memberId({{3, 2}}));
        // Rows 0 to 2 are taken, so the regular slot opens row 3: 3 * 64 + 1 = 193.
        EXPECT_EQ(add(*type, "flag", 0), memberId({{3, 2}, {193, 0}}));

        type = reopenClass(type);
        EXPECT_EQ(type->findField("x"), (Class::MemberLoc{memberId({{1, 2}, {65, 0}}), false}));
        EXPECT_EQ(type->findField("flag").first, memberId({{3, 2}, {193, 0}}));
        EXPECT_EQ(type->getPrimaryKey(3), FieldID(3));
        EXPECT_EQ(type->getMembers().size(), 3u);
    }

    TEST_F(ClassMembersTest, twentySecondNameOpensANewPackedRow)
    {
        auto type = makeClass("Wide");
        // The 21 names fill offsets 0 to 20 of packed row 0, and their regular slots take rows 1
        // to 21, which makes the 22 rows checked below.
        for (int i = 0; i < 21; ++i) {
            const MemberID member_id = add(*type, "m" + std::to_string(i), 0);
            EXPECT_EQ(member_id.first(), (MemberID::Entry{FieldID::fromIndexAndOffset(0, i), 2}));
            EXPECT_EQ(member_id.second(), (MemberID::Entry{FieldID::fromIndexAndOffset(i + 1, 0), 0}));
        }
        EXPECT_EQ(type->getMembersMatrix().getRowCount(), 22u);
        // Row 0 is full, so the packed slot opens row 22 and the regular slot follows in row 23:
        // FieldIDs 1409 and 1473.
        EXPECT_EQ(add(*type, "m21", 0), memberId({{FieldID::fromIndexAndOffset(22, 0).getLongIndex(), 2},
                                                  {FieldID::fromIndexAndOffset(23, 0).getLongIndex(), 0}}));
        ASSERT_EQ(type->getMemberIndex().size(), 2u);
        EXPECT_EQ(type->getMemberIndex().getItem(1), (std::pair<std::uint8_t, std::uint32_t>(2, 22)));
        EXPECT_EQ(type->getFidelity(22), 2u);
        EXPECT_EQ(type->getFidelity(23), 0u);
        // A name of fidelity 2 takes the next offset in the newest packed row and opens no row of
        // its own.
        EXPECT_EQ(add(*type, "m22", 2), memberId({{FieldID::fromIndexAndOffset(22, 1).getLongIndex(), 2}}));
    }

    TEST_F(ClassMembersTest, findFieldReportsDeclaredNamesWithoutSlots)
    {
        auto type = makeClass("Declared", {}, nullptr, {"a", "b"});
        // The second value tells whether the name is a declared init variable, apart from whether
        // it has slots: a is declared and has none yet, c is neither.
        EXPECT_EQ(type->findField("a"), (Class::MemberLoc{MemberID(), true}));
        EXPECT_EQ(type->findField("c"), (Class::MemberLoc{MemberID(), false}));
        add(*type, "a", 0);
        add(*type, "c", 2);
        EXPECT_TRUE(type->findField("a").second);
        EXPECT_FALSE(type->findField("c").second);
        EXPECT_TRUE(type->hasSlot("c", 2));
        // c was added at fidelity 2, which does not bring a regular slot along; just the reverse
        // holds.
        EXPECT_FALSE(type->hasSlot("c", 0));
        EXPECT_FALSE(type->hasSlot("d", 2));
        // Adds to the declared names and does not replace them: a and b are still in the list the
        // subclass inherits below.
        type->setInitVars({"c"});
        EXPECT_TRUE(type->findField("c").second);

        // a subclass starts with its base's init variables; an opened class with none
        auto sub = makeClass("Sub", {}, type, {"z"});
        EXPECT_EQ(sub->getInitVars(), (Class::InitVars{"a", "b", "c", "z"}));
        sub.reset();
        type = reopenClass(type);
        EXPECT_TRUE(type->getInitVars().empty());
        EXPECT_FALSE(type->findField("a").second);
    }

    // One buffer holding in turn names of one length that differ in a single byte, in the first
    // word, a later one or the bytes past the last whole word: each answers for itself.
    TEST_F(ClassMembersTest, aNameBufferTellsApartNamesOfOneLength)
    {
        auto type = makeClass("Lengths");
        // In words of eight bytes: the names of 9 bytes differ in the first word or in the one
        // byte after it, those of 16 in the second word, and those of 20 in the four bytes left
        // over.
        const std::vector<std::string> names = {"abcdefgh1",        "abcdefgh2",        "Xbcdefgh1",
                                                "abcdefghijklmnoQ", "abcdefghijklmnoR", "abcdefghijklmnopqrsT",
                                                "abcdefghijklmnopqrsU"};
        for (const std::string &name : names) {
            add(*type, name, 0);
        }
        char buffer[32];
        const auto find = [&](const std::string &name) {
            std::copy(name.begin(), name.end(), buffer);
            // The view carries its length because the buffer has no terminator and still holds the
            // end of a longer name copied earlier. Names of one length therefore arrive with the
            // same address and length, and just the bytes tell them apart.
            return type->findField(std::string_view(buffer, name.size())).first;
        };
        // In the second round each name has been looked up before, and the buffer goes back from
        // the longest names to the shortest.
        for (int round = 0; round < 2; ++round) {
            for (const std::string &name : names) {
                // The second lookup passes the name from its own storage, so an answer tied to the
                // buffer's address would show as a difference.
                EXPECT_EQ(find(name), type->findField(name).first) << name;
            }
            EXPECT_TRUE(find("abcdefgh3").isNull());
        }
    }

    // Lookups through one buffer, as a caller that keeps its name text does: each answer follows
    // the class as it changes, and the buffer holding another name answers for that name.
    TEST_F(ClassMembersTest, lookupsByOneNameBufferFollowEveryChange)
    {
        auto type = makeClass("Keyed");
        char name[] = "x";
        // Takes the class as an argument so that two classes can be asked through the same buffer.
        const auto find = [&](const Class &cls) { return cls.findField(std::string_view(name)); };
        EXPECT_TRUE(find(*type).first.isNull());
        add(*type, "x", 2);
        // The name was looked up and missed just before, so a remembered miss must give way to the
        // new slot.
        EXPECT_EQ(find(*type).first, memberId({{1, 2}}));
        // the member's regular slot comes after its lookup was remembered
        add(*type, "x", 0);
        EXPECT_EQ(find(*type).first, memberId({{1, 2}, {65, 0}}));
        add(*type, "y", 0);
        name[0] = 'y';
        EXPECT_EQ(find(*type).first, memberId({{2, 2}, {129, 0}}));
        {
            FixtureLock lock(m_fixture);
            type->renameField("y", "z");
        }
        EXPECT_TRUE(find(*type).first.isNull());
        name[0] = 'z';
        EXPECT_EQ(find(*type), (Class::MemberLoc{memberId({{2, 2}, {129, 0}}), false}));
        type->setInitVars({"z"});
        // The slots stay the same here; it is the declared flag that has to follow the change.
        EXPECT_TRUE(find(*type).second);
        // a class of the same name in the prefix answers with its own slots
        auto other = makeClass("Keyed");
        add(*other, "z", 0);
        // z is the first name of this class and gets slots 1 and 65, while in the other one it has
        // 2 and 129. Asking both in turn shows that an answer belongs to the class, not to the
        // class name.
        EXPECT_EQ(find(*other).first, memberId({{1, 2}, {65, 0}}));
        EXPECT_EQ(find(*type).first, memberId({{2, 2}, {129, 0}}));
        // detached: the cells are read again before the next answer
        type->commit();
        m_fixture->commit();
        type->detach();
        // The declared names live in the object and outlast a detach; after the reopen below the
        // flag is gone.
        EXPECT_EQ(find(*type), (Class::MemberLoc{memberId({{2, 2}, {129, 0}}), true}));
        other.reset();
        type = reopenClass(type);
        EXPECT_EQ(find(*type), (Class::MemberLoc{memberId({{2, 2}, {129, 0}}), false}));
    }

    TEST_F(ClassMembersTest, lookupsOfMissingSlotsAndNamesFail)
    {
        auto type = makeClass("Sparse");
        add(*type, "x", 0);
        // x uses rows 0 and 1, while 129 is row 2, past the end. The next line asks for an unused
        // offset in a row that exists.
        EXPECT_EQ(type->tryGetMember(FieldID(129)), std::nullopt);
        EXPECT_EQ(type->tryGetMember(Class::Location(0, 5)), std::nullopt);
        EXPECT_EQ(type->tryGetMember("q"), std::nullopt);
        EXPECT_EQ(type->tryGetMember(FieldID()), std::nullopt);
        // The offset is left out of the printed FieldID when it is 0, so 129 reads "2". A location
        // prints as row@offset.
        expectError<InputException>([&] { type->getMember(FieldID(129)); }, "Member slot not found: 2");
        expectError<InputException>([&] { type->getMember(Class::Location(3, 4)); }, "Member slot not found: 3@4");
        expectError<InputException>([&] { type->getMember("q"); }, "Field q not found in class Sparse");
        // an index no member owns counts under its own first FieldID
        EXPECT_EQ(type->getPrimaryKey(7), FieldID::fromIndexAndOffset(7, 0));
    }

    TEST_F(ClassMembersTest, renameKeepsSlotsAndRefusesAnExistingName)
    {
        auto type = makeClass("Renamed");
        add(*type, "x", 0);
        add(*type, "y", 0);
        {
            FixtureLock lock(m_fixture);
            type->renameField("x", "z");
            // done already: a gone, b present
            type->renameField("x", "z");
            // Neither x nor w exists now, so this cannot pass for a rename that was already done.
            expectError<InputException>([&] { type->renameField("x", "w"); }, "Field x not found in class Renamed");
            // onto an existing member: y's regular slot would read z's values
            expectError<InputException>([&] { type->renameField("z", "y"); },
                                        "Field y already exists in class Renamed");
        }
        EXPECT_EQ(type->findField("z").first, memberId({{1, 2}, {65, 0}}));
        EXPECT_EQ(type->findField("y").first, memberId({{2, 2}, {129, 0}}));
        EXPECT_TRUE(type->findField("x").first.isNull());
        EXPECT_EQ(type->getMember(FieldID(65)).m_name, "z");
        // The counts match the slots: z and y have a packed and a regular one each, and x has none
        // left. The repeated and the refused renames must not add to them.
        EXPECT_EQ(countOf(*m_fixture, "x"), 0u);
        EXPECT_EQ(countOf(*m_fixture, "z"), 2u);
        EXPECT_EQ(countOf(*m_fixture, "y"), 2u);

        type = reopenClass(type);
        EXPECT_EQ(type->findField("z").first, memberId({{1, 2}, {65, 0}}));
        EXPECT_EQ(type->findField("y").first, memberId({{2, 2}, {129, 0}}));
        EXPECT_TRUE(type->findField("x").first.isNull());
        EXPECT_EQ(type->getMember(FieldID(129)).m_name, "y");
    }

    TEST_F(ClassMembersTest, schemaCountsPackedSlotsByFieldIdAndRegularOnesByTheirName)
    {
        auto type = makeClass("Typed");
        add(*type, "x", 0);
        add(*type, "y", 2);
        {
            FixtureLock lock(m_fixture);
            type->getHandle().modify()->getHeader().incRef(false);
            type->getHandle().modify()->getHeader().incRef(false);
            // x holds an int in its regular slot, y None in slot 1 of packed row 0; slot 3 is
            // deleted and slot 4 absent
            const std::uint64_t packed = (std::uint64_t(4 | 0) << 3) | (std::uint64_t(4 | 3) << 9);
            // The first argument is the row: row 1 is the regular slot of x. In the packed value
            // each offset has three bits, of which 4 marks the slot as present: offset 1 gives 4
            // << 3 = 32 and offset 3 gives 7 << 9 = 3584. At three bits each, the 21 offsets of a
            // row need 63 of the 64 bits.
            type->addToSchema(XValue(1, static_cast<std::uint8_t>(StorageClass::INT64), 7));
            type->addToSchema(XValue(0, static_cast<std::uint8_t>(StorageClass::PACK_2), packed));
            type->addToSchema(XValue(0, static_cast<std::uint8_t>(StorageClass::UNDEFINED), 0));
            // The old and the new type are the same, so x must still count as an integer
            // afterwards.
            type->updateSchema(FieldID(65), 0, getSchemaTypeId(StorageClass::INT64),
                               getSchemaTypeId(StorageClass::INT64));
        }
        std::map<std::string, std::pair<SchemaTypeId, std::vector<SchemaTypeId>>> seen;
        const auto collect = [&](const std::string &name, SchemaTypeId primary, const std::vector<SchemaTypeId> &all) {
            seen[name] = {primary, all};
        };
        // Read once before anything is committed or reopened, and again after the reopen, with the
        // same result expected.
        type->getSchema(collect);
        const SchemaTypeId int_type = getSchemaTypeId(StorageClass::INT64);
        const SchemaTypeId none_type = getSchemaTypeId(StorageClass::PACK_2, 0);
        EXPECT_EQ(seen["x"].first, int_type);
        EXPECT_EQ(seen["y"].first, none_type);
        // nothing under the deleted slot's FieldID
        EXPECT_THROW(type->getSchema().getPrimaryType(4), InternalException);

        type = reopenClass(type);
        seen.clear();
        type->getSchema(collect);
        EXPECT_EQ(seen["x"].first, int_type);
        EXPECT_EQ(seen["y"].first, none_type);
    }

    // Slots a cancelled atomic section handed out are forgotten once the class is detached: they
    // go to the next names, never to two names.
    TEST_F(ClassMembersTest, slotsOfACancelledSectionAreForgotten)
    {
        auto type = makeClass("Cancelled");
        add(*type, "x", 0);
        // x is committed before the section begins, so the cancel has a state to go back to.
        type->commit();
        m_fixture->commit();
        m_fixture->beginAtomic(nullptr);
        add(*type, "y", 0);
        {
            FixtureLock lock(m_fixture);
            type->renameField("x", "z");
        }
        m_fixture->cancelAtomic(nullptr);
        // The object still remembers y and the rename to z; the detach makes it read its cells
        // again.
        type->detach();

        EXPECT_TRUE(type->findField("y").first.isNull());
        EXPECT_TRUE(type->findField("z").first.isNull());
        EXPECT_EQ(type->findField("x").first, memberId({{1, 2}, {65, 0}}));
        // The slots that y had in the cancelled section are free, so w gets the same 2 and 129.
        EXPECT_EQ(add(*type, "w", 0), memberId({{2, 2}, {129, 0}}));
        EXPECT_EQ(type->getMember(FieldID(129)).m_name, "w");
        EXPECT_EQ(type->getMembers().size(), 2u);
    }

    // A reader's class sees the members another process added, its renames and its protection,
    // once its fixture refreshes.
    TEST_F(ClassMembersTest, readerSeesMembersAddedByTheWriterAfterRefresh)
    {
        auto type = makeClass("Shared");
        add(*type, "x", 0);
        type->commit();
        m_fixture->commit();

        // A second workspace on the same root plays the part of the other process.
        auto reader_workspace = test::makeCollectingWorkspace(m_root);
        const swine_ptr<Fixture> reader = reader_workspace->open("classes", AccessType::READ_ONLY);
        {
            // The inner block ends the life of this object before its workspace is closed at the
            // end of the test.
            Class seen(reader, type->getAddress());
            EXPECT_EQ(seen.findField("x").first, memberId({{1, 2}, {65, 0}}));
            EXPECT_TRUE(seen.findField("y").first.isNull());

            add(*type, "y", 0);
            add(*type, "b", 2);
            type->commit();
            m_fixture->commit();
            EXPECT_TRUE(reader->refresh());
            EXPECT_EQ(seen.findField("y").first, memberId({{2, 2}, {129, 0}}));
            // b has just a packed slot, at offset 2 of row 0, after x and y.
            EXPECT_EQ(seen.getMember(FieldID(3)).m_name, "b");
            EXPECT_EQ(seen.getMembers().size(), 3u);

            // a rename rewrites cells in place: the reader reads every cell again
            {
                FixtureLock lock(m_fixture);
                type->renameField("x", "z");
            }
            type->commit();
            m_fixture->commit();
            EXPECT_TRUE(reader->refresh());
            EXPECT_EQ(seen.findField("z").first, memberId({{1, 2}, {65, 0}}));
            EXPECT_TRUE(seen.findField("x").first.isNull());
            EXPECT_EQ(seen.getMember(FieldID(65)).m_name, "z");

            // and the FieldSafe the writer made, with its rights
            {
                FixtureLock lock(m_fixture);
                type->setProtectFields();
                type->setFieldAccess({7}, FieldMaskOptions::READ, {"z"});
            }
            type->commit();
            m_fixture->commit();
            EXPECT_TRUE(reader->refresh());
            EXPECT_EQ(seen.tryGetFieldAccess(7, "z"), FieldMaskFlags(FieldMaskOptions::READ));
            // The list may hold other entries, so the test looks for the pair and does not compare
            // the whole list.
            const auto access = seen.getFieldAccess(7);
            const std::pair<std::string, FieldMaskFlags> z_read("z", FieldMaskOptions::READ);
            EXPECT_NE(std::find(access.begin(), access.end(), z_read), access.end());
        }
        reader_workspace->close(false);
    }

}
