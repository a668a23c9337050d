#include "object_model/MemoTypeSupport.hpp"
#include "object_model/CollectionTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <bindings/python/PyEnumToolkit.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/value/LongWeakRef.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/MemberRecords.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using python::GIL_Lock;
    using python::shared_py_object;
    using test::MemberTestToolkit;
    using testing::expectError;
    using Dispatch = MemberDispatch<MemberTestToolkit>;

    // The prefix "members" beside "other" (see CollectionTest); the enum values registered by a
    // test go with it.
    class MemberTest : public test::CollectionTest
    {
    protected:
        MemberTest() : CollectionTest("members") {}

        void TearDown() override
        {
            MemberTestToolkit::enumValues().clear();
            python::PyEnumToolkit::clearEnumTypeDefs();
            CollectionTest::TearDown();
        }

        static Value create(const swine_ptr<Fixture> &fixture, TypeId id, StorageClass sc, PyObject *object)
        {
            FixtureLock lock(fixture);
            return Dispatch::createMember(fixture, id, sc, object, {});
        }
        Value create(TypeId id, StorageClass sc, PyObject *object) { return create(m_fixture, id, sc, object); }

        shared_py_object unload(StorageClass sc, Value value, unsigned offset = 0)
        {
            return Dispatch::unloadMember(m_fixture, sc, value, offset, {});
        }

        static void unref(const swine_ptr<Fixture> &fixture, StorageClass sc, Value value)
        {
            FixtureLock lock(fixture);
            Dispatch::unrefMember(fixture, sc, value);
        }
        void unref(StorageClass sc, Value value) { unref(m_fixture, sc, value); }

        static std::uint32_t classRefsOf(const Class &type_class)
        {
            return type_class.getHandle()->getHeader().getObjectRefs();
        }

        // A one-value-per-name enum of the fixture, its value's stand-in tuple registered.
        static shared_py_object enumValue(const swine_ptr<Fixture> &fixture, const std::string &name)
        {
            FixtureLock lock(fixture);
            const auto colors = fixture->getResourceManager().select<EnumFactory>().getOrCreateEnum(
                EnumFullDef("Color", "paint", {"red", "green"}));
            shared_py_object object(colors->getLangValue(std::string_view(name)));
            MemberTestToolkit::enumValues().emplace(object.get(), colors->get(name));
            return object;
        }

    };

    // Every plain row: stored, committed, reopened, unloaded equal; its own record, if any,
    // is freed by unref.
    TEST_F(MemberTest, plainRowsRoundTripAndReleaseTheirRecords)
    {
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
            bool owns_record;
        };
        const Case cases[] = {
            {TypeId::NONE, StorageClass::NONE, "None", false},
            {TypeId::INTEGER, StorageClass::INT64, "-2**63", false},
            {TypeId::INTEGER, StorageClass::INT64, "2**63 - 1", false},
            {TypeId::FLOAT, StorageClass::FP_NUMERIC64, "-1.5e300", false},
            {TypeId::STRING, StorageClass::STRING_REF, "''", true},
            {TypeId::STRING, StorageClass::STRING_REF, "'a\\0b'", true},
            {TypeId::STRING, StorageClass::STRING_REF, "'\\u017c\\u00f3\\u0142w \\U0001F422'", true},
            {TypeId::BYTES, StorageClass::BYTES, "b'\\x00\\xff' * 300", true},
            {TypeId::BOOLEAN, StorageClass::BOOLEAN, "True", false},
            {TypeId::BOOLEAN, StorageClass::BOOLEAN, "False", false},
            {TypeId::NONE, StorageClass::PACK_2, "None", false},
            {TypeId::BOOLEAN, StorageClass::PACK_2, "True", false},
            {TypeId::BOOLEAN, StorageClass::PACK_2, "False", false},
            {TypeId::FUNCTION, StorageClass::CALLABLE, "__import__('collections').OrderedDict", true},
        };
        std::vector<std::pair<const Case *, Value>> stored;
        for (const Case &c : cases) {
            stored.emplace_back(&c, create(c.id, c.sc, eval(c.source).get()));
        }
        reopen();
        for (const auto &[c, value] : stored) {
            SCOPED_TRACE(c->source);
            EXPECT_TRUE(equal(unload(c->sc, value).get(), eval(c->source).get()));
            if (c->owns_record) {
                EXPECT_TRUE(isLive(value));
            }
            unref(c->sc, value);
            if (c->owns_record) {
                EXPECT_FALSE(isLive(value));
            }
        }
        EXPECT_FALSE(errorIsSet());
    }

    // Unconvertible values raise before anything is allocated: records made around the attempt
    // lie as far apart as two made one after the other.
    TEST_F(MemberTest, badValuesRaiseAndStoreNothing)
    {
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
            const char *message;
        };
        const Case cases[] = {
            {TypeId::INTEGER, StorageClass::INT64, "2**64", "Integer out of range for Int64"},
            {TypeId::INTEGER, StorageClass::INT64, "-2**63 - 1", "Integer out of range for Int64"},
            {TypeId::STRING, StorageClass::STRING_REF, "'\\ud800'", "Unable to encode Python string as UTF-8"},
            {TypeId::TUPLE, StorageClass::HVK_TUPLE, "[1, 2]", "Failed to create tuple"},
            {TypeId::BYTES, StorageClass::BYTES, "'text'", "Expected a bytes object, got str"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.source);
            const shared_py_object object = eval(c.source);
            const Address first = createStringRecord(*m_fixture, "probe");
            const Address second = createStringRecord(*m_fixture, "probe");
            expectError<InputException>([&] { create(c.id, c.sc, object.get()); }, c.message);
            EXPECT_FALSE(errorIsSet());
            const Address third = createStringRecord(*m_fixture, "probe");
            EXPECT_EQ(third - second, second - first);
        }
        for (const unsigned id : {14u, 16u, 107u, 110u, 113u, 121u, 122u, 500u}) {
            expectError<InternalException>(
                [&] { create(static_cast<TypeId>(id), StorageClass::INT64, Py_None); },
                "Value of TypeID: " + std::to_string(id) + " cannot be converted to a member");
        }
    }

    TEST_F(MemberTest, packedValuesUnloadOnlyTheirSlot)
    {
        // False (1) in slot 0, True (2) in slot 1, None (0) in slot 2, deleted (3) in slot 3,
        // each with its presence bit
        const Value value = (1 | 4) | ((2 | 4) << 3) | (4 << 6) | ((3 | 4) << 9);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 0).get(), Py_False);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 1).get(), Py_True);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 2).get(), Py_None);
        expectError<InputException>([&] { unload(StorageClass::PACK_2, value, 3); }, "Invalid value code: 3");
    }

    TEST_F(MemberTest, serializedValuesOfAnotherKindAreRefused)
    {
        const std::uint8_t bytes[] = {7, 0, 1, 2};
        const Value value = Dispatch::createBytesMember(m_fixture, bytes, sizeof(bytes), {});
        expectError<InputException>([&] { unload(StorageClass::HVK_SERIALIZED, value); },
                                    "Unsupported serialized type id: 7");
        unref(StorageClass::HVK_SERIALIZED, value);
        EXPECT_FALSE(isLive(value));
    }

    // 10^4 overwrites of a string member, committed every 100: each old record is freed and its
    // space taken again, so the records stay within a few pages.
    TEST_F(MemberTest, overwrittenStringsKeepTheSpaceBounded)
    {
        const shared_py_object text = eval("'twenty characters!!'");
        Value value = create(TypeId::STRING, StorageClass::STRING_REF, text.get());
        std::uint64_t low = value;
        std::uint64_t high = value;
        for (int i = 0; i < 10000; ++i) {
            if (i % 100 == 0) {
                m_fixture->commit();
            }
            const Value next = create(TypeId::STRING, StorageClass::STRING_REF, text.get());
            unref(StorageClass::STRING_REF, value);
            value = next;
            low = std::min<std::uint64_t>(low, value);
            high = std::max<std::uint64_t>(high, value);
        }
        EXPECT_LT(high - low, 16384u);
    }

    TEST_F(MemberTest, memoObjectsOfThePrefixAreReferencedAndDroppedWithTheirLastReference)
    {
        shared_py_object held = makeMemo(m_fixture);
        shared_py_object dropped = makeMemo(m_fixture);
        const Address held_address = MemberTestToolkit::extractMutableObject(held.get()).getAddress();
        const Address dropped_address = MemberTestToolkit::extractMutableObject(dropped.get()).getAddress();

        const Value first = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, held.get());
        const Value second = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, dropped.get());
        EXPECT_EQ(first, held_address.m_value);
        EXPECT_EQ(objectRefsOf(held.get()), 1u);
        EXPECT_EQ(unload(StorageClass::OBJECT_REF, first).get(), held.get());

        // the language still holds the first: only its count goes down
        unref(StorageClass::OBJECT_REF, first);
        EXPECT_EQ(objectRefsOf(held.get()), 0u);
        EXPECT_TRUE(isLive(held_address, 1));

        // the second is only cached: it goes, and so does its cache entry
        dropped = {};
        unref(StorageClass::OBJECT_REF, second);
        EXPECT_FALSE(isLive(dropped_address, 1));
        EXPECT_EQ(m_fixture->getLangCacheView().get(dropped_address), nullptr);
    }

    // Stored twice and reopened: the record unloads again, and with no language object left the
    // collector drops it once the second reference is released.
    TEST_F(MemberTest, uncachedMemoObjectsGoWithTheirLastReference)
    {
        const Value value = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, makeMemo(m_fixture).get());
        create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, unload(StorageClass::OBJECT_REF, value).get());
        reopen();
        {
            const shared_py_object memo = unload(StorageClass::OBJECT_REF, value);
            ASSERT_TRUE(MemberTestToolkit::isMemoObject(memo.get()));
            EXPECT_EQ(MemberTestToolkit::extractMutableObject(memo.get()).getAddress(), Address(value));
            EXPECT_EQ(objectRefsOf(memo.get()), 2u);
        }
        m_fixture->getLangCacheView().erase(value);
        unref(StorageClass::OBJECT_REF, value);
        EXPECT_TRUE(isLive(value, 1));
        unref(StorageClass::OBJECT_REF, value);
        EXPECT_FALSE(isLive(value, 1));
    }

    TEST_F(MemberTest, weakReferencesTakeNoReferenceAndExpireToOneObject)
    {
        shared_py_object memo = makeMemo(m_fixture);
        const auto &handle = MemberTestToolkit::extractMutableObject(memo.get());
        const UniqueAddress unique = handle.getUniqueAddress();
        const Value value = create(TypeId::HVK_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF, memo.get());
        EXPECT_EQ(value, unique.getValue());
        EXPECT_EQ(objectRefsOf(memo.get()), 0u);
        EXPECT_EQ(unload(StorageClass::OBJECT_WEAK_REF, value).get(), memo.get());

        // held by nothing but the cache: the collector drops it once its wrapper goes
        m_fixture->getLangCacheView().erase(unique.getAddress());
        memo = {};
        ASSERT_FALSE(isLive(unique.getAddress(), 1));
        const shared_py_object expired = unload(StorageClass::OBJECT_WEAK_REF, value);
        EXPECT_TRUE(equal(expired.get(), eval("('expired', " + std::to_string(m_fixture->getUUID()) + ", " +
                                              std::to_string(unique.getValue()) + ")")
                                             .get()));
        EXPECT_EQ(unload(StorageClass::OBJECT_WEAK_REF, value).get(), expired.get());
        unref(StorageClass::OBJECT_WEAK_REF, value);
    }

    // A memo object of another prefix becomes a long weak reference: a 16-byte record of the
    // referring prefix, no reference on the target, resolved after reopening both, freed by unref.
    TEST_F(MemberTest, memoObjectsOfAnotherPrefixAreLongWeakReferences)
    {
        const shared_py_object target = makeMemo(m_other);
        const UniqueAddress unique = MemberTestToolkit::extractMutableObject(target.get()).getUniqueAddress();
        const Value value = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_LONG_WEAK_REF, target.get());
        EXPECT_EQ(objectRefsOf(target.get()), 0u);
        std::uint64_t size = 0;
        ASSERT_TRUE(m_fixture->isAddressValid(value, 0, &size));
        EXPECT_EQ(size, sizeof(o_long_weak_ref));
        {
            // the target must survive the reopen: one reference from outside the members
            FixtureLock lock(m_other);
            MemberTestToolkit::extractMutableObject(target.get()).incRef(false);
        }
        const std::uint64_t other_uuid = m_other->getUUID();

        reopen();
        const shared_py_object resolved = unload(StorageClass::OBJECT_LONG_WEAK_REF, value);
        ASSERT_TRUE(MemberTestToolkit::isMemoObject(resolved.get()));
        const auto &handle = MemberTestToolkit::extractMutableObject(resolved.get());
        EXPECT_EQ(handle.getUniqueAddress(), unique);
        EXPECT_EQ(handle.getFixture()->getUUID(), other_uuid);
        unref(StorageClass::OBJECT_LONG_WEAK_REF, value);
        EXPECT_FALSE(isLive(value));
    }

    TEST_F(MemberTest, memoTypesReferenceTheirClassInTheirOwnPrefixOnly)
    {
        const auto type = test::makeMemoType("Shape", "shapes", "{}");
        const auto scoped = test::makeMemoType("Scoped", "shapes", "{'prefix': 'other'}");
        PyObject *type_object = reinterpret_cast<PyObject *>(type.get());
        hvk::test::registerMemoType(type.get(), nullptr);

        const Value first = create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, type_object);
        const Value second = create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, type_object);
        EXPECT_EQ(first, second);
        ClassFactory &factory = m_fixture->getResourceManager().select<ClassFactory>();
        const std::shared_ptr<Class> type_class = factory.getExistingType(type.get());
        const std::uint32_t refs = classRefsOf(*type_class);
        EXPECT_EQ(first, type_class->getUniqueAddress().getValue());
        expectError<InputException>(
            [&] { create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, reinterpret_cast<PyObject *>(scoped.get())); },
            "Unable to create a reference to a scoped type from a different prefix: shapes.Scoped");

        reopen();
        EXPECT_EQ(unload(StorageClass::HVK_CLASS, first).get(), type_object);
        const auto reopened = m_fixture->getResourceManager().select<ClassFactory>().getExistingType(type.get());
        EXPECT_EQ(classRefsOf(*reopened), refs);
        unref(StorageClass::HVK_CLASS, first);
        unref(StorageClass::HVK_CLASS, second);
        EXPECT_EQ(classRefsOf(*reopened), refs - 2);
    }

    TEST_F(MemberTest, enumValuesAreStoredAsValuesOfTheirPrefix)
    {
        const shared_py_object own = enumValue(m_fixture, "green");
        const shared_py_object foreign = enumValue(m_other, "red");
        const Value own_value = create(TypeId::HVK_ENUM_VALUE, StorageClass::HVK_ENUM_VALUE, own.get());
        const Value migrated = create(TypeId::HVK_ENUM_VALUE, StorageClass::HVK_ENUM_VALUE, foreign.get());
        EXPECT_EQ(own_value, MemberTestToolkit::extractEnumValue(own.get()).getUID().asULong());

        reopen();
        const auto colors = m_fixture->getResourceManager().select<EnumFactory>().getExistingEnum(
            EnumFullDef("Color", "paint", {"red", "green"}));
        EXPECT_EQ(unload(StorageClass::HVK_ENUM_VALUE, own_value).get(),
                  shared_py_object(colors->getLangValue(std::string_view("green"))).get());
        EXPECT_EQ(unload(StorageClass::HVK_ENUM_VALUE, migrated).get(),
                  shared_py_object(colors->getLangValue(std::string_view("red"))).get());
        // a forged UID names no enum record of the prefix
        const Value forged = EnumValue_UID(colors->getUID() + 8, 1).asULong();
        expectError<InputException>([&] { unload(StorageClass::HVK_ENUM_VALUE, forged); },
                                    "Enum value not found by UID: " + std::to_string(forged));
    }

    TEST_F(MemberTest, plainListsBecomeNewReferencedCollections)
    {
        const shared_py_object plain = eval("[1, 2]");
        const Value first = create(TypeId::LIST, StorageClass::HVK_LIST, plain.get());
        const Value second = create(TypeId::LIST, StorageClass::HVK_LIST, plain.get());
        EXPECT_NE(first, second);
        const shared_py_object list = unload(StorageClass::HVK_LIST, first);
        ASSERT_TRUE(list);
        EXPECT_TRUE(MemberTestToolkit::extract<MemberTestToolkit::List>(list.get()).hasRefs());

        // held: only the count goes; let go: the list goes with its last reference
        unref(StorageClass::HVK_LIST, first);
        EXPECT_TRUE(isLive(first));
        unref(StorageClass::HVK_LIST, second);
        m_fixture->getLangCacheView().erase(second);
        EXPECT_FALSE(isLive(second));
    }

    // Plain sets and dicts become new persistent ones holding their items, and existing sets,
    // weak sets and dicts are referenced; each unloads to its cached wrapper and goes, with its
    // items' members, with its last reference.
    TEST_F(MemberTest, hashedCollectionRowsCreateUnloadAndRelease)
    {
        using Toolkit = MemberTestToolkit;
        const shared_py_object existing_weak = [&] {
            FixtureLock lock(m_fixture);
            return Toolkit::makeNew<Toolkit::WeakSet>(m_fixture);
        }();
        struct Case
        {
            TypeId id;
            StorageClass sc;
            shared_py_object object;
            std::uint64_t size;
        };
        const Case cases[] = {
            {TypeId::SET, StorageClass::HVK_SET, eval("{1, 'a'}"), 2},
            {TypeId::DICT, StorageClass::HVK_DICT, eval("{'k': 'v', 2: None}"), 2},
            {TypeId::HVK_WEAK_SET, StorageClass::HVK_WEAK_SET, existing_weak, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(static_cast<int>(c.sc));
            const Value value = create(c.id, c.sc, c.object.get());
            const shared_py_object unloaded = unload(c.sc, value);
            ASSERT_TRUE(unloaded);
            EXPECT_EQ(unload(c.sc, value).get(), unloaded.get());
            std::uint64_t size = 0;
            if (c.sc == StorageClass::HVK_SET) {
                size = Toolkit::extract<Toolkit::Set>(unloaded.get()).size();
            } else if (c.sc == StorageClass::HVK_DICT) {
                size = Toolkit::extract<Toolkit::Dict>(unloaded.get()).size();
            } else {
                size = Toolkit::extract<Toolkit::WeakSet>(unloaded.get()).size();
            }
            EXPECT_EQ(size, c.size);
            unref(c.sc, value);
            EXPECT_TRUE(isLive(value)) << "held by its wrapper";
        }
        // a plain dict's string members go with the dict
        const Value value = create(TypeId::DICT, StorageClass::HVK_DICT, eval("{'key': 'value'}").get());
        std::vector<Address> members;
        Toolkit::extract<Toolkit::Dict>(unload(StorageClass::HVK_DICT, value).get())
            .forEach([&](std::uint64_t, const o_pair_item &pair) {
                members.push_back(Address(pair.m_first.m_value));
                members.push_back(Address(pair.m_second.m_value));
            });
        unref(StorageClass::HVK_DICT, value);
        m_fixture->getLangCacheView().erase(value);
        EXPECT_FALSE(isLive(value));
        for (const Address member : members) {
            EXPECT_FALSE(isLive(member));
        }
    }

    // A collection of another prefix moves in while nothing refers to it there; a referenced one
    // is refused, and stays where it was with its count.
    TEST_F(MemberTest, collectionsOfAnotherPrefixMoveOnlyWhenUnreferenced)
    {
        shared_py_object loose;
        shared_py_object referenced;
        {
            FixtureLock lock(m_other);
            loose = MemberTestToolkit::makeNew<MemberTestToolkit::List>(m_other);
            referenced = MemberTestToolkit::makeNew<MemberTestToolkit::List>(m_other);
            MemberTestToolkit::extract<MemberTestToolkit::List>(referenced.get()).incRef(false);
        }
        const Value moved = create(TypeId::HVK_LIST, StorageClass::HVK_LIST, loose.get());
        const auto &moved_handle = MemberTestToolkit::extract<MemberTestToolkit::List>(loose.get());
        EXPECT_EQ(moved_handle.getFixture()->getUUID(), m_fixture->getUUID());
        EXPECT_EQ(moved, moved_handle.getAddress().m_value);
        EXPECT_TRUE(moved_handle.hasRefs());

        const auto &stays = MemberTestToolkit::extract<MemberTestToolkit::List>(referenced.get());
        const Address address = stays.getAddress();
        expectError<InputException>([&] { create(TypeId::HVK_LIST, StorageClass::HVK_LIST, referenced.get()); },
                                    "Unable to create a reference to a collection from a different prefix: List");
        EXPECT_EQ(stays.getFixture()->getUUID(), m_other->getUUID());
        EXPECT_EQ(stays.getAddress(), address);
    }

}
