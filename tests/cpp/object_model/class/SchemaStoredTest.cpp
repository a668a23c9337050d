/*
 * Writes a schema through one workspace, commits it, then reopens the prefix read-only in a second
 * workspace and reads the same cells back by address. The read side gets a total function that
 * counts its calls, which shows that neither reading nor flushing a read-only schema asks for the
 * total. Counts are compared through countsOf, which flushes first.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <core/vspace/mptr.hpp>
#include <object_model/class/Schema.hpp>

#include "SchemaTestSupport.hpp"

namespace hvk::object_model
{

    using test::Counts;
    using test::countsOf;

    class SchemaStoredTest : public hvk::test::WorkspaceTest
    {
    };

    TEST_F(SchemaStoredTest, ReadsCellsBackAfterReopenAndWritesNothingInAReadOnlyPrefix)
    {
        // field id -> (type, count) added, over 10 instances
        const std::vector<std::pair<std::uint32_t, Counts>> members = {
            {1, {{4, 9}, {2, 1}}},
            {2, {{4, 5}, {2, 3}, {6, 2}}},
            {66, {{1, 8}, {4, 2}}},
            {129, {{2, 4}, {4, 3}, {28, 2}, {14, 1}}},
        };
        const std::uint32_t total = 10;
        Address address;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
            // The optional lets the lock be dropped before the end of the scope: it is held while
            // the schema changes and commits, and released before the fixture commits.
            std::optional<FixtureLock> lock(std::in_place, fixture);
            Schema schema(*fixture, [] { return total; });
            for (const auto &[field_id, counts] : members) {
                for (const auto &[type, count] : counts) {
                    for (std::uint32_t i = 0; i < count; ++i) {
                        schema.add(field_id, type);
                    }
                }
            }
            address = schema.getAddress();
            schema.commit();
            lock.reset();
            ASSERT_TRUE(fixture->commit());
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_ONLY);
        // a total that would make str the primary of field 1, were the schema re-balanced
        int calls = 0;
        // With a total of 1, field 1's implicit int count would be 1 - 1 = 0, below str's 1, so a
        // re-balance would show up as a changed primary type.
        Schema schema(mptr(*fixture, address), [&] {
            ++calls;
            return 1u;
        });
        for (const auto &[field_id, counts] : members) {
            SCOPED_TRACE(field_id);
            EXPECT_EQ(countsOf(schema, field_id, total), counts);
        }
        EXPECT_EQ(schema.getPrimaryType(1), 4);
        // Field 66 stores None as its primary with 8 of 10, yet the reported primary is int, the
        // next type.
        EXPECT_EQ(schema.getPrimaryType(66), 4);
        EXPECT_EQ(schema.getAllTypes(129), (std::vector<SchemaTypeId>{2, 4, 28, 14}));
        EXPECT_EQ(calls, 0);
    }

}
