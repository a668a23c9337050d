/*
 * Checks what a fixture owns and what it hands out: resources registered by type, read-only
 * snapshots of one state, masking and filter states, and the weak vector that refers to fixtures.
 * The tests open prefixes through a workspace made by their base class and look at the fixture
 * through its own methods. Where lifetime is the point, closing the prefix and letting go of the
 * test's own swine_ptr are separate steps, because the fixture stays until both holders are gone.
 * Locals that receive records from destructors are declared before the workspace so that they
 * outlive it.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WeakFixtureVector.hpp>

namespace hvk
{

    using testing::expectError;

    using FixtureResourcesTest = test::WorkspaceTest;

    namespace
    {
        // Records its destruction.
        class Resource
        {
        public:
            // The log is kept by reference and written in the destructor, so the vector must
            // outlive the resource.
            Resource(std::vector<int> &log, int id) : m_log(log), m_id(id) {}
            virtual ~Resource() { m_log.push_back(m_id); }
            int id() const { return m_id; }

        private:
            std::vector<int> &m_log;
            int m_id;
        };

        class OtherResource : public Resource
        {
            using Resource::Resource;
        };

        class ThirdResource : public OtherResource
        {
            using OtherResource::OtherResource;
        };
    }

    // Resources live as long as the fixture and go in the order they were added.
    TEST_F(FixtureResourcesTest, ResourcesGoWithTheFixtureFirstToLast)
    {
        // Declared before the workspace and thus destroyed after it, since the resources still
        // write here when they go.
        std::vector<int> destroyed;
        auto workspace = makeWorkspace();
        {
            swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            Resource &first = a->addResourceAs<Resource>(destroyed, 1);
            // Builds a ThirdResource but registers it as OtherResource. The next line registers
            // another under ThirdResource itself, and the lookups below tell them apart, so
            // selection follows the registered type and not the dynamic one.
            OtherResource &second = a->addResourceAs<OtherResource, ThirdResource>(destroyed, 2);
            ThirdResource &third = a->addResourceAs<ThirdResource>(destroyed, 3);
            EXPECT_EQ(first.id(), 1);
            EXPECT_EQ(second.id(), 2);
            EXPECT_EQ(a->getResourceManager().trySelect<Resource>(), &first);
            EXPECT_EQ(a->getResourceManager().trySelect<OtherResource>(), &second) << "registered under its T";
            EXPECT_EQ(a->getResourceManager().trySelect<ThirdResource>(), &third);
            workspace->close(PrefixName("a"));
            EXPECT_TRUE(destroyed.empty()) << "the fixture is still held";
        }
        // The end of the block released the last holder. Member-style destruction in reverse would
        // give 3, 2, 1 here.
        EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));
    }

    // A snapshot fixture reads the prefix at its state whatever the head commits later; a state
    // number beyond 32 bits is refused, not cut.
    TEST_F(FixtureResourcesTest, ASnapshotFixtureKeepsItsState)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        addText(a, "first");
        a->commit();
        const std::uint64_t state = a->getPrefix().getStateNum(true);
        const swine_ptr<Fixture> snapshot = a->getSnapshot(*workspace);
        // Names the state that the line above takes by default; both are taken before the second
        // commit, so they must agree.
        const swine_ptr<Fixture> pinned = a->getSnapshot(*workspace, state);
        addText(a, "second");
        // Adding the text again raises its count to 2 at the head, so a snapshot that followed the
        // head would show 2 instead of 1.
        addText(a, "first");
        a->commit();
        for (Fixture *fixture : {snapshot.get(), pinned.get()}) {
            EXPECT_EQ(fixture->getAccessType(), AccessType::READ_ONLY);
            EXPECT_EQ(countOf(*fixture, "first"), 1u);
            EXPECT_EQ(countOf(*fixture, "second"), 0u);
        }
        // Without a state number the snapshot takes the state at the time of the call, here the
        // one after the second commit.
        EXPECT_EQ(countOf(*a->getSnapshot(*workspace), "first"), 2u);
        // Cut to 32 bits this is the valid number again: with state 2, 4294967298 would become 2
        // and open without complaint.
        const std::uint64_t beyond = (std::uint64_t(1) << 32) + state;
        expectError<InputException>([&] { a->getSnapshot(*workspace, beyond); },
                                    "Requested state number is not available (a): " + std::to_string(beyond));
        EXPECT_TRUE(is_same(weak_swine_ptr<Fixture>(snapshot), a)) << "one prefix, two fixtures";
        EXPECT_TRUE(is_same(a, weak_swine_ptr<Fixture>(pinned)));
        EXPECT_TRUE(is_same(weak_swine_ptr<Fixture>(a), weak_swine_ptr<Fixture>(a)));
    }

    TEST_F(FixtureResourcesTest, DataStatesAreInstalledOnce)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const auto masking = std::make_shared<DataMaskingState>();
        a->initMaskingState(masking);
        // Null and the instance already installed are both accepted without effect; a different
        // instance throws, as the call below shows.
        a->initMaskingState(nullptr);
        a->initMaskingState(masking);
        EXPECT_EQ(a->getMaskingState(), masking);
        expectError<InternalException>([&] { a->initMaskingState(std::make_shared<DataMaskingState>()); },
                                       "Data masking state is already initialized for fixture");
        const auto filter = std::make_shared<DataFilterState>();
        a->initFilterState(filter);
        expectError<InternalException>([&] { a->initFilterState(std::make_shared<DataFilterState>()); },
                                       "Data filter state is already initialized for fixture");
        EXPECT_EQ(a->getFilterState(), filter);

        // The workspace holds the state by prefix name, and the snapshot gets its masking from
        // there. The filter was given to fixture a alone, so the snapshot has none.
        workspace->initDataMasking("a", masking);
        const swine_ptr<Fixture> snapshot = a->getSnapshot(*workspace);
        EXPECT_EQ(snapshot->getMaskingState(), masking) << "the snapshot's states for the prefix";
        EXPECT_EQ(snapshot->getFilterState(), nullptr);
    }

    TEST_F(FixtureResourcesTest, WeakFixtureVectorHoldsEachFixtureOnce)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        swine_ptr<Fixture> c = workspace->open("c", AccessType::READ_WRITE);
        // A null fixture in the initializer is passed over, so the vector starts empty.
        WeakFixtureVector fixtures{swine_ptr<Fixture>()};
        EXPECT_EQ(fixtures.size(), 0u);
        // The second a is ignored and the order of first addition stays: a, b, c.
        for (const swine_ptr<Fixture> &fixture : {a, b, a, c}) {
            fixtures.add(fixture);
        }
        ASSERT_EQ(fixtures.size(), 3u);
        EXPECT_EQ(fixtures[0].get(), a.get());
        EXPECT_EQ(fixtures[1].get(), b.get());
        EXPECT_EQ(fixtures[2].get(), c.get());
        try {
            // Index 3 equals the size, the first one out of range.
            fixtures[3];
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "Index out of range");
        }
        EXPECT_FALSE(is_same(fixtures[0], fixtures[1]));
        workspace->close(PrefixName("c"));
        // The workspace's hold went with the close and this drops the test's, which is why c alone
        // is not const.
        c = {};
        EXPECT_FALSE(fixtures[2].lock()) << "weak";
        // An expired side makes the comparison throw; it does not count as merely different.
        expectError<InputException>([&] { is_same(fixtures[2], a); }, "Object no longer available");
    }

}
