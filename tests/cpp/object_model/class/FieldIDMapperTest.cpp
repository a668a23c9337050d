/*
 * Checks how a mapper hands out field offsets to names and to FieldIDs, and that an offset stays
 * with its key afterwards. Offsets 0-63 belong to field index 0; from 64 on, blocks of 64 go
 * either to names, one offset at a time, or whole to the cluster of one field index. A name that
 * gets a FieldID passes its offset on as an exception for that FieldID. Tests that reopen the
 * prefix carry only the mapper's address across and open a new mapper there.
 */
#include "object_model/class/ClassPartsTestSupport.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/memory/Address.hpp>
#include <object_model/class/FieldIDMapper.hpp>

namespace hvk::object_model::field_id_mapper_test
{

    class FieldIDMapperTest : public hvk::test::ClassPartsTest
    {
    protected:
        // The constructor taking the fixture makes a new mapper; this one opens the mapper already
        // stored, so the address must come from an earlier getAddress().
        FieldIDMapper openMapper(Address address) { return FieldIDMapper(mptr(*m_fixture, address)); }
    };

    // Steps the two counters directly. Each kind finishes its own block before it takes the next
    // free one, so a cluster taken in between never splits into name offsets.
    TEST_F(FieldIDMapperTest, countersKeepNamesAndClustersInSeparateBlocks)
    {
        FixtureLock lock(m_fixture);
        FieldIDMapper mapper(*m_fixture);
        // The range is the highest offset handed out so far, not a count, and is 0 for a new
        // mapper.
        EXPECT_EQ(mapper.getFieldOffsetRange(), 0u);
        EXPECT_EQ(mapper.assignNextNameOffset(), 64u);
        EXPECT_EQ(mapper.assignNextClusterOffset(), 128u);
        // The names' first block, 64-127, is used up to its end although a cluster already holds
        // the block after it.
        for (std::uint32_t expected = 65; expected < 128; ++expected) {
            ASSERT_EQ(mapper.assignNextNameOffset(), expected);
        }
        EXPECT_EQ(mapper.assignNextNameOffset(), 192u) << "128-191 is the cluster's block";
        // Names own 192-255 from their first step into it, so the next cluster starts at 256 while
        // 193-255 are still free.
        EXPECT_EQ(mapper.assignNextClusterOffset(), 256u);
        EXPECT_EQ(mapper.getFieldOffsetRange(), 256u);

        // The same rule in the other order: the cluster takes 64-127 and the first name opens the
        // block at 128.
        FieldIDMapper cluster_first(*m_fixture);
        EXPECT_EQ(cluster_first.assignNextClusterOffset(), 64u);
        EXPECT_EQ(cluster_first.assignNextNameOffset(), 128u);
        EXPECT_EQ(cluster_first.assignNextNameOffset(), 129u);
        EXPECT_FALSE(cluster_first.hasNameMappingCollection()) << "counter steps store no item";
    }

    // An offset is the start of its index's cluster plus the FieldID's place among that index's 64
    // values. The first assignment in an index fixes the start for all 64.
    TEST_F(FieldIDMapperTest, fieldIdsGetClusterOffsetsThatSurviveReopen)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            FieldIDMapper mapper(*m_fixture);
            address = mapper.getAddress();
            // field index 0 maps onto offsets 0-63 without any stored item
            for (std::uint32_t value = 1; value <= 64; ++value) {
                ASSERT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(value)), value - 1);
            }
            // Assigning within index 0 returns the fixed offset value - 1 and makes no cluster
            // collection.
            EXPECT_EQ(mapper.assignFieldOffset(FieldID(3)), 2u);
            EXPECT_FALSE(mapper.hasFieldIDClusterMappingCollection());
            // FieldID 129 is the first of index 2, which has no cluster yet, so there is no offset
            // to report.
            EXPECT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(129)), std::nullopt);

            // 130 - 1 = 2 * 64 + 1, so the FieldID is at place 1 of index 2; that cluster starts
            // at 64, which gives 65.
            EXPECT_EQ(mapper.assignFieldOffset(FieldID(130)), 65u);
            // Never assigned itself: it became known when 130 mapped the whole of index 2.
            EXPECT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(129)), 64u);
            EXPECT_EQ(mapper.tryGetFieldClusterOffset(2), 64u);
            // 149 = 2 * 64 + 21, so the existing cluster gives 64 + 21 = 85 and no new block is
            // taken.
            EXPECT_EQ(mapper.assignFieldOffset(FieldID(150)), 85u);
            EXPECT_EQ(mapper.assignFieldOffset(FieldID(66)), 129u) << "index 1 takes the next block";
            // Indexes 2 and 1 are counted; index 0 has no stored mapping.
            EXPECT_EQ(mapper.getFieldIDClusterMappingCount(), 2u);
            // The last offset handed out is 129, although the cluster reserves its block up to
            // 191.
            EXPECT_EQ(mapper.getFieldOffsetRange(), 129u);
            mapper.commit();
        }
        reopen();
        const FieldIDMapper mapper = openMapper(address);
        EXPECT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(130)), 65u);
        // 65 is place 0 of index 1, so it reads the start of the cluster that 66 brought into
        // being.
        EXPECT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(65)), 128u);
        EXPECT_EQ(mapper.tryGetFieldClusterOffset(3), std::nullopt);
        EXPECT_EQ(mapper.getFieldIDMappingCount(), 2u);
        EXPECT_EQ(mapper.getFieldOffsetRange(), 129u);
        EXPECT_FALSE(mapper.hasFieldIDExceptionMappingCollection());
        EXPECT_EQ(mapper.getFieldExceptionOffsets(), nullptr);
    }

    // Data written under a name must stay reachable once the name has a FieldID, so the offset
    // moves from the name map to an exception, which is looked up ahead of the clusters.
    TEST_F(FieldIDMapperTest, nameKeepsItsOffsetWhenItGetsAFieldId)
    {
        Address address;
        const FieldID z(130);
        {
            FixtureLock lock(m_fixture);
            FieldIDMapper mapper(*m_fixture);
            address = mapper.getAddress();
            const std::uint32_t n = mapper.assignFieldOffset("z");
            EXPECT_EQ(n, 64u);
            EXPECT_EQ(mapper.assignFieldOffset("z"), n);
            EXPECT_EQ(mapper.getNameMappingCount(), 1u);

            // The name's entry goes away in the same call, so the offset has one key at a time.
            EXPECT_EQ(mapper.onFieldIDAssigned("z", z), n);
            EXPECT_EQ(mapper.tryGetNameOffset("z"), std::nullopt);
            EXPECT_EQ(mapper.getNameMappingCount(), 0u);
            EXPECT_EQ(mapper.tryGetFieldExceptionOffset(z), n);
            EXPECT_EQ(mapper.tryGetAssignedFieldOffset(z), n);
            EXPECT_EQ(mapper.assignFieldOffset(z), n) << "the exception wins over a cluster";
            EXPECT_FALSE(mapper.hasFieldIDClusterMappingCollection());
            EXPECT_EQ(mapper.getFieldIDMappingCount(), 1u);
        }
        reopen();
        FixtureLock lock(m_fixture);
        FieldIDMapper mapper = openMapper(address);
        EXPECT_EQ(mapper.tryGetAssignedFieldOffset(z), 64u);
        EXPECT_EQ(mapper.tryGetNameOffset("z"), std::nullopt);

        // a FieldID that had an exception keeps it; the name's offset is dropped
        EXPECT_EQ(mapper.assignFieldOffset("w"), 65u);
        // FieldID 130 answers with its 64, and the 65 of "w" is not handed out again: the next
        // name offset below is 66.
        EXPECT_EQ(mapper.onFieldIDAssigned("w", z), 64u);
        EXPECT_EQ(mapper.tryGetNameOffset("w"), std::nullopt);
        // without a name offset: the cluster's offset, else the next name offset as exception
        EXPECT_EQ(mapper.onFieldIDAssigned("x", FieldID(2)), 1u);
        // FieldID 200 is in index 3, which has no cluster. It gets a single name offset instead of
        // opening a block of 64.
        EXPECT_EQ(mapper.onFieldIDAssigned("y", FieldID(200)), 66u);
        EXPECT_EQ(mapper.tryGetFieldExceptionOffset(FieldID(200)), 66u);
        EXPECT_EQ(mapper.assignFieldExceptionOffset(FieldID(200), 99), 66u) << "a stored exception stays";
        // The exceptions are those of 130 and 200; FieldID 2 was served by index 0 and stored
        // nothing.
        EXPECT_EQ(mapper.getFieldIDExceptionMappingCount(), 2u);
    }

    // A rename keeps the offset and succeeds only if the old name has one and the new name is free
    // or the same.
    TEST_F(FieldIDMapperTest, renameMovesANameOffsetToAFreeName)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            FieldIDMapper mapper(*m_fixture);
            address = mapper.getAddress();
            mapper.assignFieldOffset("a");
            mapper.assignFieldOffset("b");
            struct Case
            {
                const char *m_old;
                const char *m_new;
                bool m_result;
            };
            const Case cases[] = {
                {"a", "a", true}, {"a", "b", false}, {"none", "c", false}, {"a", "c", true}, {"a", "d", false},
            };
            // The cases build on each other: "a" to "d" fails only because the case before it
            // moved "a" to "c".
            for (const Case &c : cases) {
                EXPECT_EQ(mapper.renameField(c.m_old, c.m_new), c.m_result) << c.m_old << " -> " << c.m_new;
            }
            // "c" has taken over the 64 of "a", and the refused renames left "b" at 65.
            EXPECT_EQ(mapper.getAssignedNameOffsets(), (std::map<std::string, std::uint32_t>{{"b", 65}, {"c", 64}}));
        }
        reopen();
        const FieldIDMapper mapper = openMapper(address);
        EXPECT_EQ(mapper.getAssignedNameOffsets(), (std::map<std::string, std::uint32_t>{{"b", 65}, {"c", 64}}));
        EXPECT_EQ(mapper.tryGetAssignedFieldOffset("a"), std::nullopt);
        EXPECT_EQ(mapper.getNameMappingCount(), 2u);
    }

    // A cancelled atomic section takes the offsets handed out in it back, counters included: the
    // mapper that lived through it, once detached, hands them out afresh and never twice.
    TEST_F(FieldIDMapperTest, offsetsOfACancelledSectionAreForgotten)
    {
        Address address;
        {
            FixtureLock lock(m_fixture);
            FieldIDMapper mapper(*m_fixture);
            address = mapper.getAddress();
            EXPECT_EQ(mapper.assignFieldOffset("a"), 64u);
            mapper.commit();
        }
        // The 64 of "a" is committed before the atomic section begins, so the cancel must leave it
        // in place.
        m_fixture->commit();
        FieldIDMapper mapper = openMapper(address);
        m_fixture->beginAtomic(nullptr);
        {
            FixtureLock lock(m_fixture);
            EXPECT_EQ(mapper.assignFieldOffset("z"), 65u);
            EXPECT_EQ(mapper.assignFieldOffset(FieldID(130)), 129u);
            // Index 0 would give FieldID 2 the offset 1, but the name's own offset wins and
            // becomes an exception. This also takes "a" out of the name map, which the cancel has
            // to undo.
            EXPECT_EQ(mapper.onFieldIDAssigned("a", FieldID(2)), 64u);
        }
        m_fixture->cancelAtomic(nullptr);
        // The mapper object was used inside the section; detaching it makes the reads below see
        // the state from before the section.
        mapper.detach();

        FixtureLock lock(m_fixture);
        EXPECT_EQ(mapper.tryGetNameOffset("z"), std::nullopt);
        EXPECT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(130)), std::nullopt);
        EXPECT_EQ(mapper.tryGetNameOffset("a"), 64u);
        EXPECT_FALSE(mapper.hasFieldIDClusterMappingCollection());
        EXPECT_FALSE(mapper.hasFieldIDExceptionMappingCollection());
        EXPECT_EQ(mapper.getFieldIDMappingCount(), 0u);
        // 65 went to "z" in the cancelled section and is free again, so the name counter was
        // rolled back too.
        EXPECT_EQ(mapper.assignFieldOffset("y"), 65u);
        EXPECT_EQ(mapper.assignFieldOffset("z"), 66u) << "z no longer shares y's offset";
        // Same offset as in the section: the cluster counter is back as well and gives the block
        // at 128 again.
        EXPECT_EQ(mapper.assignFieldOffset(FieldID(130)), 129u);
        EXPECT_EQ(mapper.getFieldIDClusterMappingCount(), 1u);
    }

    // Random protections by name and by FieldID, names getting FieldIDs and renames, with
    // reopens: once handed out, a key's offset never changes, and no two keys share one.
    TEST_F(FieldIDMapperTest, offsetsStayStableAndDistinctUnderRandomUse)
    {
        for (const unsigned seed : {1u, 7u, 2024u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            // The standard fixes the output of std::mt19937, so the seed in a failure's trace is
            // enough to repeat the run.
            std::mt19937 random(seed);
            // The two maps model what the mapper must answer: every key that has an offset, with
            // the value first handed out.
            std::map<std::string, std::uint32_t> names;
            std::map<std::uint32_t, std::uint32_t> field_ids;
            std::uint32_t next_field_id = 1;
            Address address;
            {
                FixtureLock lock(m_fixture);
                address = FieldIDMapper(*m_fixture).getAddress();
            }
            // Names and FieldIDs go into one set, so an offset shared between the two kinds fails
            // as well as one shared within a kind.
            const auto check = [&](const FieldIDMapper &mapper) {
                std::set<std::uint32_t> seen;
                for (const auto &[name, offset] : names) {
                    ASSERT_EQ(mapper.tryGetNameOffset(name), offset) << name;
                    ASSERT_TRUE(seen.insert(offset).second) << name;
                }
                for (const auto &[value, offset] : field_ids) {
                    ASSERT_EQ(mapper.tryGetAssignedFieldOffset(FieldID(value)), offset) << value;
                    ASSERT_TRUE(seen.insert(offset).second) << value;
                }
                // The lookups above cannot notice a name the mapper kept too long; comparing the
                // whole map does.
                ASSERT_EQ(mapper.getAssignedNameOffsets(), names);
            };
            for (int round = 0; round < 4; ++round) {
                {
                    FixtureLock lock(m_fixture);
                    FieldIDMapper mapper = openMapper(address);
                    for (int step = 0; step < 60; ++step) {
                        // With only 40 names, steps often meet a name that already has an offset,
                        // has passed it on or was renamed.
                        const std::string name = "f" + std::to_string(random() % 40);
                        switch (random() % 4) {
                        case 0:
                            if (!names.count(name)) {
                                names[name] = mapper.assignFieldOffset(name);
                            }
                            break;
                        case 1: {
                            // Values 1-400 span indexes 0 to 6, so both the fixed offsets and
                            // stored clusters are met.
                            const std::uint32_t value = 1 + random() % 400;
                            if (!field_ids.count(value)) {
                                field_ids[value] = mapper.assignFieldOffset(FieldID(value));
                            }
                            break;
                        }
                        case 2: {
                            // a new slot for the name, as a class adds one
                            const std::uint32_t value = 400 + next_field_id++;
                            // The value is above 400 and used once, so it cannot have an exception
                            // yet. A name without an offset is allowed here: the mapper then picks
                            // one, and the check looks for clashes.
                            const std::uint32_t offset = mapper.onFieldIDAssigned(name, FieldID(value));
                            if (const auto it = names.find(name); it != names.end()) {
                                ASSERT_EQ(offset, it->second);
                                // The name is free again in the model and may get a new offset in
                                // a later step.
                                names.erase(it);
                            }
                            field_ids[value] = offset;
                            break;
                        }
                        default: {
                            const std::string target = "f" + std::to_string(random() % 40);
                            // The rule of the rename test as a formula: the old name must be
                            // known, and the target must be the same name or unknown.
                            const bool expected = names.count(name) && (name == target || !names.count(target));
                            ASSERT_EQ(mapper.renameField(name, target), expected) << name << " -> " << target;
                            if (expected && name != target) {
                                names[target] = names[name];
                                names.erase(name);
                            }
                        }
                        }
                    }
                    check(mapper);
                    mapper.commit();
                }
                reopen();
                // The model lives on over the rounds, so offsets from the first round are compared
                // after every later reopen.
                check(openMapper(address));
            }
        }
    }

}
