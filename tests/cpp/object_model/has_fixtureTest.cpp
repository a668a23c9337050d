/*
 * Runs has_fixture over two storage handles, a fixed record and a growing vector, against real
 * prefixes. The handles create records in a fixture, are reopened by address, copied and moved,
 * and are then asked for their fixture after it has gone. They do not keep the fixture alive, so
 * the tests control its lifetime through the workspace's close and their own swine_ptr.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <utility>

#include <core/collections/vector/v_bvector.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/has_fixture.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
#pragma pack(push, 1)
        // Packed to one byte, so the field has no alignment guarantee. The checks pass
        // std::uint64_t(...) copies, because the gtest macros bind references to their arguments.
        struct o_counter : o_fixed<o_counter>
        {
            std::uint64_t m_value = 0;
        };
#pragma pack(pop)

        using Counter = has_fixture<v_object<o_counter>>;
        using FixtureList = has_fixture<v_bvector<std::uint64_t>>;

        const char *const INACCESSIBLE = "Object instance inaccessible";
    }

    using has_fixtureTest = test::WorkspaceTest;

    // Records made through the link are the fixture's, across commit and reopen, for both kinds
    // of handle.
    TEST_F(has_fixtureTest, RecordsLiveInTheirFixture)
    {
        // Kept outside the inner scope: the addresses are all that carries over from the first
        // workspace's handles to the second's.
        Address counter_address = 0;
        Address list_address = 0;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            Counter counter;
            const std::uint16_t id = counter.initUnique(a);
            EXPECT_NE(id, 0u);
            counter.modify()->m_value = 7;
            FixtureList list;
            list.init(a);
            list.setItem(0, 11);
            list.setItem(1, 12);
            EXPECT_EQ(counter.getFixture().get(), a.get());
            EXPECT_EQ(list.getFixture().get(), a.get());
            counter_address = counter.getAddress();
            list_address = list.getAddress();
            // Commits before the close, so that the read-only workspace below finds both records.
            a->commit();
            workspace->close(false);
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
        const Counter counter(a, counter_address);
        const FixtureList list(a, list_address);
        EXPECT_EQ(std::uint64_t(counter->m_value), 7u);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.getItem(1), 12u);
        EXPECT_EQ(counter.getFixture().get(), a.get());
        workspace->close(false);
    }

    // Objects outlive their fixture: once it is gone they refuse to reach it, can still be
    // destroyed, and the last of them lets the fixture's block go.
    TEST_F(has_fixtureTest, ObjectsOfAGoneFixtureAreInaccessible)
    {
        auto workspace = makeWorkspace();
        swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        auto counter = std::make_unique<Counter>();
        counter->initUnique(a);
        FixtureList list;
        list.initUnique(a);
        a->commit();
        // Copied while the fixture is still open; the copy must lose access together with its
        // original.
        Counter copy(*counter);
        workspace->close(PrefixName("a"));
        EXPECT_EQ(counter->getFixture().get(), a.get()) << "closed, not gone";
        // The close has ended the workspace's hold, so dropping this pointer ends the fixture
        // although three objects still refer to it.
        a = {};
        for (const Counter *object : {counter.get(), &copy}) {
            expectError<InternalException>([&] { object->getFixture(); }, INACCESSIBLE);
        }
        expectError<InternalException>([&] { list.getFixture(); }, INACCESSIBLE);
        // An object that never had a fixture gives the same error as one whose fixture has gone.
        expectError<InternalException>([] { Counter().getFixture(); }, INACCESSIBLE);
        counter.reset();
        workspace->close(false);
    }

    // A moved object takes the source's fixture; a source whose fixture is gone is refused and
    // the target stays as it was.
    TEST_F(has_fixtureTest, MoveAssignmentTakesTheSourcesFixture)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Not const, unlike a, because the test must drop this pointer to end fixture b.
        swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        Counter target;
        target.initUnique(a);
        target.modify()->m_value = 1;
        Counter source;
        source.initUnique(b);
        source.modify()->m_value = 2;
        target = std::move(source);
        EXPECT_EQ(target.getFixture().get(), b.get());
        EXPECT_EQ(std::uint64_t(target->m_value), 2u);

        Counter kept;
        kept.initUnique(a);
        kept.modify()->m_value = 3;
        a->commit();
        b->commit();
        workspace->close(PrefixName("b"));
        b = {};
        // After the first move target belongs to b, which is now gone. The refusal must come
        // before kept changes, so kept still has fixture a and the value 3.
        expectError<InternalException>([&] { kept = std::move(target); }, INACCESSIBLE);
        EXPECT_EQ(kept.getFixture().get(), a.get());
        EXPECT_EQ(std::uint64_t(kept->m_value), 3u);
        workspace->close(false);
    }

}
