// A seeded model test of one class: fields added at fidelities 0 and 2, renames (onto existing
// names too), reopens and a reader's refresh, against a model of name -> slots that assigns
// slots as the class does.
#include "object_model/class/ClassTestSupport.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hvk::object_model
{

    namespace
    {
        // The slots of each name and the rows of the members matrix, as the class assigns them.
        class MemberModel
        {
        public:
            const std::map<std::string, MemberID> &members() const { return m_members; }

            // False both for an unknown name and for a known name that lacks a slot of this
            // fidelity.
            bool has(const std::string &name, std::uint32_t fidelity) const
            {
                const auto it = m_members.find(name);
                return it != m_members.end() && !it->second.tryGet(fidelity).isNull();
            }

            // Call it just when has() is false for the pair, since a second call would take
            // another slot and overwrite the first. The packed slot must come before the regular
            // row is taken: on an empty model, add("f1", 0) opens row 0 for the packed slot,
            // FieldID 1, and then row 1 for the regular one, FieldID 65.
            void add(const std::string &name, std::uint32_t fidelity)
            {
                if (fidelity == 0 && !has(name, 2)) {
                    add(name, 2);
                }
                FieldID field_id;
                if (fidelity == 0) {
                    field_id = FieldID::fromIndexAndOffset(m_rows++, 0);
                } else {
                    field_id = packedSlot();
                }
                m_members[name].assign(field_id, fidelity);
            }

            // Needs from to exist, to to be free and the two to differ; with equal names the erase
            // would drop the member. The slots move over unchanged, and no row is used or given
            // back.
            void rename(const std::string &from, const std::string &to)
            {
                m_members[to] = m_members.at(from);
                m_members.erase(from);
            }

        private:
            FieldID packedSlot()
            {
                // Searches from the newest row. Each row takes offsets 0 to 20, and a new one is
                // opened when none has room.
                for (auto it = m_packed.rbegin(); it != m_packed.rend(); ++it) {
                    if (it->second < 21) {
                        return FieldID::fromIndexAndOffset(it->first, it->second++);
                    }
                }
                // The used count starts at 1 because offset 0 of the new row is handed out right
                // here.
                m_packed.emplace_back(m_rows, 1);
                return FieldID::fromIndexAndOffset(m_rows++, 0);
            }

            std::map<std::string, MemberID> m_members;
            // packed rows in creation order with their used offsets (always filled in order)
            std::vector<std::pair<std::uint32_t, std::uint32_t>> m_packed;
            // The next free row. Packed and regular rows draw from this one counter, so the order
            // of the additions decides the numbers.
            std::uint32_t m_rows = 0;
        };
    }

    class ClassModelTest : public test::ClassTest, public ::testing::WithParamInterface<std::uint32_t>
    {
    protected:
        // The class agrees with the model: every name's slots, packed first, each cell naming its
        // member, no cell shared.
        static void expectAgrees(const Class &type, const MemberModel &model, const std::string &step)
        {
            std::set<std::uint32_t> cells;
            for (const auto &[name, member_id] : model.members()) {
                const auto [found, declared] = type.findField(name);
                EXPECT_EQ(found, member_id) << step << ": " << name;
                // A second slot means that the name has both kinds, and then the packed one has to
                // come first.
                if (!member_id.second().first.isNull()) {
                    EXPECT_EQ(found.first().second, 2u) << step << ": " << name;
                    EXPECT_EQ(found.second().second, 0u) << step << ": " << name;
                }
                for (const auto &[field_id, fidelity] : found) {
                    // insert reports false for a cell already seen, under this name or another
                    // one.
                    EXPECT_TRUE(cells.insert(field_id.getLongIndex()).second) << step << ": shared " << field_id;
                    EXPECT_EQ(type.getMember(field_id).m_name, name) << step << ": " << field_id;
                    EXPECT_EQ(type.getMember(field_id).m_fidelity, fidelity) << step << ": " << field_id;
                }
            }
            // The loop visits just the names of the model; the sizes catch a member that the class
            // has beyond them.
            EXPECT_EQ(type.getMembers().size(), model.members().size()) << step;
        }
    };

    TEST_P(ClassModelTest, slotsFollowTheModelAcrossRenamesReopensAndRefresh)
    {
        const std::uint32_t seed = GetParam();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap round.
        const auto pick = [&](std::uint32_t n) {
            return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
        };
        // With 40 names, the 300 steps often hit a name that exists already, which the refused
        // renames depend on.
        const auto name = [&] { return "f" + std::to_string(pick(40)); };

        MemberModel model;
        auto type = makeClass("Modelled");
        auto reader_workspace = test::makeCollectingWorkspace(m_root);
        // The class must be committed before the other workspace can open it by its address.
        m_fixture->commit();
        auto seen =
            std::make_unique<Class>(reader_workspace->open("classes", AccessType::READ_ONLY), type->getAddress());

        for (int step = 0; step < 300; ++step) {
            const std::string label = "step " + std::to_string(step);
            // Of the 20 values, 0 to 13 add a field, 14 to 16 rename one, 17 and 18 reopen both
            // sides and 19 refreshes the reader.
            const std::uint32_t action = pick(20);
            if (action < 14) {
                const std::string field = name();
                const std::uint32_t fidelity = pick(2) == 0 ? 0 : 2;
                if (!model.has(field, fidelity)) {
                    FixtureLock lock(m_fixture);
                    type->addField(field, fidelity);
                    model.add(field, fidelity);
                }
            } else if (action < 17) {
                const std::string from = name();
                const std::string to = name();
                FixtureLock lock(m_fixture);
                const bool known = model.members().count(from) != 0;
                const bool taken = model.members().count(to) != 0;
                // Here the class accepts the call and changes nothing: the names are equal, or
                // from is gone and to is present, as after a rename already done. The model
                // therefore stays as it is.
                if (from == to || (!known && taken)) {
                    type->renameField(from, to);
                } else if (!known) {
                    EXPECT_THROW(type->renameField(from, to), InputException) << label;
                } else if (taken) {
                    EXPECT_THROW(type->renameField(from, to), InputException) << label;
                } else {
                    type->renameField(from, to);
                    model.rename(from, to);
                }
            } else if (action < 19) {
                // The reader's class goes before its workspace is closed, and is made anew from
                // the address of the reopened class.
                seen.reset();
                type = reopenClass(type);
                reader_workspace->close(false);
                reader_workspace = test::makeCollectingWorkspace(m_root);
                seen = std::make_unique<Class>(reader_workspace->open("classes", AccessType::READ_ONLY),
                                               type->getAddress());
            } else {
                // The reader is compared just here: in between it may lag behind the model until
                // the writer has committed and the reader has refreshed.
                type->commit();
                m_fixture->commit();
                seen->getFixture()->refresh();
                expectAgrees(*seen, model, label + " (reader)");
            }
            expectAgrees(*type, model, label);
            // Stops at the first disagreement, since later steps would mostly report the same one
            // again.
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        // Released by hand, because the workspace it belongs to is closed on the next line.
        seen.reset();
        reader_workspace->close(false);
    }

    INSTANTIATE_TEST_SUITE_P(Seeds, ClassModelTest, ::testing::Values(1u, 7u, 42u, 2026u));

}
