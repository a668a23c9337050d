/*
 * Exercises how a schema keeps type counts per field: add and remove collect changes in a builder,
 * and a flush moves them into matrix cells made of a primary type, a secondary type and a vector
 * of the others. The primary's count is not stored but is the total minus the counted types, so
 * the total at flush time decides when the primary is replaced. Tests use small cells with a total
 * of 10, then a random model that is compared after many changes, commits and reopens.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <object_model/class/Schema.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "SchemaTestSupport.hpp"

namespace hvk::object_model
{

    using test::Counts;
    using test::countsOf;
    using testing::expectError;

    namespace
    {
        constexpr SchemaTypeId NONE = 1, STR = 2, INT = 4, FLOAT = 6, LIST = 14, BOOL = 28;

        struct Add
        {
            SchemaTypeId type;
            std::uint32_t count;
        };

        // Adds one instance at a time, since the schema has no count argument in add. The changes
        // stay in the builder until something flushes.
        void addAll(Schema &schema, std::uint32_t field_id, const std::vector<Add> &adds)
        {
            for (const Add &add : adds) {
                for (std::uint32_t i = 0; i < add.count; ++i) {
                    schema.add(field_id, add.type);
                }
            }
        }

        // Reads the stored cell without flushing, so a test can see what a flush has or has not
        // written.
        o_schema cellOf(const Schema &schema, std::uint32_t field_id)
        {
            return schema.getMatrix().get(Schema::keyOf(field_id));
        }
    }

    class SchemaTest : public ::testing::Test
    {
    protected:
        // The lambda reads m_total on each call, so a test that assigns m_total changes what the
        // next flush sees. It captures this, so the schema must not outlive the fixture.
        Schema::TotalFunction total()
        {
            return [this] { return m_total; };
        }

        testing::TestMemspace m_space;
        std::uint32_t m_total = 10;
    };

    // The cases cover no vector, one other type, a None primary and a sorted vector. In the last
    // one int 4 is primary, str 3 is secondary, and bool 2 and float 1 go to the vector, giving an
    // other sum of 3.
    TEST_F(SchemaTest, CreatesCellsFromTheFirstChanges)
    {
        struct Case
        {
            const char *name;
            std::uint32_t field_id;
            std::vector<Add> adds;
            // The type held in the cell, which differs from the reported primary only when None
            // leads: None 8 and int 2 store None but report int.
            SchemaTypeId stored_primary;
            SchemaTypeId primary;
            std::vector<SchemaTypeId> all;
            Counts counts;
            std::uint32_t other_sum;
        };
        const Case cases[] = {
            {"int and a str", 1, {{INT, 9}, {STR, 1}}, INT, INT, {INT, STR}, {{INT, 9}, {STR, 1}}, 0},
            {"float goes to the vector", 2, {{INT, 5}, {STR, 3}, {FLOAT, 2}}, INT, INT, {INT, STR, FLOAT},
             {{INT, 5}, {STR, 3}, {FLOAT, 2}}, 2},
            {"mostly None reports int", 66, {{NONE, 8}, {INT, 2}}, NONE, INT, {NONE, INT}, {{NONE, 8}, {INT, 2}}, 0},
            {"others by descending count", 1300, {{INT, 4}, {STR, 3}, {BOOL, 2}, {FLOAT, 1}}, INT, INT,
             {INT, STR, BOOL, FLOAT}, {{INT, 4}, {STR, 3}, {BOOL, 2}, {FLOAT, 1}}, 3},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Schema schema(m_space.memspace(), total());
            addAll(schema, c.field_id, c.adds);
            EXPECT_EQ(schema.getPrimaryType(c.field_id), c.primary);
            EXPECT_EQ(schema.getAllTypes(c.field_id), c.all);
            EXPECT_EQ(countsOf(schema, c.field_id, m_total), c.counts);
            const o_schema cell = cellOf(schema, c.field_id);
            EXPECT_EQ(cell.m_primary_type, c.stored_primary);
            EXPECT_EQ(cell.m_other_sum, c.other_sum);
            // This equivalence holds for freshly created cells; later a vector may remain while
            // its counts have dropped to 0.
            EXPECT_EQ(cell.m_vector_address != 0, c.other_sum != 0);
            // The secondary type sits in the bits from 16 up and the stored primary below them:
            // int with str gives (2 << 16) | 4 = 131076.
            EXPECT_EQ(schema.getType(c.field_id), (std::uint32_t(c.all[1]) << 16) | c.stored_primary);
        }
    }

    TEST_F(SchemaTest, ReBalancesWhenAnotherTypeOutnumbersThePrimary)
    {
        Schema schema(m_space.memspace(), total());
        addAll(schema, 1, {{INT, 9}, {STR, 1}});
        addAll(schema, 2, {{INT, 5}, {STR, 3}, {FLOAT, 2}});
        schema.flush();
        // values turn from int (uncounted) to str in one member and to float in the other
        addAll(schema, 1, {{STR, 6}});
        addAll(schema, 2, {{FLOAT, 4}});
        // Reading the primary flushes the pending adds first. Str now counts 1 + 6 = 7, which
        // leaves 10 - 7 = 3 for int, so the two swap.
        EXPECT_EQ(schema.getPrimaryType(1), STR);
        EXPECT_EQ(schema.getAllTypes(1), (std::vector<SchemaTypeId>{STR, INT}));
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{STR, 7}, {INT, 3}}));
        // Float in the vector rises to 2 + 4 = 6 and str keeps 3, leaving 10 - 9 = 1 for int, so
        // float moves up to primary and int falls behind str.
        EXPECT_EQ(schema.getPrimaryType(2), FLOAT);
        EXPECT_EQ(schema.getAllTypes(2), (std::vector<SchemaTypeId>{FLOAT, STR, INT}));
        EXPECT_EQ(countsOf(schema, 2, m_total), (Counts{{FLOAT, 6}, {STR, 3}, {INT, 1}}));
        // five str instances go: their removal is not counted, the new total re-balances
        for (int i = 0; i < 5; ++i) {
            schema.remove(1, STR);
        }
        // Checked before any flush: str is now the primary of field 1, so its removals leave
        // nothing pending.
        EXPECT_TRUE(schema.getBuilder().empty());
        m_total = 5;
        // Int's stored 3 now exceeds str's implicit 5 - 3 = 2, so the swap happens from the total
        // alone, with no pending change for the field.
        EXPECT_EQ(schema.getPrimaryType(1), INT);
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 3}, {STR, 2}}));
    }

    TEST_F(SchemaTest, ATypeCountedAgainAfterItsCountsReachedZeroIsHeldOnce)
    {
        Schema schema(m_space.memspace(), total());
        addAll(schema, 1, {{INT, 8}, {STR, 1}, {FLOAT, 1}});
        schema.flush();
        // the secondary slot empties, float's item stays in the vector with a count of 0
        schema.remove(1, STR);
        schema.remove(1, FLOAT);
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 10}}));
        // getAllTypes still lists float although its count is 0, while countsOf leaves zero counts
        // out. Code that reads the type list cannot take it as proof that an instance has the
        // type.
        EXPECT_EQ(schema.getAllTypes(1), (std::vector<SchemaTypeId>{INT, FLOAT}));
        schema.add(1, FLOAT);
        schema.add(1, FLOAT);
        // Float must reuse the item it already has. A second item would make countsOf fail on a
        // type held twice.
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 8}, {FLOAT, 2}}));
        EXPECT_EQ(schema.getAllTypes(1), (std::vector<SchemaTypeId>{INT, FLOAT}));
        schema.add(1, STR);
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 7}, {FLOAT, 2}, {STR, 1}}));
    }

    TEST_F(SchemaTest, ChangesOfThePrimaryTypeAndUncountedTypesLeaveTheBuilderEmpty)
    {
        Schema schema(m_space.memspace(), total());
        addAll(schema, 1, {{INT, 9}, {STR, 1}});
        schema.flush();
        struct Case
        {
            const char *name;
            SchemaTypeId type;
        };
        // Two adds and two removes cancel for counted types, so their builder entry must vanish
        // instead of staying as a zero. The primary and the types 0 and 31 are not counted at all.
        for (const Case c : {Case{"primary", INT}, Case{"secondary", STR}, Case{"other", FLOAT},
                             Case{"undefined", 0}, Case{"deleted", 31}}) {
            SCOPED_TRACE(c.name);
            schema.add(1, c.type);
            schema.add(1, c.type);
            schema.remove(1, c.type);
            schema.remove(1, c.type);
            EXPECT_TRUE(schema.getBuilder().empty());
        }
        // Field 3 has no cell yet, and uncounted types must not cause one to be made; the last
        // check of this test confirms it after a flush.
        schema.add(3, 0);
        schema.add(3, 31);
        EXPECT_TRUE(schema.getBuilder().empty());
        schema.add(1, FLOAT);
        schema.add(1, STR);
        EXPECT_FALSE(schema.getBuilder().empty());
        // Rollback drops the pending float and str adds, so the flush inside countsOf finds the
        // committed counts unchanged.
        schema.rollback();
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 9}, {STR, 1}}));
        EXPECT_FALSE(schema.getMatrix().hasItem(Schema::keyOf(3)));
    }

    TEST_F(SchemaTest, WithoutATotalFunctionFlushesFailAndKeepTheChanges)
    {
        Schema schema(m_space.memspace(), {});
        schema.add(1, INT);
        schema.add(1, INT);
        schema.add(1, STR);
        const std::string text = "Total count function is not set!";
        expectError<InputException>([&] { schema.flush(); }, text);
        expectError<InputException>([&] { schema.getPrimaryType(1); }, text);
        // The failed flushes left no cell behind, and the three adds are still in the builder for
        // the flush that follows postInit.
        EXPECT_EQ(schema.getMatrix().getItemCount(), 0u);
        schema.postInit(total());
        // Int was added only twice, but its count is implied by the total: 10 - 1 = 9.
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 9}, {STR, 1}}));
        // an empty flush of a writable prefix asks for the total too
        schema.postInit({});
        expectError<InputException>([&] { schema.flush(); }, text);
    }

    TEST_F(SchemaTest, AFailedFlushWritesWholeCellsAndKeepsTheRest)
    {
        Schema schema(m_space.memspace(), total());
        addAll(schema, 1, {{INT, 5}, {STR, 3}, {FLOAT, 2}});
        addAll(schema, 2, {{INT, 9}, {STR, 1}});
        schema.flush();
        // Field 1 only raises a stored count and needs no allocation, whereas field 2 gains two
        // types beyond its secondary and so needs a vector.
        schema.add(1, STR);
        schema.add(2, BOOL);
        schema.add(2, LIST);
        // the second cell's new vector finds no room
        m_space.allocator().failNextAllocs(1);
        EXPECT_ANY_THROW(schema.flush());
        // Field 1's cell was already written with 3 + 1 = 4 when the allocation for field 2
        // failed; field 2's cell still has no vector.
        EXPECT_EQ(cellOf(schema, 1).m_secondary.m_count, 4u);
        EXPECT_EQ(cellOf(schema, 2).m_vector_address, 0u);
        EXPECT_FALSE(schema.getBuilder().empty());
        // The retry inside countsOf must not apply field 1's change again, which would give str 5.
        // Field 2's kept changes now go through: 10 - 3 = 7 int.
        EXPECT_EQ(countsOf(schema, 1, m_total), (Counts{{INT, 4}, {STR, 4}, {FLOAT, 2}}));
        EXPECT_EQ(countsOf(schema, 2, m_total), (Counts{{INT, 7}, {STR, 1}, {BOOL, 1}, {LIST, 1}}));
    }

    // Applies random changes to a schema and to a plain table of instances, and compares the
    // counts of both. The fixed seeds make a failing run repeatable.
    TEST_F(SchemaTest, KeepsTheCountsOfARandomModel)
    {
        constexpr SchemaTypeId types[] = {NONE, STR, INT, FLOAT, 13, LIST, 23, BOOL};
        std::vector<std::uint32_t> fields;
        for (std::uint32_t row : {0u, 1u, 3u}) {
            for (std::uint32_t column : {0u, 1u, 2u, 20u}) {
                // Field ids count from 1 with 64 to a row, so row 3 and column 20 give 3 * 64 + 20
                // + 1 = 213. Row 2 is left out, which leaves a gap between used rows.
                fields.push_back(row * 64 + column + 1);
            }
        }
        for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            auto below = [&](std::size_t n) { return std::size_t(rng() % n); };
            std::vector<SchemaTypeId> favourite(fields.size());
            auto pickFavourites = [&] {
                for (SchemaTypeId &type : favourite) {
                    type = types[below(std::size(types))];
                }
            };
            pickFavourites();
            // Two picks in three take the member's favourite type, so that a clear primary forms;
            // the rest are drawn evenly.
            auto pick = [&](std::size_t member) {
                return below(3) != 0 ? favourite[member] : types[below(std::size(types))];
            };
            // instance -> member -> type
            std::vector<std::vector<SchemaTypeId>> instances;
            std::uint32_t instance_count = 0;
            std::vector<std::unique_ptr<testing::TestMemspace>> spaces;
            spaces.push_back(std::make_unique<testing::TestMemspace>());
            testing::TestMemspace *space = spaces.back().get();
            // The total function reads instance_count by reference, so the count must match the
            // adds and removes before the next flush, or the primary's implied count is off.
            auto schema = std::make_unique<Schema>(space->memspace(), [&] { return instance_count; });
            auto check = [&] {
                for (std::size_t member = 0; member < fields.size(); ++member) {
                    Counts expected;
                    for (const auto &values : instances) {
                        ++expected[values[member]];
                    }
                    ASSERT_EQ(countsOf(*schema, fields[member], instance_count), expected)
                        << "member " << fields[member];
                }
            };
            for (int step = 0; step < 1500; ++step) {
                // New favourites halfway through make other types overtake the established
                // primaries, which forces re-balancing.
                if (step == 750) {
                    pickFavourites();
                }
                // Of 100 draws, 25 add an instance, 12 remove one, 53 change one value, 8 compare
                // the counts and 2 commit and reopen. An empty table turns the draw into an add.
                const std::size_t op = below(100);
                if (op < 25 || instances.empty()) {
                    std::vector<SchemaTypeId> values(fields.size());
                    for (std::size_t member = 0; member < fields.size(); ++member) {
                        values[member] = pick(member);
                        schema->add(fields[member], values[member]);
                    }
                    instances.push_back(std::move(values));
                    ++instance_count;
                } else if (op < 37) {
                    const std::size_t at = below(instances.size());
                    for (std::size_t member = 0; member < fields.size(); ++member) {
                        schema->remove(fields[member], instances[at][member]);
                    }
                    instances.erase(instances.begin() + std::ptrdiff_t(at));
                    --instance_count;
                } else if (op < 90) {
                    const std::size_t member = below(fields.size());
                    SchemaTypeId &value = instances[below(instances.size())][member];
                    schema->remove(fields[member], value);
                    value = pick(member);
                    schema->add(fields[member], value);
                } else if (op < 98) {
                    check();
                } else {
                    // The schema commits into the space before the space itself commits, and the
                    // address is taken before the schema is destroyed, since it is needed to open
                    // the schema in the reopened space.
                    schema->commit();
                    space->commit();
                    const Address address = schema->getAddress();
                    schema.reset();
                    spaces.push_back(space->reopen(AccessType::READ_WRITE));
                    space = spaces.back().get();
                    schema = std::make_unique<Schema>(mptr(space->memspace(), address), [&] { return instance_count; });
                }
                // A failed ASSERT inside the check lambda only returns from the lambda, so the
                // test has to stop here itself.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            check();
            schema.reset();
        }
    }

}
