/*
 * Follows immutable memo objects from pending through their write into one record to reading back
 * and dropping. Members are first collected in an initializer; storing writes them with copies of
 * the nested pending objects, closes the initializers and turns the nested language objects into
 * views onto those copies. The tests check the outcome from several sides: the handle, the
 * record's tables, the reference counts of other records, the addresses still allocated, and the
 * tag index, which they flush before reading. Assignments, writes and explicit drops run under a
 * lock of the object's own prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <object_model/object/Object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model
{

    using hvk::test::MemberTestToolkit;
    using hvk::testing::expectError;
    using python::shared_py_object;
    using test::ImmutableTestToolkit;
    using test::MemoStandIns;
    using test::TestImmutable;
    using Members = std::vector<std::pair<std::string, shared_py_object>>;

    namespace
    {
        class ObjectImmutableImplTest : public test::ImmutableTest
        {
        protected:
            static ObjectInitializerManager &manager() { return ObjectInitializerManager::instance(); }

            // The handle belongs to the memo, so callers keep the memo alive while they use the
            // reference.
            static TestImmutable &handle(PyObject *memo) { return *MemoStandIns::handleOf(memo); }

            // A pending object of the class with the members assigned in order.
            shared_py_object make(const Members &members, const std::shared_ptr<Class> &cls = nullptr)
            {
                shared_py_object memo = pending(cls);
                // The lock has to be on the prefix of the object's class, which is not always the
                // default one: a test below builds objects in prefix b.
                FixtureLock lock(cls ? cls->getFixture() : m_fixture);
                // A name may occur more than once, and the order counts: the replacement test
                // assigns the same member twice through one list.
                for (const auto &[name, value] : members) {
                    handle(memo.get()).setPreInit(name, ImmutableTestToolkit::getTypeId(value.get()), value.get());
                }
                return memo;
            }
            // Materialised: the address of an equal stored object, if the class gave one.
            static std::optional<UniqueAddress> store(PyObject *memo)
            {
                // Taken from the object and not from the test, since the object may belong to
                // another prefix.
                FixtureLock lock(handle(memo).getFixture());
                // The tests here expect no address, so a false result of store() means that a new
                // record was written for this object.
                return ImmutableTestToolkit::postInit(lock, memo);
            }
            // The object references a record counts, none once it is freed.
            std::optional<std::uint32_t> objectRefsAt(Address address) const
            {
                // Validity comes first because a freed address must not be mapped. Mutable and
                // immutable objects are both looked up in the same realm.
                if (!m_fixture->isAddressValid(address, TestImmutable::c_realm)) {
                    return std::nullopt;
                }
                // Only the common base is mapped, which is enough for the counts whatever kind of
                // object the record holds.
                const v_object<o_object_base, 0, 1> record(mptr(*m_fixture, address));
                return record->getHeader().getObjectRefs();
            }
            // For the mutable memo objects from newMemo(); immutable ones answer through handle().
            static Address addressOf(PyObject *memo)
            {
                return MemberTestToolkit::extract<MemberTestToolkit::MemoObject>(memo).getAddress();
            }
            shared_py_object newMemo()
            {
                FixtureLock lock(m_fixture);
                return MemberTestToolkit::makeNew<MemberTestToolkit::MemoObject>(m_fixture);
            }
            // A missing value and a comparison that raises (-1) both count as unequal. Python
            // equality ignores the difference between True and 1, so tests that care compare the
            // types too.
            static bool equal(PyObject *a, PyObject *b) { return a && b && PyObject_RichCompareBool(a, b, Py_EQ) == 1; }
            using FieldLoc = TestImmutable::FieldLoc;
            // The member's entry of the fidelity (2 for None and bools).
            static FieldLoc fieldOf(const Class &cls, const char *name, std::uint32_t fidelity = 0)
            {
                // The id differs by fidelity, so asking for a bool's member with fidelity 0 would
                // not address the entry its value is kept under.
                return {cls.findField(name).first.tryGet(fidelity), fidelity};
            }

            // The class of a new memo type, with its base's class for a base.
            std::shared_ptr<Class> makeClass(const std::string &name, const std::string &memo = "{'flags': 4}",
                                             PyTypeObject *base = nullptr)
            {
                // The list keeps the type alive until teardown, and its last entry is the type
                // just made, which the next call can pass as a base.
                m_types.push_back(hvk::test::makeMemoType(name, "shapes", memo, base));
                return classIn(m_fixture, m_types.back().get());
            }
            void TearDown() override
            {
                // The flag is static, so a test that stops early would otherwise leave it set for
                // the tests after it.
                ImmutableTestToolkit::s_refuse_transforms = false;
                ImmutableTest::TearDown();
                // Released only after the base teardown, so the types still exist while it runs.
                m_types.clear();
            }

            std::vector<TypeObjectSharedPtr> m_types;
        };
    }

    TEST_F(ObjectImmutableImplTest, PendingHandlesCollectInImmutableInitializers)
    {
        const std::shared_ptr<Class> cls = m_class;
        auto by_class = std::make_unique<TestImmutable>(cls);
        // Here the class is not known up front; the function yields it once a prefix is given.
        auto by_resolver = std::make_unique<TestImmutable>([cls](const swine_ptr<Fixture> &) { return cls; });
        ASSERT_EQ(manager().getActiveCount(), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) {
            // Both ways of construction must give the immutable kind of initializer, in slots 0
            // and 1 by order of creation.
            EXPECT_NE(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(i)), nullptr);
        }
        // bound to the prefix, its class resolves and its initializer can close
        ObjectInitializer *resolving = manager().findInitializer(ObjectAnyImpl::of(*by_resolver).identity());
        ASSERT_NE(resolving, nullptr);
        // This resolves the class through the function given above.
        EXPECT_TRUE(resolving->trySetFixture(m_fixture));
        EXPECT_EQ(resolving->getClassPtr(), cls);
        // a closed immutable initializer is reused by the next immutable object
        by_resolver.reset();
        // by_class holds slot 0, so slot 1 is the one just closed. The same pointer and an
        // unchanged count of created initializers together show that it was reused and not
        // replaced by a new one.
        const ObjectInitializer *kept = manager().slotAt(1);
        const std::uint64_t created = manager().getCreatedCount();
        auto again = std::make_unique<TestImmutable>(cls);
        EXPECT_EQ(manager().slotAt(1), kept);
        EXPECT_EQ(manager().getCreatedCount(), created);
        again.reset();
        // a mutable object takes the slot over with its own kind, and gives it back
        {
            // Takes slot 1 while it is free; the end of the block closes it again, so the next
            // immutable object finds an initializer of the wrong kind there and must change it
            // back.
            const Object<hvk::test::MemberTestToolkit> mutable_object(cls);
            EXPECT_EQ(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(1)), nullptr);
        }
        again = std::make_unique<TestImmutable>(cls);
        EXPECT_NE(dynamic_cast<const ImmutableObjectInitializer *>(manager().slotAt(1)), nullptr);
        again.reset();
        by_class.reset();
        EXPECT_EQ(manager().getActiveCount(), 0u);
    }

    TEST_F(ObjectImmutableImplTest, WrappedPendingObjectsAreImmutableMemoObjects)
    {
        const shared_py_object memo = pending();
        const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
        EXPECT_EQ(types.getTypeId(memo.get()), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
        EXPECT_TRUE(python::PyToolkit::isMemoImmutableObject(memo.get()));
        // The object is extractable although nothing is stored yet.
        EXPECT_FALSE(types.extractObject(memo.get()).hasRecord());
        // Both lookups lead to the same initializer; the try form also accepts objects that are no
        // memo objects and answers null for them.
        EXPECT_EQ(&getInitializer(memo.get()), tryGetImmutableInitializer(memo.get()));
        EXPECT_EQ(&getInitializer(memo.get()).getClass(), m_class.get());

        const shared_py_object plain = eval("(1,)");
        EXPECT_FALSE(python::PyToolkit::isMemoImmutableObject(plain.get()));
        EXPECT_EQ(tryGetImmutableInitializer(plain.get()), nullptr);
        expectError<InputException>([&] { types.extractObject(plain.get()); }, "Expected a memo object");
    }

    TEST_F(ObjectImmutableImplTest, ClosingReleasesNestedPendingObjectsLast)
    {
        // the holder's initializer holds the only reference to the nested object, whose own
        // close moves slots while the holder's is being closed
        shared_py_object holder = pending();
        shared_py_object nested = pending();
        // Takes the slot after holder and nested, so it is the one that has to move when the two
        // before it close.
        const shared_py_object other = pending();
        setObject(holder.get(), 0, StorageClass::OBJECT_REF, nested.get());
        ASSERT_EQ(manager().slotAt(0), &getInitializer(holder.get()));
        // Destroys nothing yet, because the holder's initializer keeps its own reference.
        nested = {};
        // Closes two initializers in one step: the holder's, and the nested object's when its last
        // reference goes. Of the slots holder, nested, other only the last remains, and it must
        // end up intact in slot 0.
        holder = {};
        ASSERT_EQ(manager().getActiveCount(), 1u);
        EXPECT_EQ(manager().slotAt(0), tryGetImmutableInitializer(other.get()));
        EXPECT_FALSE(manager().slotAt(0)->isClosed());
    }


    // One record of the measured size holds the object with its nested one; embedded members
    // read back as the assigned objects while pending, as values and views once stored.
    TEST_F(ObjectImmutableImplTest, MaterialisesIntoOneRecordAndReadsBackViews)
    {
        const shared_py_object nested = make({{"l", eval("[1, 'a']")}, {"flag", eval("True")}});
        const shared_py_object tuple = eval("(1, 2)");
        // The string has a null character in its middle, so it survives only if its length is kept
        // and it is not cut at the null.
        const shared_py_object memo =
            make({{"x", eval("7")}, {"s", eval("'a\\0b'")}, {"t", tuple}, {"n", nested}, {"none", eval("None")}});
        TestImmutable &object = handle(memo.get());
        const std::set<std::string> names = {"x", "s", "t", "n", "none"};
        EXPECT_EQ(object.getMembers(), names);
        // While pending, the very objects assigned come back, hence the comparison of pointers and
        // not of values.
        EXPECT_EQ(object.get("t").get(), tuple.get());
        EXPECT_EQ(object.get("n").get(), nested.get());

        ImmutableObjectInitializer &initializer = initializerOf(memo.get());
        // Measured before the write, since storing closes the initializer the measure reads from.
        const std::uint64_t measured = o_immutable_object::measure(m_class->getClassRef(), {0, 0}, 1, initializer);
        const std::uint64_t active = manager().getActiveCount();
        EXPECT_FALSE(store(memo.get()));
        // One for the object and one for the nested object, which is written along with it and
        // needs no store() of its own.
        EXPECT_EQ(manager().getActiveCount(), active - 2) << "both initializers closed";
        std::uint64_t allocated = 0;
        ASSERT_TRUE(m_fixture->isAddressValid(object.getAddress(), TestImmutable::c_realm, &allocated));
        // Equality shows that the measured size is exactly what the write allocates, the nested
        // object included.
        EXPECT_EQ(allocated, measured);

        EXPECT_EQ(object.getMembers(), names);
        EXPECT_TRUE(equal(object.get("x").get(), eval("7").get()));
        EXPECT_TRUE(equal(object.get("s").get(), eval("'a\\0b'").get()));
        EXPECT_EQ(object.get("none").get(), Py_None);
        const shared_py_object t = object.get("t");
        ASSERT_TRUE(MemoStandIns::isContainerView(t.get()));
        EXPECT_EQ(MemoStandIns::containerKind(t.get()), StorageClass::EMBEDDED_TUPLE);
        // The view names the memo whose record holds the data as its root.
        EXPECT_EQ(MemoStandIns::rootOf(t.get()), memo.get());

        // the nested object is a view onto its copy, the only one the offset index lists
        const o_immutable_object &record = *object.getHandle();
        ASSERT_EQ(record.getOffsetIndex().size(), 1u);
        const std::uint64_t offset = *record.getOffsetIndex().begin();
        // The same Python object that was pending before is now a view; no replacement was created
        // for it.
        ASSERT_TRUE(MemoStandIns::isView(nested.get()));
        EXPECT_EQ(&MemoStandIns::viewedObject(nested.get()), &object.getEmbeddedObjectAtOffset(offset));
        // An embedded object has no record of its own, so its unique address is derived from the
        // record's address and its offset there.
        EXPECT_EQ(python::PyToolkit::getMemoUniqueAddress(nested.get()),
                  record.embeddedUniqueAddress(object.getAddress(), offset));
        const shared_py_object n = object.get("n");
        ASSERT_TRUE(MemoStandIns::isView(n.get()));
        // Reading the member must lead to the same bytes as the converted object.
        EXPECT_EQ(MemoStandIns::viewed(n.get()), MemoStandIns::viewed(nested.get()));
        // Members of an embedded object are read by field location, with the root memo passed
        // along for the views that result.
        const shared_py_object l = TestImmutable::tryGetEmbeddedField(
            m_fixture, memo.get(), MemoStandIns::viewedObject(nested.get()), fieldOf(*m_class, "l"), {});
        ASSERT_TRUE(MemoStandIns::isContainerView(l.get()));
        // The member was assigned as a list; embedded, it is kept as a tuple.
        EXPECT_EQ(MemoStandIns::containerKind(l.get()), StorageClass::EMBEDDED_TUPLE);
    }

    // The newest assignment wins, whichever way each value is kept.
    TEST_F(ObjectImmutableImplTest, LaterAssignmentsReplaceEarlierOnes)
    {
        struct Case
        {
            const char *first;
            const char *second;
            // Whether the second value ends up in the record's field map. It also shows that the
            // first one left it: after "[1]" then "5" the map must be empty, after "5" then "[1]"
            // it holds one entry.
            bool embedded;
        };
        const Case cases[] = {
            {"5", "[1]", true},     {"[1]", "5", false},       {"None", "'s'", true},
            {"True", "(1,)", true}, {"'s'", "None", false},    {"'s'", "b'b'", true},
            {"(1,)", "{1: 2}", true}, {"'x' * 5000", "'s'", true}, {"'s'", "'x' * 5000", false},
        };
        for (const Case &c : cases) {
            // The same name twice in one list, so the second value replaces the first while the
            // object is still pending.
            const shared_py_object memo = make({{"m", eval(c.first)}, {"m", eval(c.second)}});
            TestImmutable &object = handle(memo.get());
            EXPECT_EQ(object.getMembers(), std::set<std::string>{"m"}) << c.first << " " << c.second;
            ASSERT_FALSE(store(memo.get()));
            const o_immutable_object &record = *object.getHandle();
            EXPECT_EQ(record.field_map().size(), c.embedded ? 1u : 0u) << c.first << " " << c.second;
            EXPECT_EQ(object.getMembers(), std::set<std::string>{"m"}) << c.first << " " << c.second;
            const shared_py_object read = object.get("m");
            const shared_py_object expected = eval(c.second);
            if (MemoStandIns::isContainerView(read.get())) {
                // A view is not compared by value with the expected object; it is enough that a
                // container was assigned.
                EXPECT_TRUE(PyList_Check(expected.get()) || PyTuple_Check(expected.get()) || PyDict_Check(expected.get()));
            } else {
                EXPECT_TRUE(equal(read.get(), expected.get())) << c.first << " " << c.second;
            }
        }
    }

    // Each member holds its own copy; the language object shows the lower field index's.
    TEST_F(ObjectImmutableImplTest, OnePendingObjectInTwoMembersIsEmbeddedTwice)
    {
        const shared_py_object nested = make({{"v", eval("1")}});
        const shared_py_object memo = make({{"a", nested}, {"b", nested}});
        ASSERT_FALSE(store(memo.get()));
        const o_immutable_object &record = *handle(memo.get()).getHandle();
        EXPECT_EQ(record.getOffsetIndex().size(), 2u);
        const FieldID a = fieldOf(*m_class, "a").first;
        const FieldID b = fieldOf(*m_class, "b").first;
        // Guards the premise of the last check, that a has the lower field index and its copy is
        // therefore the one shown.
        ASSERT_LT(a.getIndex(), b.getIndex());
        ASSERT_TRUE(MemoStandIns::isView(nested.get()));
        // Comparing data addresses proves which of the two equal copies is viewed; comparing
        // values could not.
        EXPECT_EQ(MemoStandIns::viewed(nested.get()), record.variableValue(a.getIndex())->blobData());
    }

    // Each copy of a pending object embedded twice holds its own references: a referenced
    // object counts one more per copy, an owned string record is copied; the pending object's
    // own go when it becomes a view, the copies' when the record is dropped.
    TEST_F(ObjectImmutableImplTest, EachEmbeddedCopyHoldsItsOwnReferences)
    {
        const shared_py_object target = newMemo();
        const Address target_address = addressOf(target.get());
        // The string is long enough to get a record of its own, so the nested object holds one
        // counted reference and one owned record.
        const shared_py_object nested = make({{"ref", target}, {"long", eval("'x' * 5000")}});
        const shared_py_object memo = make({{"a", nested}, {"b", nested}});
        EXPECT_EQ(objectRefsAt(target_address), 1u);
        ASSERT_FALSE(store(memo.get()));
        // The two copies add 2 to the pending object's 1, and that one is released when it becomes
        // a view: 1 + 2 - 1 = 2.
        EXPECT_EQ(objectRefsAt(target_address), 2u);
        TestImmutable &object = handle(memo.get());
        const std::uint32_t long_index = fieldOf(*m_class, "long").first.getIndex();
        std::vector<Address> strings;
        for (const std::uint64_t offset : object.getHandle()->getOffsetIndex()) {
            const std::optional<FixedValue> value = object.getEmbeddedObjectAtOffset(offset).fixedValue(long_index, 0);
            // The value of such a field is the address of the string record, which the next line
            // takes from it.
            ASSERT_TRUE(value && value->getStorageClass() == StorageClass::STRING_REF);
            strings.push_back(Address(value->getValue()));
            EXPECT_TRUE(m_fixture->isAddressValid(strings.back(), 0));
        }
        ASSERT_EQ(strings.size(), 2u);
        // Each copy frees its string on drop, so a shared address would be freed twice.
        EXPECT_NE(strings[0], strings[1]);
        {
            FixtureLock lock(m_fixture);
            object.dropInstance(lock);
        }
        // Zero and not empty: the target's own handle still keeps its record, and only the two
        // references are gone.
        EXPECT_EQ(objectRefsAt(target_address), 0u);
        for (const Address address : strings) {
            EXPECT_FALSE(m_fixture->isAddressValid(address, 0));
        }
    }

    // A nested bool reads back as it was given, as do None and numbers.
    TEST_F(ObjectImmutableImplTest, NestedFixedValuesReadBackAsGiven)
    {
        const shared_py_object nested =
            make({{"t", eval("True")}, {"f", eval("False")}, {"n", eval("None")}, {"i", eval("-3")}});
        const shared_py_object memo = make({{"inner", nested}});
        ASSERT_FALSE(store(memo.get()));
        const o_embedded_object &stored = MemoStandIns::viewedObject(nested.get());
        const struct
        {
            const char *name;
            std::uint32_t fidelity;
            // Bools and None are looked up with fidelity 2, the number with fidelity 0. The
            // negative number also checks that the sign survives.
            const char *expected;
        } cases[] = {{"t", 2, "True"}, {"f", 2, "False"}, {"n", 2, "None"}, {"i", 0, "-3"}};
        for (const auto &c : cases) {
            const shared_py_object read = TestImmutable::tryGetEmbeddedField(m_fixture, memo.get(), stored,
                                                                              fieldOf(*m_class, c.name, c.fidelity), {});
            // The types are compared as well because True equals 1 in Python, so a bool read back
            // as a number would otherwise pass.
            EXPECT_TRUE(read && PyObject_RichCompareBool(read.get(), eval(c.expected).get(), Py_EQ) == 1 &&
                        Py_TYPE(read.get()) == Py_TYPE(eval(c.expected).get()))
                << c.name;
        }
    }

    TEST_F(ObjectImmutableImplTest, ReadsRefuseWhatIsNotThere)
    {
        const shared_py_object memo = make({{"x", eval("1")}, {"inner", make({})}});
        ASSERT_FALSE(store(memo.get()));
        TestImmutable &object = handle(memo.get());
        expectError<InputException>([&] { object.get("never"); }, "Attribute not found: never");
        // The same missing name throws from get() and gives an empty result from tryGet().
        EXPECT_FALSE(object.tryGet("never"));
        const std::uint64_t nested = *object.getHandle()->getOffsetIndex().begin();
        // Only offsets listed in the index are accepted: neither 0 nor the root's own offset, nor
        // one byte past a real entry.
        for (const std::uint64_t offset : {std::uint64_t(0), std::uint64_t(o_immutable_object::c_root_offset), nested + 1}) {
            expectError<BadAddressException>([&] { object.getEmbeddedObjectAtOffset(offset); },
                                             "Invalid embedded immutable object offset: " + std::to_string(offset));
        }
        // The offset is valid here, so the null root alone causes the refusal.
        expectError<InternalException>(
            [&] { TestImmutable::makeEmbeddedObjectView(m_fixture, nullptr, object.getEmbeddedObjectAtOffset(nested)); },
            "Embedded object retrieval requires an initialized root language object");
    }

    // A write that fails once the record exists still closes the initializer, and the record,
    // unreferenced, goes with its handle.
    TEST_F(ObjectImmutableImplTest, AFailureAfterTheWriteClosesTheInitializer)
    {
        // the nested object stays pending, holding its reference beside the record's copy
        const shared_py_object target = newMemo();
        shared_py_object nested = make({{"ref", target}});
        shared_py_object memo = make({{"inner", nested}});
        // Makes the step fail that turns the nested object into a view, at a point where the
        // record has already been written.
        ImmutableTestToolkit::s_refuse_transforms = true;
        expectError<InputException>([&] { store(memo.get()); }, "Transform refused");
        ImmutableTestToolkit::s_refuse_transforms = false;
        // The close must not depend on success; otherwise the manager would keep an initializer
        // for an object that already has its record.
        EXPECT_EQ(manager().findInitializer(ObjectAnyImpl::of(handle(memo.get())).identity()), nullptr);
        const Address address = handle(memo.get()).getAddress();
        EXPECT_TRUE(m_fixture->isAddressValid(address, TestImmutable::c_realm));
        // One reference is held by the nested object, still pending because its transform was
        // refused, and one by the copy in the record.
        EXPECT_EQ(objectRefsAt(addressOf(target.get())), 2u);
        {
            FixtureLock lock(m_fixture);
            // Destroying the handle frees the record, so the lock has to be held here.
            memo = {};
        }
        EXPECT_FALSE(m_fixture->isAddressValid(address, TestImmutable::c_realm));
        // The record's copy gave its reference back, and the pending object's is left until it is
        // destroyed as well.
        EXPECT_EQ(objectRefsAt(addressOf(target.get())), 1u);
        nested = {};
        EXPECT_EQ(objectRefsAt(addressOf(target.get())), 0u);
    }

    // Nested objects of classes with default tags get their class's and bases' type tags, which
    // the record counts (so they keep nothing alive), and lose them when it is dropped.
    TEST_F(ObjectImmutableImplTest, NestedTypeTagsComeAndGoWithTheRecord)
    {
        const std::shared_ptr<Class> base = makeClass("Shape");
        // The last entry of m_types is still Shape's type at this point, which makes Shape the
        // base of Circle; another makeClass call in between would change the base.
        const std::shared_ptr<Class> tagged = makeClass("Circle", "{'flags': 4}", m_types.back().get());
        const std::shared_ptr<Class> untagged = makeClass("Plain", "{'flags': 5}");
        const shared_py_object circle = make({}, tagged);
        const shared_py_object memo = make({{"c", circle}, {"p", make({}, untagged)}});
        ASSERT_FALSE(store(memo.get()));
        TestImmutable &object = handle(memo.get());
        // The tags of the object itself: one for its class and one for each base.
        const std::uint32_t own = m_class->getNumBases() + 1;
        // The nested Circle adds two tags, its own and Shape's, and the nested Plain adds none.
        EXPECT_EQ(object.getHandle()->getNumTypeTags(), own + 2);
        TagIndex &tags = m_fixture->getResourceManager().select<TagIndex>();
        // Collects the unique addresses the index lists under a class; the class's address serves
        // as the tag.
        const auto objectsOf = [&](const Class &cls) {
            std::vector<UniqueAddress> found;
            const auto leaf = tags.makeIterator({TagAddress(cls.getAddress())}, 1);
            // A tag without entries may give no iterator at all, so null is tested before the end.
            for (; leaf && !leaf->isEnd();) {
                UniqueAddress key;
                leaf->next(&key);
                found.push_back(key);
            }
            return found;
        };
        const UniqueAddress nested = python::PyToolkit::getMemoUniqueAddress(circle.get());
        {
            // referenced, the object is not abandoned: its nested objects' tags apply
            FixtureLock lock(m_fixture);
            object.incRef(false);
            // The flush has to fall between the two calls, while the object is referenced.
            tags.flush();
            object.decRef(false);
        }
        EXPECT_EQ(objectsOf(*tagged), std::vector<UniqueAddress>{nested});
        EXPECT_EQ(objectsOf(*base), std::vector<UniqueAddress>{nested});
        // The two counted tag references are the nested object's, for Circle and for Shape. They
        // do not count as references that keep the object, as the next line checks.
        EXPECT_EQ(object.getHandle()->base().getHeader().getTagRefs(), 2u);
        EXPECT_FALSE(object.hasRefs());
        {
            FixtureLock lock(m_fixture);
            object.dropInstance(lock);
            // The removals are flushed as well before the index is read again.
            tags.flush();
        }
        EXPECT_TRUE(objectsOf(*tagged).empty());
        EXPECT_TRUE(objectsOf(*base).empty());
    }

    // Every reference the dropped object holds, in its own tables or its nested objects', is
    // released once.
    TEST_F(ObjectImmutableImplTest, DropReleasesEachReferenceOnce)
    {
        const shared_py_object target = newMemo();
        const shared_py_object listed = newMemo();
        // a list holding a memo object cannot be embedded: it becomes a persistent list member
        const shared_py_object list(PyList_New(0));
        PyList_Append(list.get(), listed.get());
        const shared_py_object memo = make({{"list", list}, {"inner", make({{"ref", target}})}});
        ASSERT_FALSE(store(memo.get()));
        // Only the nested object is embedded; the list is referenced and so has no entry in the
        // field map.
        EXPECT_EQ(handle(memo.get()).getHandle()->field_map().size(), 1u);
        EXPECT_EQ(objectRefsAt(addressOf(target.get())), 1u);
        EXPECT_EQ(objectRefsAt(addressOf(listed.get())), 1u);
        {
            FixtureLock lock(m_fixture);
            handle(memo.get()).dropInstance(lock);
        }
        // Going from 1 to 0 shows one release: with none the count would stay at 1.
        EXPECT_EQ(objectRefsAt(addressOf(target.get())), 0u);
        // This reference goes indirectly: the drop releases the persistent list, which in turn
        // releases the object it holds.
        EXPECT_EQ(objectRefsAt(addressOf(listed.get())), 0u);
    }

    // An intern object references only intern immutable objects and views of its own prefix;
    // a refused value leaves the member's previous one.
    TEST_F(ObjectImmutableImplTest, InternObjectsValidateTheirReferences)
    {
        // Made first so that its type stays at the front of m_types, where it is fetched again for
        // prefix b.
        const std::shared_ptr<Class> intern = makeClass("Word", "{'flags': 0x14}");
        const std::shared_ptr<Class> plain = makeClass("Plain");
        const shared_py_object memo = newMemo();
        const shared_py_object stored_plain = make({}, plain);
        ASSERT_FALSE(store(stored_plain.get()));
        const shared_py_object stored_intern = make({{"v", eval("1")}}, intern);
        ASSERT_FALSE(store(stored_intern.get()));
        // a view of prefix b, and a view of a plain class here
        const swine_ptr<Fixture> other = open("b");
        // The same Python type gives a separate class in b, so what is refused for far below is
        // the prefix and not the class.
        const std::shared_ptr<Class> intern_b = classIn(other, m_types.front().get());
        const shared_py_object far = make({}, intern_b);
        // Storing the object around it turns far into a view of prefix b.
        ASSERT_FALSE(store(make({{"n", far}}, intern_b).get()));
        const shared_py_object near_plain = make({}, plain);
        const shared_py_object holder = make({{"n", near_plain}}, plain);
        ASSERT_FALSE(store(holder.get()));
        // The two cases below are meant for views, so the conversion is confirmed before they are
        // used.
        ASSERT_TRUE(MemoStandIns::isView(far.get()) && MemoStandIns::isView(near_plain.get()));

        const char *const immutable = "intern object reference must point to an immutable memo object";
        const char *const intern_class = "intern object reference must point to an intern memo class";
        // (a container of a stored object is a persistent collection, which the test
        // toolkit's collections cannot hold stand-ins in: that one is assigned alone)
        const struct
        {
            shared_py_object value;
            // Null marks a value that must be accepted.
            const char *error;
            // Whether the value is also tried inside a list and inside a dict.
            bool wrapped;
        } cases[] = {
            {memo, immutable, true},
            {make({}, plain), intern_class, true},
            {stored_plain, intern_class, true},
            {near_plain, intern_class, true},
            {far, "Embedded immutable object references cannot cross prefixes", true},
            {make({}, intern), nullptr, true},
            {stored_intern, nullptr, false},
            {eval("(5, 'x', 2.5, None, {1: (2, 'y')})"), nullptr, true},
        };
        for (const auto &c : cases) {
            std::vector<shared_py_object> values = {c.value};
            // The same error is expected for all three forms, so the check has to look into
            // containers and not only at the value itself.
            if (c.wrapped) {
                values.emplace_back(PyList_New(0));
                PyList_Append(values.back().get(), c.value.get());
                values.emplace_back(PyDict_New());
                PyDict_SetItemString(values.back().get(), "k", c.value.get());
            }
            for (const shared_py_object &value : values) {
                // A new object for every value, starting from 7, so that a refused assignment can
                // be told from one that replaced the member.
                const shared_py_object object = make({{"m", eval("7")}}, intern);
                TestImmutable &pending_object = handle(object.get());
                // Locked separately, because make() has already released its own lock when it
                // returns.
                FixtureLock lock(m_fixture);
                const auto assign = [&] {
                    pending_object.setPreInit("m", ImmutableTestToolkit::getTypeId(value.get()), value.get());
                };
                if (c.error) {
                    expectError<InputException>(assign, c.error);
                    // The check must come before the old value is discarded; otherwise the member
                    // would be lost with the refused assignment.
                    EXPECT_TRUE(equal(pending_object.get("m").get(), eval("7").get())) << c.error;
                } else {
                    // An exception here fails the test, so accepted values need no further check.
                    assign();
                }
            }
        }
        // Prefix b was written to above, so its tag index is flushed under a lock of b and not of
        // the default prefix.
        FixtureLock lock(other);
        other->getResourceManager().select<TagIndex>().flush();
    }

}
