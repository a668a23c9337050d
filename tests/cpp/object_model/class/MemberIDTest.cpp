/*
 * Checks the up to two pairs of field id and fidelity that a member holds: they are put in by
 * assign or the constructor, then read back by iteration, by fidelity lookup and as printed text.
 * A lookup that misses gives the null FieldID from tryGet but an exception from get. The two
 * helpers turn a member into a vector or a string so that it can be compared whole.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <object_model/class/MemberID.hpp>

namespace hvk::object_model
{

    namespace
    {
        std::vector<MemberID::Entry> entriesOf(const MemberID &member)
        {
            return std::vector<MemberID::Entry>(member.begin(), member.end());
        }

        std::string textOf(const MemberID &member)
        {
            std::ostringstream text;
            text << member;
            return text.str();
        }
    }

    TEST(MemberIDTest, higherFidelityComesFirstWhateverTheOrderOfAssignment)
    {
        MemberID packed_first;
        packed_first.assign(FieldID(2), 2);
        packed_first.assign(FieldID(65), 0);
        MemberID regular_first;
        regular_first.assign(FieldID(65), 0);
        regular_first.assign(FieldID(2), 2);
        const std::vector<MemberID::Entry> expected = {{FieldID(2), 2}, {FieldID(65), 0}};
        EXPECT_EQ(entriesOf(packed_first), expected);
        EXPECT_EQ(entriesOf(regular_first), expected);
        EXPECT_EQ(packed_first.primary(), FieldID(2));
        // The text shows an id as row/column, 64 columns to a row, counting from id 1: id 2 gives
        // 1 = 0 * 64 + 1, so 0/1, and id 65 gives 64 = 1 * 64 + 0, so 1/0.
        EXPECT_EQ(textOf(packed_first), "MemberID({ID: 0/1, Fidelity: 2}, {ID: 1/0, Fidelity: 0})");

        EXPECT_EQ(packed_first.get(0), (MemberID::Entry{FieldID(65), 0}));
        EXPECT_EQ(packed_first.get(2), (MemberID::Entry{FieldID(2), 2}));
        EXPECT_EQ(packed_first.tryGet(0), FieldID(65));
        EXPECT_EQ(packed_first.tryGet(2), FieldID(2));
        // Fidelity is matched exactly: 1 lies between the two held values and still finds nothing.
        EXPECT_EQ(packed_first.tryGet(1), FieldID());
    }

    TEST(MemberIDTest, oneEntryVisitsOnlyTheFirst)
    {
        const MemberID member(FieldID(66), 0);
        EXPECT_EQ(entriesOf(member), (std::vector<MemberID::Entry>{{FieldID(66), 0}}));
        EXPECT_EQ(textOf(member), "MemberID({ID: 1/1, Fidelity: 0})");
        EXPECT_EQ(member.tryGet(2), FieldID());
        // the empty second entry's fidelity is never matched
        EXPECT_EQ(member.tryGet(MemberID::c_no_fidelity), FieldID());
    }

    TEST(MemberIDTest, nullMemberFindsNoFidelity)
    {
        const MemberID null;
        EXPECT_TRUE(null.isNull());
        EXPECT_EQ(null.tryGet(0), FieldID());
        EXPECT_EQ(null.first(), (MemberID::Entry{FieldID(), MemberID::c_no_fidelity}));
        EXPECT_EQ(null.second(), (MemberID::Entry{FieldID(), MemberID::c_no_fidelity}));
        // Iterating a null member still yields one entry, the empty one, so a loop over entries
        // cannot rely on zero rounds for null.
        EXPECT_EQ(entriesOf(null).size(), 1u);
        try {
            null.get(0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "MemberID::get: fidelity not found");
        }
        EXPECT_THROW(MemberID(FieldID(1), 2).get(0), std::runtime_error);
    }

}
