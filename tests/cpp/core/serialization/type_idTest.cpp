/*
 * Checks how typeId hands out numeric ids for C++ types and how the ids of index types are packed
 * from the ids of their parts. A call with 0 or no argument looks an id up, while a nonzero
 * argument registers one and returns it. What is registered for a type lasts for the whole
 * process, so the tests that register ids or depend on a type's first call keep to types that no
 * other test uses. Failures are compared by their full message, obtained through descOf.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk::serial
{

    namespace
    {
        // Stand-ins for index types; each instance owns a table that nothing else touches.
        template <typename K, typename A> struct FakeIndex
        {
        };
        struct Registered
        {
        };

        using IdFunction = std::uint64_t (*)(std::uint64_t);

        // Turns the expected exception into its text, so a call that wrongly succeeds shows up as
        // a mismatch with "no exception". Exceptions of other types pass through and fail the
        // test.
        std::string descOf(IdFunction call, std::uint64_t id)
        {
            try {
                call(id);
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getNumber(), 1);
                return e.getDesc();
            }
            return "no exception";
        }
    }

    TEST(type_idTest, BasicTypesHaveFixedIds)
    {
        // These are the first calls for each of these types in the process; signed char and
        // double have tests of their own.
        struct Case
        {
            IdFunction lookup;
            std::uint64_t expected;
        };
        // Types of equal width that the compiler keeps distinct must share an id: where
        // std::uint64_t is unsigned long, it and unsigned long long both give 8.
        const Case cases[] = {
            {&typeId<UniqueAddress>, 10},
            {&typeId<unsigned long long>, 8},
            {&typeId<std::uint64_t>, 8},
            {&typeId<TagAddress>, 14},
            {&typeId<long long>, 4},
            {&typeId<std::int64_t>, 4},
            {&typeId<Address>, 9},
            {&typeId<short>, 2},
            {&typeId<int>, 3},
            {&typeId<unsigned char>, 5},
            {&typeId<unsigned short>, 6},
            {&typeId<unsigned int>, 7},
            {&typeId<float>, 11},
            {&typeId<std::string>, 13},
        };
        for (const auto &c : cases) {
            // A default argument is not available through a function pointer, so the 0 that asks
            // for a lookup is passed explicitly.
            EXPECT_EQ(c.lookup(0), c.expected);
            EXPECT_EQ(c.lookup(0), c.expected) << "second lookup";
        }
    }

    TEST(type_idTest, LookupOfTypeWithoutIdFails)
    {
        struct Case
        {
            IdFunction lookup;
            const char *desc;
        };
        const Case cases[] = {
            {&typeId<const UniqueAddress *>, "Type ID not found for hvk::UniqueAddress const*\n"},
            {&typeId<const std::uint64_t *>, "Type ID not found for unsigned long const*\n"},
            {&typeId<FakeIndex<UniqueAddress, Address>>,
             "Type ID not found for hvk::serial::(anonymous namespace)::FakeIndex<hvk::UniqueAddress, "
             "hvk::AddressType<unsigned long> >\n"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(descOf(c.lookup, 0), c.desc);
            // A failed lookup must not leave an id behind, so the repeat has to fail with the same
            // message.
            EXPECT_EQ(descOf(c.lookup, 0), c.desc) << "after the table was loaded";
        }
    }

    TEST(type_idTest, RegistrationKeepsTheFirstId)
    {
        EXPECT_EQ(typeId<Registered>(0x77), 0x77u);
        // Registering the same id again is accepted; only a different one is refused.
        EXPECT_EQ(typeId<Registered>(0x77), 0x77u);
        EXPECT_EQ(descOf(&typeId<Registered>, 0x78),
                  "Different type ID already set for hvk::serial::(anonymous namespace)::Registered\n");
        // The refused 0x78 must not have replaced 0x77.
        EXPECT_EQ(typeId<Registered>(), 0x77u);
        EXPECT_EQ(typeId<Registered>(0x77), 0x77u);
    }

    TEST(type_idTest, BasicTypeRegisteredBeforeAnyLookupKeepsTheRegisteredId)
    {
        // Nothing else in the process uses the table of signed char, whose basic id is 1.
        EXPECT_EQ(typeId<signed char>(0x51), 0x51u);
        EXPECT_EQ(typeId<signed char>(), 0x51u);
        // Even the type's own basic id is refused once another has been registered.
        EXPECT_EQ(descOf(&typeId<signed char>, 1), "Different type ID already set for signed char\n");
        EXPECT_EQ(typeId<signed char>(), 0x51u);
    }

    TEST(type_idTest, BasicTypeLookedUpRefusesAnotherId)
    {
        // This lookup settles the id at 12, so registering 12 agrees with it and 13 conflicts.
        EXPECT_EQ(typeId<double>(), 12u);
        EXPECT_EQ(typeId<double>(12), 12u);
        EXPECT_EQ(descOf(&typeId<double>, 13), "Different type ID already set for double\n");
        EXPECT_EQ(typeId<double>(), 12u);
    }

    TEST(type_idTest, IndexIdsComposedByOwners)
    {
        struct Case
        {
            std::uint64_t composed;
            std::uint64_t expected;
        };
        // The first id sits above bit 32, the second in bits 16 to 31 and the kind in the low 16
        // bits: 10, 9 and kind 1 give 0x0000000A00090001. A memory index has one part id, shifted
        // by 16. The all-ones rows show that the largest parts do not spill into their neighbours.
        // Being constexpr, the table also requires composition at compile time.
        constexpr Case cases[] = {
            {composeIndexTypeId(IndexKind::MORPHING_BINDEX, 10, 9), 0x0000000A00090001},
            {composeIndexTypeId(IndexKind::MORPHING_BINDEX, 8, 9), 0x0000000800090001},
            {composeIndexTypeId(IndexKind::BINDEX, 10, 8), 0x0000000A00080002},
            {composeIndexTypeId(IndexKind::BINDEX, 0xFFFFFFFF, 0xFFFF), 0xFFFFFFFFFFFF0002},
            {composeMemoryIndexTypeId(10), 0x00000000000A0003},
            {composeMemoryIndexTypeId(0xFFFFFFFF), 0x0000FFFFFFFF0003},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.composed, c.expected) << std::hex << c.expected;
        }

        // An owner composes from the parts' ids and registers before use.
        using Index = FakeIndex<std::uint64_t, Address>;
        // Must come before the registration below; it also shows that a failed lookup does not
        // block a later registration.
        EXPECT_EQ(descOf(&typeId<Index>, 0),
                  "Type ID not found for hvk::serial::(anonymous namespace)::FakeIndex<unsigned long, "
                  "hvk::AddressType<unsigned long> >\n");
        // The parts' ids are 8 and 9, so the result is 8 shifted by 32, plus 9 shifted by 16, plus
        // kind 1.
        const std::uint64_t id = composeIndexTypeId(IndexKind::MORPHING_BINDEX, typeId<std::uint64_t>(), typeId<Address>());
        EXPECT_EQ(typeId<Index>(id), 0x0000000800090001u);
        EXPECT_EQ(typeId<Index>(), 0x0000000800090001u);
    }

}
