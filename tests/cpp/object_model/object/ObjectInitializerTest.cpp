/*
 * Checks what one initializer does between being registered for an object and being closed:
 * collecting member values, counting references, resolving its class and moving between prefixes.
 * Values set at a location can be read back or removed while pending; getData then splits them
 * into a positional table and an indexed range, from which a record is built. The class is either
 * given directly or resolved on demand once a fixture is set, and a move must happen before
 * members are initialized. The immutable kind also holds Python objects and keeps tombstones, so
 * its rules for being empty and for moving are stricter. Most tests use a guard that closes the
 * initializer on leaving the scope.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/o_object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"

namespace hvk::object_model::initializer_test
{

    using hvk::testing::expectError;

    namespace
    {
        using Location = ObjectInitializer::Location;
        using Read = std::pair<StorageClass, std::uint64_t>;

        // Selects the three bits of sub-slot k. For k = 3 this is 7 << 9, or 0xE00. All three bits
        // fit in 64 only up to k = 20, and from k = 22 the shift itself exceeds the width of the
        // type, which is undefined in C++.
        constexpr std::uint64_t slotMask(unsigned k) { return std::uint64_t(7) << (3 * k); }
        // Puts a code from 0 to 3 into sub-slot k with the top bit of the group set, so even code
        // 0 gives a nonzero group. Code 2 in sub-slot 3 is 6 << 9, or 0xC00; a larger code could
        // spill into the next group.
        constexpr std::uint64_t slotValue(unsigned k, std::uint64_t code) { return (code | 4) << (3 * k); }

        Read readAt(const ObjectInitializer &initializer, Location location)
        {
            // Starts from INVALID, and the check below is not fatal, so a failed read is reported
            // and the test goes on with this placeholder.
            Read out{StorageClass::INVALID, 0};
            EXPECT_TRUE(initializer.tryGetAt(location, out));
            return out;
        }

        // Closes the initializer when the test ends, passed or not.
        struct Closing
        {
            // Only a reference, so the initializer must still be open for this object when the
            // scope ends. Declared after the object whose address is the key, the guard runs
            // before that object goes away.
            ObjectInitializer &m_initializer;
            ~Closing() { m_initializer.close(); }
        };
    }

    class ObjectInitializerTest : public test::InitializerTest
    {
    };

    TEST_F(ObjectInitializerTest, AMemberSetTwiceReadsItsSecondValueBeforeAndAfterTheSplit)
    {
        int object = 0;
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, m_class);
        Closing closing{initializer};
        initializer.set({4, 0}, StorageClass::INT64, 1, 0);
        initializer.set({4, 0}, StorageClass::INT64, 2, 0);
        EXPECT_EQ(readAt(initializer, {4, 0}).second, 2u);
        Read out;
        // A location that was never set is a plain miss for both reading and removing: each
        // returns false and does not throw.
        EXPECT_FALSE(initializer.tryGetAt({5, 0}, out));
        EXPECT_FALSE(initializer.remove({5, 0}, 0));

        PosVT::Data data;
        // 99 is a marker that differs from the expected result, so the check below proves that
        // getData wrote the start index.
        std::uint32_t first_index = 99;
        // The positional part goes into data and its start into first_index, while the returned
        // range holds the members left for the index table. One member at 4 gives a table of one
        // slot starting at 4 and an empty range. The superseded value 1 must not appear as a
        // second entry.
        const auto [begin, end] = initializer.getData(data, first_index);
        EXPECT_EQ(first_index, 4u);
        EXPECT_EQ(begin, end);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data.m_values[0], 2u);
        EXPECT_EQ(readAt(initializer, {4, 0}).second, 2u);
    }

    TEST_F(ObjectInitializerTest, PackedSubSlotsOfOneValueAreKeptAndRemovedApart)
    {
        int object = 0;
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, m_class);
        Closing closing{initializer};
        // Both writes share member 2 and differ only in offset, so the mask limits each write to
        // its own three bits. The stored value becomes 0xC00 | 0x28000 = 0x28C00, and a read at
        // either offset returns that whole value.
        initializer.set({2, 3}, StorageClass::PACK_2, slotValue(3, 2), slotMask(3));
        initializer.set({2, 5}, StorageClass::PACK_2, slotValue(5, 1), slotMask(5));
        EXPECT_EQ(readAt(initializer, {2, 3}).second, slotValue(3, 2) | slotValue(5, 1));
        EXPECT_EQ(readAt(initializer, {2, 3}).first, StorageClass::PACK_2);
        EXPECT_TRUE(initializer.remove({2, 3}, slotMask(3)));
        Read out;
        // The other sub-slot still has a value in the same member, yet offset 3 reads as absent.
        // Presence is tracked per offset, and a repeated removal therefore reports false.
        EXPECT_FALSE(initializer.tryGetAt({2, 3}, out));
        EXPECT_FALSE(initializer.remove({2, 3}, slotMask(3)));
        EXPECT_EQ(readAt(initializer, {2, 5}).second, slotValue(5, 1));
        EXPECT_FALSE(initializer.empty());
        // Removing the last sub-slot drops the member itself, which is what makes the initializer
        // empty again.
        EXPECT_TRUE(initializer.remove({2, 5}, slotMask(5)));
        EXPECT_TRUE(initializer.empty());

        // An offset beyond the rows of the assigned matrix is refused and leaves nothing pending.
        expectError<InternalException>([&] { initializer.set({2, 22}, StorageClass::PACK_2, 0, 0); },
                                       "SparseBoolMatrix: bit beyond the column limit");
        // slotMask(22) would shift by 66 bits, so the refused call passes zeros instead. Nothing
        // may stay behind from the failed write, and reading the same offset afterwards is an
        // ordinary miss, not another error.
        EXPECT_TRUE(initializer.empty());
        EXPECT_FALSE(initializer.tryGetAt({2, 22}, out));
    }

    // The split of pending values into the two tables, and the record written from it reading
    // every member back from one of them.
    TEST_F(ObjectInitializerTest, SplitsPendingValuesIntoTheTwoTablesOfARecord)
    {
        struct Case
        {
            std::vector<std::uint32_t> indexes;
            std::uint32_t first_index;
            // Length of the positional table, holes included, so it can exceed the number of
            // members stored there.
            std::size_t slots;
            std::size_t indexed;
        };
        // In the last case the table runs from 0 to 5 with a hole at 4, giving 6 slots for five
        // members, and 40 goes to the index. In {10, 50} the table spans the whole distance, 50 -
        // 10 + 1 = 41 slots for two members.
        const Case cases[] = {
            // Starting at 1 and dense: the table starts at 0 with slot 0 empty.
            {{1, 2, 3}, 0, 4, 0},
            {{1, 2, 100}, 0, 3, 1},
            {{0, 1, 2, 100}, 0, 3, 1},
            // The density test wraps while the first index exceeds the count: all positional.
            {{10, 50}, 10, 41, 0},
            {{5, 6, 7}, 5, 3, 0},
            // Once the count reaches the first index it no longer wraps: only 2 passes here.
            {{2, 3, 40, 41, 300}, 2, 1, 4},
            {{0, 1, 2, 3, 5, 40}, 0, 6, 1},
        };
        int object = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.indexes.back());
            ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, m_class);
            Closing closing{initializer};
            // In descending order, so the split sorts them.
            for (auto it = c.indexes.rbegin(); it != c.indexes.rend(); ++it) {
                // Each value is derived from its index, so a member read from the wrong slot shows
                // up as a wrong value and not only as a miss.
                initializer.set({*it, 0}, StorageClass::INT64, 1000 + *it, 0);
            }
            PosVT::Data data;
            std::uint32_t first_index = 99;
            const auto [begin, end] = initializer.getData(data, first_index);
            EXPECT_EQ(first_index, c.first_index);
            EXPECT_EQ(data.size(), c.slots);
            EXPECT_EQ(std::size_t(end - begin), c.indexed);
            if (c.first_index == 0 && c.indexes[0] == 1) {
                EXPECT_EQ(data.m_types[0], StorageClass::UNDEFINED);
            }

            // The buffer is sized by measure and then filled by __new, so both calls must get the
            // same arguments; a different table or range would make the size wrong for the record.
            std::vector<std::uint8_t> bytes(o_object::measure(1, o_object::RefCounts{}, 0, data, first_index, begin, end));
            const o_object &record = o_object::__new(bytes.data(), 1, o_object::RefCounts{}, 0, data, first_index, begin, end);
            for (const std::uint32_t index : c.indexes) {
                Read out;
                // A lookup in the positional table can hit a hole, which carries UNDEFINED. Such a
                // hit does not count as the member, and the index table is asked next.
                const bool found = (record.pos_vt().find(index, out) && out.first != StorageClass::UNDEFINED) ||
                                   record.index_vt().find(index, out);
                EXPECT_TRUE(found) << index;
                EXPECT_EQ(out.second, 1000 + index);
            }
        }
        // Nothing pending: an empty range, the table and index as they were.
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, m_class);
        Closing closing{initializer};
        PosVT::Data data;
        std::uint32_t first_index = 99;
        const auto [begin, end] = initializer.getData(data, first_index);
        // With no members there is no first index to report, so the marker 99 survives, unlike in
        // the cases above where it is overwritten.
        EXPECT_EQ(begin, end);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(first_index, 99u);
    }

    TEST_F(ObjectInitializerTest, CountsReferencesUpToTheCounterLimit)
    {
        // Counts near the limit are preset: 2^32 calls take minutes in a sanitizer build.
        struct NearTheLimit : ObjectInitializer
        {
            // Presets the inherited tag counter directly, and the other counter keeps its starting
            // value.
            NearTheLimit(ObjectInitializerManager &manager, std::uint32_t tags) : ObjectInitializer(manager, 0)
            {
                m_tag_refs = tags;
            }
        };
        ObjectInitializerManager manager;
        // The preset is 1000 below the largest 32-bit value, so the loop lands exactly on
        // 0xFFFFFFFF and the next tag reference is the first that cannot be counted.
        NearTheLimit initializer(manager, 0xFFFFFFFFu - 1000);
        for (int i = 0; i < 1000; ++i) {
            initializer.incRef(true);
        }
        initializer.incRef(false);
        expectError<InternalException>([&] { initializer.incRef(true); }, "ObjectInitializer: ref-count overflow");
        // The failed call changes nothing: the tag count stays at its limit instead of wrapping to
        // 0, and the other count keeps its single reference. The pair lists tag references first.
        EXPECT_EQ(initializer.getRefCounts(), std::make_pair(0xFFFFFFFFu, 1u));
        NearTheLimit fresh(manager, 0);
        fresh.incRef(true);
        fresh.incRef(false);
        fresh.incRef(false);
        EXPECT_EQ(fresh.getRefCounts(), std::make_pair(1u, 2u));
    }

    TEST_F(ObjectInitializerTest, ResolvesItsClassOnceFromTheFixtureItIsGiven)
    {
        int object = 0;
        int resolved = 0;
        // A callback stands in for the class here. It needs a fixture to find the class in, so
        // nothing can be resolved until one is set.
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(
            &object, [&](const swine_ptr<Fixture> &fixture) {
                ++resolved;
                return classIn(fixture, m_type.get());
            });
        Closing closing{initializer};
        // Both calls need the class and so fail alike before a fixture is set. std::function gives
        // the two different lambdas one type, as the list requires.
        for (const auto &call : {std::function<void()>([&] { initializer.getClassPtr(); }),
                                 std::function<void()>([&] { initializer.tryGetFixture(); })}) {
            expectError<InternalException>(call, "ObjectInitializer: Unable to initialize type because Fixture not set");
        }
        // Lookup goes by object address and does not need the class, so it works while the class
        // is still unresolved. The failed calls above have not removed the initializer either.
        EXPECT_EQ(pool().findInitializer(&object), &initializer);
        EXPECT_TRUE(initializer.trySetFixture(m_fixture));
        EXPECT_EQ(initializer.getClassPtr(), m_class);
        EXPECT_EQ(&initializer.getClass(), m_class.get());
        // Two different accessors have asked for the class by now, and the second got the stored
        // result without running the callback again.
        EXPECT_EQ(resolved, 1);
        EXPECT_EQ(initializer.getFixture()->getUUID(), m_fixture->getUUID());
        EXPECT_EQ(initializer.tryGetFixture()->getUUID(), m_fixture->getUUID());
    }

    // Closing resolves nothing, with or without a fixture (a resolver may fail, as making a class
    // in a read-only prefix does), and lets the fixture go: no slot is left to hold it.
    TEST_F(ObjectInitializerTest, ClosesWithoutResolvingItsClass)
    {
        for (const bool bound : {false, true}) {
            SCOPED_TRACE(bound);
            int object = 0;
            int resolved = 0;
            // The callback both counts and throws, so a close that tried to resolve the class
            // would be noticed either way.
            ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(
                &object, [&](const swine_ptr<Fixture> &) -> std::shared_ptr<Class> {
                    ++resolved;
                    throw std::runtime_error("no class");
                });
            // Taken after the initializer is added and before the fixture is bound, so the final
            // comparison covers just the reference that binding takes.
            const auto held = m_fixture.use_count();
            if (bound) {
                EXPECT_TRUE(initializer.trySetFixture(m_fixture));
            }
            initializer.close();
            EXPECT_EQ(resolved, 0);
            EXPECT_EQ(pool().getActiveCount(), 0u);
            EXPECT_EQ(m_fixture.use_count(), held);
        }
    }

    // Moving to another prefix takes the class of the same Python type there, made when
    // missing; a prefix holding it as an existing singleton refuses, changing nothing.
    TEST_F(ObjectInitializerTest, BindsToAnotherPrefixUnlessItHoldsTheClassAsAnExistingSingleton)
    {
        const TypeObjectSharedPtr type = makeType("Config", "{'singleton': True}");
        const std::shared_ptr<Class> in_a = classIn(m_fixture, type.get());
        ASSERT_TRUE(in_a->isSingleton());
        const swine_ptr<Fixture> b = open("b");
        const swine_ptr<Fixture> c = open("c");
        // Prefix c gets its own class for the type, marked as having its singleton, while b is
        // left without the class. These are the two outcomes tried below.
        markSingletonCreated(*classIn(c, type.get()));
        int object = 0;
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, in_a);
        Closing closing{initializer};
        EXPECT_TRUE(initializer.trySetFixture(m_fixture));
        EXPECT_EQ(initializer.getClassPtr(), in_a);

        {
            FixtureLock lock(c);
            // Refusal is reported by false, not by an exception, and the initializer keeps its
            // earlier class and fixture.
            EXPECT_FALSE(initializer.trySetFixture(c));
        }
        EXPECT_EQ(initializer.getClassPtr(), in_a);
        EXPECT_EQ(initializer.getFixture()->getUUID(), m_fixture->getUUID());

        // Confirms that b does not know the type yet, so the class found after the move must have
        // been made by it. The move runs with b locked.
        EXPECT_EQ(getClassFactory(*b).tryGetExistingType(type.get()), nullptr);
        {
            FixtureLock lock(b);
            EXPECT_TRUE(initializer.trySetFixture(b));
        }
        const std::shared_ptr<Class> in_b = getClassFactory(*b).tryGetExistingType(type.get());
        ASSERT_NE(in_b, nullptr);
        EXPECT_EQ(initializer.getClassPtr(), in_b);
        EXPECT_EQ(initializer.getFixture()->getUUID(), b->getUUID());
        // The move gives the initializer a different class; the class from the first prefix is not
        // itself rebound.
        EXPECT_EQ(in_a->getFixture()->getUUID(), m_fixture->getUUID());

        // Set and removed again, a mutable initializer is empty and may still move.
        initializer.set({1, 0}, StorageClass::INT64, 5, 0);
        // One pending member is enough to refuse the move, this time with an exception. The class
        // in b must still be in place afterwards.
        expectError<InputException>([&] { initializer.trySetFixture(m_fixture); },
                                    "set_prefix failed: must be called before initializing any object members");
        EXPECT_EQ(initializer.getClassPtr(), in_b);
        EXPECT_TRUE(initializer.remove({1, 0}, 0));
        EXPECT_TRUE(initializer.empty());
        // The first prefix already has a class for the type, so moving back finds in_a again and
        // makes no second one.
        EXPECT_TRUE(initializer.trySetFixture(m_fixture));
        EXPECT_EQ(initializer.getClassPtr(), in_a);
    }

    // A class with no Python type bound (made apart from the factory, or opened by address with
    // no type registered under its names) has no counterpart to move to.
    TEST_F(ObjectInitializerTest, AClassWithoutItsPythonTypeDoesNotMove)
    {
        Address address;
        std::shared_ptr<Class> loose;
        {
            FixtureLock lock(m_fixture);
            // Built directly and not through the factory, with no Python type passed in, so there
            // is nothing to look up in another prefix.
            loose = std::make_shared<Class>(m_fixture, "Loose", std::optional<std::string>("shapes"), nullptr, nullptr,
                                            std::vector<std::string>{}, ClassFlags{}, nullptr);
            // The stored header gets a reference before its address is used to open the class a
            // second time through the factory.
            loose->getHandle().modify()->getHeader().incRef(false);
            address = loose->getAddress();
        }
        const std::shared_ptr<Class> opened = getClassFactory(*m_fixture).getTypeByPtr(address).m_class;
        ASSERT_NE(opened, nullptr);
        const swine_ptr<Fixture> b = open("b");
        FixtureLock lock(b);
        // Covers both ways of having no type: the instance built here and the one the factory
        // opened from its address. Each failed move must leave class and fixture unchanged.
        for (const std::shared_ptr<Class> &cls : {loose, opened}) {
            int object = 0;
            ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, cls);
            Closing closing{initializer};
            expectError<InternalException>([&] { initializer.trySetFixture(b); }, "Class not found: Loose");
            EXPECT_EQ(initializer.getClassPtr(), cls);
            EXPECT_EQ(initializer.getFixture()->getUUID(), m_fixture->getUUID());
        }
    }

    TEST_F(ObjectInitializerTest, ReachesItsClassFixtureOnlyWhileItLives)
    {
        int object = 0;
        std::shared_ptr<Class> cls;
        {
            // The fixture pointer lives only in this block, so the test holds none of its own when
            // the prefix is closed, and just the class remains.
            const swine_ptr<Fixture> b = open("b");
            cls = classIn(b, m_type.get());
        }
        m_workspace->close(PrefixName("b"));
        // The class is moved in, so this test keeps no second pointer to it while the initializer
        // is checked.
        ObjectInitializer &initializer = pool().addInitializerFor<ObjectInitializer>(&object, std::move(cls));
        Closing closing{initializer};
        // With the fixture gone, the trying variant returns an empty pointer where the plain one
        // throws. Callers that can meet a closed prefix have to test the result.
        EXPECT_FALSE(initializer.tryGetFixture());
        expectError<InternalException>([&] { initializer.getFixture(); }, "Object instance inaccessible");
        // Its Python type can no longer be looked up: moving fails, the class stays.
        const std::shared_ptr<Class> held = initializer.getClassPtr();
        expectError<InternalException>([&] { initializer.trySetFixture(m_fixture); }, "Object instance inaccessible");
        EXPECT_EQ(initializer.getClassPtr(), held);
    }

    class ImmutableObjectInitializerTest : public test::InitializerTest
    {
    protected:
        // A new str, owned.
        static python::shared_py_object text(const char *value)
        {
            return python::shared_py_object(PyUnicode_FromString(value));
        }
    };

    TEST_F(ImmutableObjectInitializerTest, KeepsTombstonesSoTheNewestWriteOfALocationWins)
    {
        int object = 0;
        auto &initializer = pool().addInitializerFor<ImmutableObjectInitializer>(&object, m_class);
        Closing closing{initializer};
        const python::shared_py_object first = text("first");
        // Baseline with the test's own reference included. Each entry that stores this string
        // raises the count by one, so superseded entries can be checked by returning to this
        // number.
        const Py_ssize_t base_count = Py_REFCNT(first.get());

        // A string, then an int at one location: the int is the value, the string is gone.
        initializer.setObject({1, 0}, StorageClass::STRING_REF, 0, first, 0);
        EXPECT_TRUE(initializer.hasObjectAt({1, 0}));
        initializer.set({1, 0}, StorageClass::INT64, 7, 0);
        // The later value hides the earlier object at this location, so the two kinds of storage
        // never both answer for it.
        EXPECT_FALSE(initializer.hasObjectAt({1, 0}));
        EXPECT_EQ(readAt(initializer, {1, 0}).second, 7u);

        // A fixed class given as an object goes to the values, the object dropped.
        initializer.setObject({2, 0}, StorageClass::FP_NUMERIC64, 0x4000, text("unused"), 0);
        EXPECT_EQ(readAt(initializer, {2, 0}).second, 0x4000u);
        EXPECT_FALSE(initializer.hasObjectAt({2, 0}));

        // Two strings at one location, and one at another: the newest of each stays.
        const python::shared_py_object second = text("second");
        // The same string is stored again here and replaced at once by another. Location 0 is
        // written last, although it must come first in the list below.
        initializer.setObject({3, 0}, StorageClass::STRING_REF, 0, first, 0);
        initializer.setObject({3, 0}, StorageClass::STRING_REF, 0, second, 0);
        initializer.setObject({0, 0}, StorageClass::BYTES, 0, text("zero"), 0);
        python::shared_py_object out;
        EXPECT_TRUE(initializer.tryGetObjectAt({3, 0}, out));
        EXPECT_EQ(out.get(), second.get());
        out = {};

        // The list holds one entry per live location in ascending order, whatever the order of
        // writing. Locations 1 and 2 ended up as plain values, so just 0 and 3 remain.
        const auto &objects = initializer.objects();
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(objects[0].m_location, Location(0, 0));
        EXPECT_EQ(objects[1].m_location, Location(3, 0));
        EXPECT_EQ(objects[1].m_object.get(), second.get());
        // The superseded entries gave their references back.
        EXPECT_EQ(Py_REFCNT(first.get()), base_count);
        // Asking again gives the same result, so building the list does not use up the entries.
        EXPECT_EQ(initializer.objects().size(), 2u);

        // A removed object leaves a tombstone: not empty, removal reported.
        EXPECT_TRUE(initializer.remove({3, 0}, 0));
        EXPECT_FALSE(initializer.hasObjectAt({3, 0}));
        EXPECT_FALSE(initializer.tryGetObjectAt({3, 0}, out));
        // The removed location no longer appears in the list; only the bytes object at location 0
        // is left.
        EXPECT_EQ(initializer.objects().size(), 1u);
    }

    TEST_F(ImmutableObjectInitializerTest, AValueSetAndRemovedStillRefusesAnotherPrefix)
    {
        int object = 0;
        auto &initializer = pool().addInitializerFor<ImmutableObjectInitializer>(&object, m_class);
        Closing closing{initializer};
        EXPECT_TRUE(initializer.empty());
        initializer.set({1, 0}, StorageClass::INT64, 5, 0);
        EXPECT_TRUE(initializer.remove({1, 0}, 0));
        EXPECT_FALSE(initializer.remove({1, 0}, 0));
        // Unlike the mutable kind, a removal here does not restore the untouched state: the
        // tombstone counts, although a second removal finds nothing. Even setting the
        // initializer's own fixture is then refused.
        EXPECT_FALSE(initializer.empty());
        expectError<InputException>([&] { initializer.trySetFixture(m_fixture); },
                                    "set_prefix failed: must be called before initializing any object members");
    }

    TEST_F(ImmutableObjectInitializerTest, ClosingReleasesEveryObjectReference)
    {
        int object = 0;
        const python::shared_py_object value = text("kept");
        const Py_ssize_t base_count = Py_REFCNT(value.get());
        auto &initializer = pool().addInitializerFor<ImmutableObjectInitializer>(&object, m_class);
        // One string stored at five locations takes five separate references, so the count rises
        // by exactly 5.
        for (std::uint32_t i = 0; i < 5; ++i) {
            initializer.setObject({i, 0}, StorageClass::STRING_REF, 0, value, 0);
        }
        EXPECT_EQ(Py_REFCNT(value.get()), base_count + 5);
        initializer.close();
        // All five references must be gone as soon as close returns, not when the slot is next
        // reused.
        EXPECT_EQ(Py_REFCNT(value.get()), base_count);
        // The reference can still be queried here because closing keeps the initializer in its
        // slot. It must not carry entries over to the next object.
        EXPECT_TRUE(initializer.isClosed());
        EXPECT_TRUE(initializer.empty());
    }

}
