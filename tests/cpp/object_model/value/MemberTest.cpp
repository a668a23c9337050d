/*
 * Drives values through the member dispatch of a toolkit: create turns a Python object into a
 * 64-bit Value, unload turns it back and unref gives up the reference that create took. The tests
 * compare the result with freshly evaluated Python source, often after a reopen, so that what is
 * read comes from the prefix and not from memory. Lifetimes are the second subject: a record stays
 * while a reference count, a held wrapper or the language cache keeps it, so tests drop these in a
 * chosen order and then ask isLive. The first group runs over the test toolkit alone. The typed
 * group repeats the collection rows over two kits, and its helpers walk a stored collection beside
 * the plain one it should equal.
 */
#include "object_model/MemoTypeSupport.hpp"
#include "object_model/CollectionTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/PyHash.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyWeakSet.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/value/LongWeakRef.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/set/TypedItemMember.hpp>
#include <object_model/value/MemberRecords.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using python::GIL_Lock;
    using python::shared_py_object;
    using test::MemberTestToolkit;
    using testing::expectError;

    // The prefix "members" beside "other" (see CollectionTest), members made and released
    // through the dispatch of the toolkit.
    template <typename ToolkitT> class MemberTestOver : public test::CollectionTest
    {
    protected:
        using Dispatch = MemberDispatch<ToolkitT>;

        MemberTestOver() : CollectionTest("members") {}

        // The fixture is locked before the dispatch runs and stays locked until the Value is
        // returned. This form names the prefix, so a member can be made outside m_fixture; the
        // overload below fills in m_fixture.
        static Value create(const swine_ptr<Fixture> &fixture, TypeId id, StorageClass sc, PyObject *object)
        {
            FixtureLock lock(fixture);
            return Dispatch::createMember(fixture, id, sc, object, {});
        }
        Value create(TypeId id, StorageClass sc, PyObject *object) { return create(m_fixture, id, sc, object); }

        // Takes no fixture lock, unlike create and unref. The offset picks a slot within a packed
        // value and stays 0 for the other storage classes.
        shared_py_object unload(StorageClass sc, Value value, unsigned offset = 0)
        {
            return Dispatch::unloadMember(m_fixture, sc, value, offset, {});
        }

        // Gives up one reference, so a Value created twice from the same object needs two calls.
        // Locks the fixture as create does, because a last reference frees records.
        static void unref(const swine_ptr<Fixture> &fixture, StorageClass sc, Value value)
        {
            FixtureLock lock(fixture);
            Dispatch::unrefMember(fixture, sc, value);
        }
        void unref(StorageClass sc, Value value) { unref(m_fixture, sc, value); }

        // Reads the count from the header of the class record. The tests compare differences
        // between two readings, since a class may be referenced from elsewhere too.
        static std::uint32_t classRefsOf(const Class &type_class)
        {
            return type_class.getHandle()->getHeader().getObjectRefs();
        }

        // The value of the name in the fixture's Color enum, made on first use.
        static shared_py_object enumValue(const swine_ptr<Fixture> &fixture, const std::string &name)
        {
            // The first call for a prefix writes the enum into it, hence the lock. Later calls
            // with the same definition find the existing one.
            FixtureLock lock(fixture);
            const auto colors = fixture->getResourceManager().select<EnumFactory>().getOrCreateEnum(
                EnumFullDef("Color", "paint", {"red", "green"}));
            // The shared_py_object takes over the reference it is given, as it does for the
            // results of PyObject_Repr below; fromBorrowed is the form that adds one.
            return shared_py_object(colors->getLangValue(std::string_view(name)));
        }
    };

    using MemberTest = MemberTestOver<MemberTestToolkit>;

    // Every plain row: stored, committed, reopened, unloaded equal; its own record, if any,
    // is freed by unref.
    TEST_F(MemberTest, plainRowsRoundTripAndReleaseTheirRecords)
    {
        // With owns_record set, the value is the address of a record of its own, so isLive can be
        // asked about it. In the other rows the value holds the payload itself and must not be
        // read as an address.
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
            bool owns_record;
        };
        // The integers are the two ends of the signed 64-bit range. The string with a NUL in the
        // middle shows that the length is stored and not found by a terminator, and the next one
        // mixes characters of one, two and four UTF-8 bytes: 3 * 2 + 2 * 1 + 4 = 12. The
        // backslashes are doubled so that Python, not C++, reads the escapes.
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
        // Points into cases, which outlives it. All rows are created first, so a single reopen
        // serves them and their records lie side by side while being freed one by one.
        std::vector<std::pair<const Case *, Value>> stored;
        for (const Case &c : cases) {
            stored.emplace_back(&c, create(c.id, c.sc, eval(c.source).get()));
        }
        reopen();
        for (const auto &[c, value] : stored) {
            SCOPED_TRACE(c->source);
            // The source is evaluated again here, so the comparison does not depend on an object
            // that was alive when the member was created.
            EXPECT_TRUE(equal(unload(c->sc, value).get(), eval(c->source).get()));
            if (c->owns_record) {
                EXPECT_TRUE(isLive(value));
            }
            // Called for rows without a record too: releasing those must simply do nothing
            // harmful.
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
        // The two integers lie just past the Int64 range or beyond it: the lowest that fits is
        // -2**63, so -2**63 - 1 fails. A lone surrogate is a valid Python str with no UTF-8 form.
        // The last two rows pass an object of the wrong type for the id.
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
            // The probes are equal in size, so their distance is the allocator's step. If they lie
            // at 1000 and 1016, the third must land at 1032; a record left behind by the failed
            // create would push it further.
            const Address first = createStringRecord(*m_fixture, "probe");
            const Address second = createStringRecord(*m_fixture, "probe");
            expectError<InputException>([&] { create(c.id, c.sc, object.get()); }, c.message);
            // The conversion may fail inside Python first. That error must be cleared once it has
            // become an InputException, or the next unrelated Python call would seem to fail.
            EXPECT_FALSE(errorIsSet());
            const Address third = createStringRecord(*m_fixture, "probe");
            EXPECT_EQ(third - second, second - first);
        }
        // These ids have no conversion at all, so the object passed does not matter and None
        // serves. The error is an InternalException, not an InputException, and names the id.
        for (const unsigned id : {14u, 16u, 107u, 110u, 113u, 121u, 122u, 500u}) {
            expectError<InternalException>(
                [&] { create(static_cast<TypeId>(id), StorageClass::INT64, Py_None); },
                "Value of TypeID: " + std::to_string(id) + " cannot be converted to a member");
        }
    }

    // A slot takes three bits, two for the code and one for presence, so slot n starts at bit 3n.
    // The value below is 5 + 48 + 256 + 3584 = 3893, and slot 1 reads (3893 >> 3) & 3 = 2, which
    // is True. Reading one slot must not let its neighbours' bits through.
    TEST_F(MemberTest, packedValuesUnloadOnlyTheirSlot)
    {
        // False (1) in slot 0, True (2) in slot 1, None (0) in slot 2, deleted (3) in slot 3,
        // each with its presence bit
        const Value value = (1 | 4) | ((2 | 4) << 3) | (4 << 6) | ((3 | 4) << 9);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 0).get(), Py_False);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 1).get(), Py_True);
        EXPECT_EQ(unload(StorageClass::PACK_2, value, 2).get(), Py_None);
        // The deleted code is present but stands for no Python object, so unload raises instead of
        // returning None, which has a code of its own.
        expectError<InputException>([&] { unload(StorageClass::PACK_2, value, 3); }, "Invalid value code: 3");
    }

    // A record that can be read but whose content is of an unsupported kind raises on unload, and
    // stays allocated until it is released.
    TEST_F(MemberTest, serializedValuesOfAnotherKindAreRefused)
    {
        // Written as an ordinary bytes record and then unloaded under another storage class. The
        // leading 7 is the type id that the message reports.
        const std::uint8_t bytes[] = {7, 0, 1, 2};
        const Value value = Dispatch::createBytesMember(m_fixture, bytes, sizeof(bytes), {});
        expectError<InputException>([&] { unload(StorageClass::HVK_SERIALIZED, value); },
                                    "Unsupported serialized type id: 7");
        // The failed unload took nothing away from the member: its one reference is still there,
        // and releasing it frees the record.
        unref(StorageClass::HVK_SERIALIZED, value);
        EXPECT_FALSE(isLive(value));
    }

    // 10^4 overwrites of a string member, committed every 100: each old record is freed and its
    // space taken again, so the records stay within a few pages.
    TEST_F(MemberTest, overwrittenStringsKeepTheSpaceBounded)
    {
        // One text for all rounds, so the records are equal in size and a freed one fits the next
        // exactly.
        const shared_py_object text = eval("'twenty characters!!'");
        Value value = create(TypeId::STRING, StorageClass::STRING_REF, text.get());
        std::uint64_t low = value;
        std::uint64_t high = value;
        for (int i = 0; i < 10000; ++i) {
            // Freed space becomes available again once the free is committed. Up to a hundred
            // freed records therefore wait between two commits, which the bound at the end has to
            // leave room for.
            if (i % 100 == 0) {
                m_fixture->commit();
            }
            // The new record is made while the old one still exists, as when a member is
            // overwritten, so the two are live together for a moment and cannot share a place.
            const Value next = create(TypeId::STRING, StorageClass::STRING_REF, text.get());
            unref(StorageClass::STRING_REF, value);
            value = next;
            low = std::min<std::uint64_t>(low, value);
            high = std::max<std::uint64_t>(high, value);
        }
        // Without reuse, 10000 records with 19 bytes of text apiece would spread over at least
        // 190000 bytes, far beyond 16384.
        EXPECT_LT(high - low, 16384u);
    }

    // Two objects go through the same steps up to the last release. One still has a Python owner
    // then and the other has none, which decides whether the record survives a count of zero.
    TEST_F(MemberTest, memoObjectsOfThePrefixAreReferencedAndDroppedWithTheirLastReference)
    {
        shared_py_object held = makeMemo(m_fixture);
        shared_py_object dropped = makeMemo(m_fixture);
        // The addresses are copied out now, since the second object has no handle left to ask by
        // the time its address is needed.
        const Address held_address = MemberTestToolkit::extractMutableObject(held.get()).getAddress();
        const Address dropped_address = MemberTestToolkit::extractMutableObject(dropped.get()).getAddress();

        const Value first = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, held.get());
        const Value second = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, dropped.get());
        EXPECT_EQ(first, held_address.m_value);
        EXPECT_EQ(objectRefsOf(held.get()), 1u);
        // Identity, not equality: while a wrapper exists, the language cache must hand it out
        // again. Two wrappers for one record could drift apart.
        EXPECT_EQ(unload(StorageClass::OBJECT_REF, first).get(), held.get());

        // the language still holds the first: only its count goes down
        unref(StorageClass::OBJECT_REF, first);
        EXPECT_EQ(objectRefsOf(held.get()), 0u);
        EXPECT_TRUE(isLive(held_address, 1));

        // the second is only cached: it goes, and so does its cache entry
        dropped = {};
        unref(StorageClass::OBJECT_REF, second);
        EXPECT_FALSE(isLive(dropped_address, 1));
        // An entry left behind would hand out a wrapper of a freed record, or of whatever is later
        // stored at that address.
        EXPECT_EQ(m_fixture->getLangCacheView().get(dropped_address), nullptr);
    }

    // Stored twice and reopened: the record unloads again, and with no language object left the
    // collector drops it once the second reference is released.
    TEST_F(MemberTest, uncachedMemoObjectsGoWithTheirLastReference)
    {
        // The Python object is a temporary that dies at the end of this statement. From here on,
        // the member's reference is what keeps the record.
        const Value value = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, makeMemo(m_fixture).get());
        // Stores the same object once more. The result is not kept, because it equals the first
        // value; what counts is the second reference, checked after the reopen.
        create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, unload(StorageClass::OBJECT_REF, value).get());
        reopen();
        {
            // Scoped so that this wrapper is gone before the releases below. A wrapper still held
            // would keep the record past its last reference, as in the previous test.
            const shared_py_object memo = unload(StorageClass::OBJECT_REF, value);
            ASSERT_TRUE(MemberTestToolkit::isMemoObject(memo.get()));
            EXPECT_EQ(MemberTestToolkit::extractMutableObject(memo.get()).getAddress(), Address(value));
            EXPECT_EQ(objectRefsOf(memo.get()), 2u);
        }
        // The cache keeps a reference to the wrapper even after the scope has ended. It must go
        // first for the final unref to free the record.
        m_fixture->getLangCacheView().erase(value);
        unref(StorageClass::OBJECT_REF, value);
        // The count went from 2 to 1, so the record stays; the next release takes it to 0.
        EXPECT_TRUE(isLive(value, 1));
        unref(StorageClass::OBJECT_REF, value);
        EXPECT_FALSE(isLive(value, 1));
    }

    // The member holds the unique address instead of a counted reference. The target can therefore
    // vanish beneath it, and unloading has to cope with that.
    TEST_F(MemberTest, weakReferencesTakeNoReferenceAndExpireToOneObject)
    {
        shared_py_object memo = makeMemo(m_fixture);
        const auto &handle = MemberTestToolkit::extractMutableObject(memo.get());
        // Copied by value, because handle refers into the memo object and must not be touched once
        // memo is reset below.
        const UniqueAddress unique = handle.getUniqueAddress();
        const Value value = create(TypeId::HVK_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF, memo.get());
        EXPECT_EQ(value, unique.getValue());
        // Proves that the weak row left the count alone. With a counted reference the target would
        // survive the steps below and could not expire.
        EXPECT_EQ(objectRefsOf(memo.get()), 0u);
        EXPECT_EQ(unload(StorageClass::OBJECT_WEAK_REF, value).get(), memo.get());

        // held by nothing but the cache: the collector drops it once its wrapper goes
        m_fixture->getLangCacheView().erase(unique.getAddress());
        memo = {};
        // An ASSERT, since the checks that follow mean nothing while the target is still live.
        ASSERT_FALSE(isLive(unique.getAddress(), 1));
        const shared_py_object expired = unload(StorageClass::OBJECT_WEAK_REF, value);
        // An expired reference unloads to the tuple ('expired', prefix UUID, unique address), so
        // it still tells which object was meant.
        EXPECT_TRUE(equal(expired.get(), eval("('expired', " + std::to_string(m_fixture->getUUID()) + ", " +
                                              std::to_string(unique.getValue()) + ")")
                                             .get()));
        // Unloading again gives the very same object and not just an equal one, so an expired
        // reference keeps its identity in Python.
        EXPECT_EQ(unload(StorageClass::OBJECT_WEAK_REF, value).get(), expired.get());
        // The target is already gone. Releasing must not touch it, as there is no count to lower.
        unref(StorageClass::OBJECT_WEAK_REF, value);
    }

    // A memo object of another prefix becomes a long weak reference: a 16-byte record of the
    // referring prefix, no reference on the target, resolved after reopening both, freed by unref.
    TEST_F(MemberTest, memoObjectsOfAnotherPrefixAreLongWeakReferences)
    {
        // The target lives in the other prefix, while the member and its record belong to
        // m_fixture.
        const shared_py_object target = makeMemo(m_other);
        const UniqueAddress unique = MemberTestToolkit::extractMutableObject(target.get()).getUniqueAddress();
        const Value value = create(TypeId::MEMO_OBJECT, StorageClass::OBJECT_LONG_WEAK_REF, target.get());
        EXPECT_EQ(objectRefsOf(target.get()), 0u);
        // Filled in by isAddressValid with the size of the allocation at the address, which shows
        // that the value points to a long weak reference and not to the target.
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
        // Address and prefix are compared together: the same address can be in use in both
        // prefixes, so neither check alone would show that the right object was found.
        EXPECT_EQ(handle.getUniqueAddress(), unique);
        EXPECT_EQ(handle.getFixture()->getUUID(), other_uuid);
        // Frees the small record in the referring prefix. The target keeps the reference taken
        // above from outside.
        unref(StorageClass::OBJECT_LONG_WEAK_REF, value);
        EXPECT_FALSE(isLive(value));
    }

    // A class is stored as a reference to its one class record, so storing a type twice gives
    // equal values and two references. A type bound to another prefix is refused.
    TEST_F(MemberTest, memoTypesReferenceTheirClassInTheirOwnPrefixOnly)
    {
        const auto type = test::makeMemoType("Shape", "shapes", "{}");
        // Its 'prefix' setting binds the type to the other prefix, where its class would live. A
        // member of m_fixture cannot refer to it there.
        const auto scoped = test::makeMemoType("Scoped", "shapes", "{'prefix': 'other'}");
        PyObject *type_object = reinterpret_cast<PyObject *>(type.get());
        hvk::test::registerMemoType(type.get(), nullptr);

        const Value first = create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, type_object);
        const Value second = create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, type_object);
        EXPECT_EQ(first, second);
        ClassFactory &factory = m_fixture->getResourceManager().select<ClassFactory>();
        const std::shared_ptr<Class> type_class = factory.getExistingType(type.get());
        // Taken after both creates and used as a baseline, so the test makes no assumption about
        // other references to the class. If it reads 2 here, it must read 2 after the reopen and 0
        // after both releases.
        const std::uint32_t refs = classRefsOf(*type_class);
        EXPECT_EQ(first, type_class->getUniqueAddress().getValue());
        expectError<InputException>(
            [&] { create(TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, reinterpret_cast<PyObject *>(scoped.get())); },
            "Unable to create a reference to a scoped type from a different prefix: shapes.Scoped");

        reopen();
        EXPECT_EQ(unload(StorageClass::HVK_CLASS, first).get(), type_object);
        // Looked up again through the reopened prefix, so the count is read from what was stored
        // and not from the class object obtained earlier.
        const auto reopened = m_fixture->getResourceManager().select<ClassFactory>().getExistingType(type.get());
        EXPECT_EQ(classRefsOf(*reopened), refs);
        unref(StorageClass::HVK_CLASS, first);
        unref(StorageClass::HVK_CLASS, second);
        EXPECT_EQ(classRefsOf(*reopened), refs - 2);
    }

    // An enum value from another prefix is translated on storing: the member refers to the value
    // of the same name in its own prefix and not to the foreign record.
    TEST_F(MemberTest, enumValuesAreStoredAsValuesOfTheirPrefix)
    {
        const shared_py_object own = enumValue(m_fixture, "green");
        // The other prefix gets a Color enum of its own with the same definition, so this is a
        // distinct Python object that stands for a record over there.
        const shared_py_object foreign = enumValue(m_other, "red");
        const Value own_value = create(TypeId::HVK_ENUM_VALUE, StorageClass::HVK_ENUM_VALUE, own.get());
        const Value migrated = create(TypeId::HVK_ENUM_VALUE, StorageClass::HVK_ENUM_VALUE, foreign.get());
        // The member is the UID itself as a 64-bit number, so storing an enum value needs no
        // record of its own.
        EXPECT_EQ(own_value, MemberTestToolkit::extractEnumValue(own.get()).getUID().asULong());

        reopen();
        // Asks for an existing enum instead of creating one, so the lookup itself shows that the
        // definition was persisted.
        const auto colors = m_fixture->getResourceManager().select<EnumFactory>().getExistingEnum(
            EnumFullDef("Color", "paint", {"red", "green"}));
        EXPECT_EQ(unload(StorageClass::HVK_ENUM_VALUE, own_value).get(),
                  shared_py_object(colors->getLangValue(std::string_view("green"))).get());
        // The foreign "red" comes back as this prefix's own "red". The pointers are compared
        // because an equal but separate object would break identity checks in Python code.
        EXPECT_EQ(unload(StorageClass::HVK_ENUM_VALUE, migrated).get(),
                  shared_py_object(colors->getLangValue(std::string_view("red"))).get());
        // a forged UID names no enum record of the prefix
        const Value forged = EnumValue_UID(colors->getUID() + 8, 1).asULong();
        // Unloading must check the UID against the prefix before using it. The message carries the
        // full 64-bit value, not the bare enum UID.
        expectError<InputException>([&] { unload(StorageClass::HVK_ENUM_VALUE, forged); },
                                    "Enum value not found by UID: " + std::to_string(forged));
    }

    // Plain sets and dicts become new persistent ones holding their items, and existing sets,
    // weak sets and dicts are referenced; each unloads to its cached wrapper and goes, with its
    // items' members, with its last reference.
    TEST_F(MemberTest, hashedCollectionRowsCreateUnloadAndRelease)
    {
        using Toolkit = MemberTestToolkit;
        // Called on the spot so that the lock ends with the lambda. The loop below then creates
        // its members through create, which locks for itself.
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
        // Each size is the number of items expected after unloading. The weak set is the one row
        // that refers to an existing collection and does not copy a plain one.
        const Case cases[] = {
            {TypeId::SET, StorageClass::HVK_SET, eval("{1, 'a'}"), 2},
            {TypeId::DICT, StorageClass::HVK_DICT, eval("{'k': 'v', 2: None}"), 2},
            {TypeId::HVK_WEAK_SET, StorageClass::HVK_WEAK_SET, existing_weak, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(static_cast<int>(c.sc));
            const Value value = create(c.id, c.sc, c.object.get());
            // Held until the end of the round. That is what keeps the record live after its only
            // reference is released.
            const shared_py_object unloaded = unload(c.sc, value);
            ASSERT_TRUE(unloaded);
            // A second unload must find the wrapper in the cache instead of building another one.
            EXPECT_EQ(unload(c.sc, value).get(), unloaded.get());
            std::uint64_t size = 0;
            if (c.sc == StorageClass::HVK_SET) {
                // The handle type has to match the storage class, so the size is read through a
                // separate extract in each branch.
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
        // Reading m_value as an address is valid here because key and value are both str with
        // records of their own. An int or None item would hold its payload there instead.
        std::vector<Address> members;
        Toolkit::extract<Toolkit::Dict>(unload(StorageClass::HVK_DICT, value).get())
            .forEach([&](std::uint64_t, const o_pair_item &pair) {
                members.push_back(Address(pair.m_first.m_value));
                members.push_back(Address(pair.m_second.m_value));
            });
        // The count reaches zero here, but the cache still holds the wrapper made by the unload
        // above. Erasing that entry lets the dict go.
        unref(StorageClass::HVK_DICT, value);
        m_fixture->getLangCacheView().erase(value);
        EXPECT_FALSE(isLive(value));
        for (const Address member : members) {
            EXPECT_FALSE(isLive(member));
        }
    }

    // The toolkits the list, tuple, byte-array, dict and index rows run over: the test toolkit's
    // capsules, and the module's own objects, their types readied as start-up does; each with the
    // hash its dicts are keyed by.
    struct OverTestToolkit
    {
        using Toolkit = MemberTestToolkit;

        // Called by SetUp for either kit; the capsules need no types made ready.
        static void ready() {}

        // The prefix goes unused. It is in the signature because the module's hash needs one and
        // the typed tests call both kits alike.
        static std::uint64_t hashOf(const swine_ptr<Fixture> &, PyObject *key) { return Toolkit::hashOf(key); }

        static shared_py_object makeByteArray(const swine_ptr<Fixture> &fixture, std::string_view bytes)
        {
            FixtureLock lock(fixture);
            // The wrapper takes over the unique_ptr, so the handle lives as long as the Python
            // object.
            return Toolkit::wrap(std::make_unique<Toolkit::ByteArray>(fixture, bytes.data(), bytes.size()));
        }

        static shared_py_object makeWeakSet(const swine_ptr<Fixture> &fixture)
        {
            FixtureLock lock(fixture);
            return Toolkit::makeNew<Toolkit::WeakSet>(fixture);
        }

        static shared_py_object makeIndex(const swine_ptr<Fixture> &fixture)
        {
            FixtureLock lock(fixture);
            return Toolkit::makeNew<Toolkit::Index>(fixture);
        }
    };

    // Offers the same static functions as OverTestToolkit, with the same signatures. The typed
    // tests are compiled against both, so a function added to one kit is needed in the other.
    struct OverModuleToolkit
    {
        using Toolkit = python::PyToolkit;

        static void ready()
        {
            // Static extension types must be readied before objects of them are allocated. Doing
            // it again for the next test is harmless, as PyType_Ready returns at once for a ready
            // type.
            for (PyTypeObject *type : python::staticTypes()) {
                ASSERT_EQ(PyType_Ready(type), 0);
            }
        }

        // The dict looks keys up by an unsigned 64-bit hash. A negative one wraps and keeps its
        // bits: -2 becomes 2**64 - 2.
        static std::uint64_t hashOf(const swine_ptr<Fixture> &fixture, PyObject *key)
        {
            return static_cast<std::uint64_t>(python::getPyHash(fixture, key));
        }

        // As bytearray(b) makes one, in the given prefix.
        static shared_py_object makeByteArray(const swine_ptr<Fixture> &fixture, std::string_view bytes)
        {
            // The empty Python object comes first, and makeNew then builds the persistent array
            // inside it, so handle and object share one lifetime.
            shared_py_object object = python::allocateStatic(python::ByteArrayObjectType);
            FixtureLock lock(fixture);
            const auto &array = reinterpret_cast<python::ByteArrayRecord *>(object.get())
                                    ->makeNew(fixture, bytes.data(), std::uint64_t(bytes.size()));
            // Without this entry, unloading a member at this address would build a second wrapper,
            // and the identity checks of the typed tests would fail.
            fixture->getLangCacheView().add(array.getAddress(), object.get());
            return object;
        }

        // As weak_set() makes one, in the given prefix.
        static shared_py_object makeWeakSet(const swine_ptr<Fixture> &fixture)
        {
            // No items are passed, hence the null pointer with a count of 0: the set starts empty.
            return python::tryMake_HVKWeakSet(fixture, nullptr, 0, {});
        }

        // As index() makes one, in the given prefix.
        static shared_py_object makeIndex(const swine_ptr<Fixture> &fixture)
        {
            shared_py_object object = python::allocateStatic(python::IndexObjectType);
            FixtureLock lock(fixture);
            const auto &index = reinterpret_cast<python::IndexRecord *>(object.get())->makeNew(fixture);
            // Registers the object under its address as makeByteArray does, so that unloading
            // gives back this very object.
            fixture->getLangCacheView().add(index.getAddress(), object.get());
            return object;
        }
    };

    // Adds readers to the member tests for comparing a stored collection with plain Python.
    // readsAs compares a collection and itemReadsAs one item, and they call each other to descend
    // into nested ones. The base class depends on the template parameter, so test bodies reach
    // inherited members through this->.
    template <typename KitT> class MemberCollectionTest : public MemberTestOver<typename KitT::Toolkit>
    {
    protected:
        using Toolkit = typename KitT::Toolkit;
        using List = typename Toolkit::List;
        using Tuple = typename Toolkit::Tuple;
        using ByteArray = typename Toolkit::ByteArray;
        using Dict = typename Toolkit::Dict;
        using Index = typename Toolkit::Index;

        void SetUp() override
        {
            // The base set-up runs first; the kit then readies its types before a test body
            // allocates an object of them.
            MemberTestOver<Toolkit>::SetUp();
            KitT::ready();
        }

        // Returns a reference to the handle of the object, not a copy, so changes made through it
        // reach the object itself. The caller must keep the object held while using it.
        template <typename CollectionT> static CollectionT &handleOf(PyObject *object)
        {
            return Toolkit::template extractMutable<CollectionT>(object);
        }

        // New collections of the prefix, made as the member rows make them.
        static shared_py_object makeList(const swine_ptr<Fixture> &fixture, const char *source)
        {
            // The evaluated list is a temporary that lasts to the end of this statement, long
            // enough for its items to be copied into the prefix.
            return Toolkit::tryMake_HVKList(fixture, test::CollectionTest::eval(source).get(), {});
        }
        static shared_py_object makeTuple(const swine_ptr<Fixture> &fixture, const char *source)
        {
            return Toolkit::tryMake_HVKTuple(fixture, test::CollectionTest::eval(source).get(), {});
        }
        static shared_py_object makeDict(const swine_ptr<Fixture> &fixture, const char *source)
        {
            return Toolkit::tryMake_HVKDict(fixture, test::CollectionTest::eval(source).get(), {});
        }
        static shared_py_object makeSet(const swine_ptr<Fixture> &fixture, const char *source)
        {
            return Toolkit::tryMake_HVKSet(fixture, test::CollectionTest::eval(source).get(), {});
        }

        // The items of a Set or WeakSet, as a plain set.
        template <typename CollectionT> static shared_py_object setItemsOf(PyObject *object)
        {
            // fromBorrowed adds a reference, so the iterator can hold on to the collection by
            // itself.
            const auto iterator = handleOf<CollectionT>(object).getIterator(shared_py_object::fromBorrowed(object));
            shared_py_object items(PySet_New(nullptr));
            while (!iterator->is_end()) {
                // PySet_Add takes a reference of its own, so the temporary returned by next may go
                // right after the call.
                PySet_Add(items.get(), iterator->next().get());
            }
            return items;
        }

        // f(handle) with the handle of the List, Tuple, Dict, Index or ByteArray that the storage class
        // names.
        template <typename F> static decltype(auto) withHandle(StorageClass sc, PyObject *object, F &&f)
        {
            // f is compiled for all five handle types, whichever one is picked at run time, and
            // has to return the same type for each of them.
            if (sc == StorageClass::HVK_LIST) {
                return f(handleOf<List>(object));
            }
            if (sc == StorageClass::HVK_TUPLE) {
                return f(handleOf<Tuple>(object));
            }
            if (sc == StorageClass::HVK_DICT) {
                return f(handleOf<Dict>(object));
            }
            if (sc == StorageClass::HVK_INDEX) {
                return f(handleOf<Index>(object));
            }
            // The fallback: whatever is not listed above is taken for a ByteArray. A set's storage
            // class must not be passed here, as its object would be read as the wrong type;
            // setItemsOf serves sets.
            return f(handleOf<ByteArray>(object));
        }

        // The items of a List or Tuple, the values of a Dict, or the bytes of a ByteArray; an
        // Index (empty here) has as many null items as entries.
        static std::vector<shared_py_object> itemsOf(StorageClass sc, PyObject *object)
        {
            std::vector<shared_py_object> items;
            withHandle(sc, object, [&](auto &collection) {
                // Decided at compile time, because the lambda is instantiated for each handle type
                // and a branch must not be compiled for a type that lacks its calls.
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(collection)>, Dict>) {
                    const auto it = collection.getIterator(shared_py_object::fromBorrowed(object), IteratorType::VALUES);
                    // The iterator ends with a null object. A stored None is a real object, so it
                    // does not stop the loop early.
                    while (shared_py_object value = it->next()) {
                        items.push_back(std::move(value));
                    }
                } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(collection)>, Index>) {
                    // Nulls carry the count and nothing else. Comparing such items would
                    // dereference null, so an Index can be compared while it is empty.
                    items.resize(collection.size());
                } else {
                    // For a ByteArray the items are ints: the bytes of "ab" read as 97 and 98,
                    // which is why its expected content is written as a tuple of numbers.
                    for (std::uint64_t i = 0; i < collection.size(); ++i) {
                        items.push_back(collection.getItem(i));
                    }
                }
            });
            return items;
        }

        // The storage class of a stored collection's type name, or none.
        static std::optional<StorageClass> collectionClassOf(const std::string &type)
        {
            if (type == "List") {
                return StorageClass::HVK_LIST;
            }
            if (type == "Tuple") {
                return StorageClass::HVK_TUPLE;
            }
            if (type == "Dict") {
                return StorageClass::HVK_DICT;
            }
            // None of the three: the callers then compare the item directly instead of item by
            // item.
            return std::nullopt;
        }

        // Whether the item reads as the plain value: a List, Tuple or Dict for a list, tuple or
        // dict, item by item.
        static ::testing::AssertionResult itemReadsAs(PyObject *item, PyObject *expected)
        {
            // Serves both as the failure text and as the source from which readsAs rebuilds the
            // plain value. Expected values must therefore survive repr and eval, as the literals
            // in the tests do.
            const shared_py_object text(PyObject_Repr(expected));
            const std::string type = Toolkit::getTypeName(item);
            const char *plain_type = PyList_Check(expected)    ? "List"
                                     : PyTuple_Check(expected) ? "Tuple"
                                     : PyDict_Check(expected)  ? "Dict"
                                                               : nullptr;
            // The kind is checked before the content, so a List stored for a tuple fails even when
            // the items agree. Past that check the type is one of the three names, so the optional
            // below has a value.
            if (plain_type) {
                if (type != plain_type) {
                    return ::testing::AssertionFailure() << "a " << type << " for " << PyUnicode_AsUTF8(text.get());
                }
                return readsAs(*collectionClassOf(type), item, PyUnicode_AsUTF8(text.get()));
            }
            // Reached by values that are not collections, such as int, str, bytes or None, which
            // compare by Python equality.
            if (!test::CollectionTest::equal(item, expected)) {
                return ::testing::AssertionFailure() << "no " << PyUnicode_AsUTF8(text.get());
            }
            return ::testing::AssertionSuccess();
        }

        // Whether the collection reads as the plain list, tuple or dict of the source, a nested
        // List, Tuple or Dict item by item.
        static ::testing::AssertionResult readsAs(StorageClass sc, PyObject *object, const char *source)
        {
            const shared_py_object plain = test::CollectionTest::eval(source);
            if (sc == StorageClass::HVK_DICT) {
                const Dict &dict = handleOf<Dict>(object);
                // The sizes must agree first, because the loop below goes through the plain keys
                // alone. An extra key in the stored dict would otherwise go unnoticed.
                if (dict.size() != std::uint64_t(PyDict_Size(plain.get()))) {
                    return ::testing::AssertionFailure() << dict.size() << " pairs for " << source;
                }
                PyObject *key = nullptr;
                PyObject *expected = nullptr;
                // PyDict_Next hands out borrowed references. They stay valid because plain is held
                // and not changed during the loop.
                for (Py_ssize_t pos = 0; PyDict_Next(plain.get(), &pos, &key, &expected);) {
                    // The lookup needs the hash together with the key, and it has to be the hash
                    // the kit's dicts are keyed by. With another one, a stored key would not be
                    // found.
                    const shared_py_object value = dict.getItem(KitT::hashOf(dict.getFixture(), key), key);
                    const shared_py_object text(PyObject_Repr(key));
                    // Null means that the key is missing; a stored None comes back as an object.
                    if (!value) {
                        return ::testing::AssertionFailure() << "no key " << PyUnicode_AsUTF8(text.get());
                    }
                    // Each level adds its position to the failure from below, innermost first. A
                    // wrong value in {'d': {'e': b'xy'}} ends as "no b'xy' at key 'e' at key 'd'".
                    if (auto same = itemReadsAs(value.get(), expected); !same) {
                        return same << " at key " << PyUnicode_AsUTF8(text.get());
                    }
                }
                return ::testing::AssertionSuccess();
            }
            const std::vector<shared_py_object> items = itemsOf(sc, object);
            // Compared before the loop, so the same index is valid on both sides.
            if (items.size() != std::size_t(PySequence_Size(plain.get()))) {
                return ::testing::AssertionFailure() << items.size() << " items for " << source;
            }
            for (std::size_t i = 0; i < items.size(); ++i) {
                // PySequence_GetItem returns a new reference, which the wrapper takes over and
                // releases after each round.
                const shared_py_object expected(PySequence_GetItem(plain.get(), Py_ssize_t(i)));
                if (auto same = itemReadsAs(items[i].get(), expected.get()); !same) {
                    return same << " at item " << i;
                }
            }
            return ::testing::AssertionSuccess();
        }

        // Returned by value, so it can be kept and checked with isLive after the object is gone.
        static Address addressOf(StorageClass sc, PyObject *object)
        {
            return withHandle(sc, object, [](const auto &collection) { return collection.getAddress(); });
        }
    };

    // Gives the two instances of the typed suite readable names in the test output in place of
    // their index.
    struct KitName
    {
        template <typename KitT> static std::string GetName(int)
        {
            return std::is_same_v<KitT, OverTestToolkit> ? "TestToolkit" : "ModuleToolkit";
        }
    };
    using Kits = ::testing::Types<OverTestToolkit, OverModuleToolkit>;
    TYPED_TEST_SUITE(MemberCollectionTest, Kits, KitName);

    // A plain list, tuple or dict becomes a new collection of its items, nested ones too, each
    // time it is stored; read back after a reopen, held by one member it goes with its last
    // reference, its nested collections with it.
    TYPED_TEST(MemberCollectionTest, plainListsTuplesAndDictsBecomeNewCollectionsOfTheirItems)
    {
        using Toolkit = typename TestFixture::Toolkit;
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
        };
        // The three filled rows mix an int, a str and bytes long or short, None and collections
        // nested up to two deep. The empty ones check that a collection without items still gets a
        // record of its own.
        const Case cases[] = {
            {TypeId::LIST, StorageClass::HVK_LIST, "[1, 'a' * 40, [2, []], (3, None), b'xy']"},
            {TypeId::TUPLE, StorageClass::HVK_TUPLE, "(1, 'a' * 40, [2, []], (3, None), b'xy')"},
            {TypeId::DICT, StorageClass::HVK_DICT, "{'k': 'a' * 40, 2: [3, []], None: (4, None), 'd': {'e': b'xy'}}"},
            {TypeId::LIST, StorageClass::HVK_LIST, "[]"},
            {TypeId::TUPLE, StorageClass::HVK_TUPLE, "()"},
            {TypeId::DICT, StorageClass::HVK_DICT, "{}"},
        };
        std::vector<std::pair<Value, Value>> stored;
        for (const Case &c : cases) {
            const shared_py_object plain = this->eval(c.source);
            // Stored twice from one plain object: the first member is released while a wrapper
            // holds the collection, the second after its wrappers are gone.
            stored.emplace_back(this->create(c.id, c.sc, plain.get()), this->create(c.id, c.sc, plain.get()));
            EXPECT_NE(stored.back().first, stored.back().second);
        }
        this->reopen();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            const auto [held, dropped] = stored[i];
            SCOPED_TRACE(c.source);
            // Filled while the collection is still readable, since the addresses of its nested
            // collections cannot be asked for once it has been freed.
            std::vector<Address> nested;
            {
                // Both wrappers live in this inner scope. After it ends, the language cache is the
                // one holder left besides the member.
                const shared_py_object first = this->unload(c.sc, held);
                const shared_py_object second = this->unload(c.sc, dropped);
                ASSERT_TRUE(first && second);
                EXPECT_EQ(this->unload(c.sc, held).get(), first.get());
                EXPECT_TRUE(this->readsAs(c.sc, first.get(), c.source));
                EXPECT_TRUE(this->readsAs(c.sc, second.get(), c.source));
                // Takes the direct items that are collections themselves: for [1, ..., [2, []],
                // (3, None), b'xy'] that is a List and a Tuple, but not the empty list inside the
                // former.
                for (const shared_py_object &item : this->itemsOf(c.sc, second.get())) {
                    if (const auto sc = this->collectionClassOf(Toolkit::getTypeName(item.get()))) {
                        nested.push_back(this->addressOf(*sc, item.get()));
                    }
                }
                // held: only the count goes
                this->unref(c.sc, held);
                EXPECT_TRUE(this->isLive(held));
            }
            // Takes the count to zero while the cache still holds the wrapper. Erasing the entry
            // then frees the collection, which releases its nested ones in turn.
            this->unref(c.sc, dropped);
            this->m_fixture->getLangCacheView().erase(dropped);
            EXPECT_FALSE(this->isLive(dropped));
            for (const Address address : nested) {
                EXPECT_FALSE(this->isLive(address));
            }
        }
        EXPECT_FALSE(this->errorIsSet());
    }

    // A plain list, tuple or dict with an item that cannot be stored, nested or not, raises and leaves
    // the prefix as it was: after a second attempt, committed, there is as much room and as many
    // registered records and cached objects as the first left (which may have added a slab), and
    // no error pending.
    TYPED_TEST(MemberCollectionTest, plainCollectionsWithAnUnstorableItemLeaveThePrefixAsItWas)
    {
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
        };
        // The item that cannot be stored, 2**64, comes last or inside the last item. By then
        // earlier items already have records of their own, and these must be taken back.
        const Case cases[] = {
            {TypeId::LIST, StorageClass::HVK_LIST, "[1, 'a' * 40, b'b' * 40, 2**64]"},
            {TypeId::LIST, StorageClass::HVK_LIST, "[[1, 'a' * 40], (2, [3]), (4, 2**64)]"},
            {TypeId::TUPLE, StorageClass::HVK_TUPLE, "(1, 'a' * 40, b'b' * 40, 2**64)"},
            {TypeId::TUPLE, StorageClass::HVK_TUPLE, "([1, 'a' * 40], (2, [3]), [4, 2**64])"},
            {TypeId::DICT, StorageClass::HVK_DICT, "{'a': 'a' * 40, b'b': b'b' * 40, 'c': 2**64}"},
            {TypeId::DICT, StorageClass::HVK_DICT, "{'a': [1, 'a' * 40], 'b': {'c': (2, [3])}, 'd': {'e': 2**64}}"},
        };
        // Sums up the prefix in three numbers: free room over all slabs, records registered with
        // the collector, and objects in the language cache. A leftover record, registration or
        // wrapper shows in at least one of them.
        const auto observe = [&] {
            std::uint64_t remaining = 0;
            std::vector<std::uint32_t> slabs;
            this->m_fixture->forAllSlabs([&](const SlabAllocator &, std::uint32_t id) { slabs.push_back(id); });
            for (const std::uint32_t id : slabs) {
                remaining += this->m_fixture->getMetaAllocator().getRemainingCapacity(id);
            }
            return std::make_tuple(remaining, this->m_fixture->tryGetGC0()->size(),
                                   this->m_workspace->getLangCache()->size());
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.source);
            const shared_py_object plain = this->eval(c.source);
            const auto attempt = [&] {
                EXPECT_THROW(this->create(c.id, c.sc, plain.get()), InputException);
                EXPECT_FALSE(this->errorIsSet());
                // Clears an error that the check above may have reported, so that one failing row
                // does not spoil the ones after it.
                PyErr_Clear();
                // freed space is handed out again once the free is committed
                this->m_fixture->commit();
                return observe();
            };
            const auto first = attempt();
            // Compared with the first attempt and not with the state before it. A single 40-byte
            // string left behind would make the free room smaller the second time.
            EXPECT_EQ(attempt(), first);
        }
    }

    // A List, Tuple, Dict, ByteArray or Index of the prefix is referenced, not copied: the value is its
    // address, it unloads to its own object, and after a reopen to its content.
    TYPED_TEST(MemberCollectionTest, collectionsOfThePrefixAreReferencedAndReadBack)
    {
        using Kit = TypeParam;
        struct Case
        {
            TypeId id;
            StorageClass sc;
            shared_py_object object;
            const char *content;
        };
        // The byte array is given with its length, as its content has a NUL in the middle. Its
        // expected content lists the byte values, and the empty Index compares as an empty tuple.
        const Case cases[] = {
            {TypeId::HVK_LIST, StorageClass::HVK_LIST, this->makeList(this->m_fixture, "[7, (8,)]"), "[7, (8,)]"},
            {TypeId::HVK_TUPLE, StorageClass::HVK_TUPLE, this->makeTuple(this->m_fixture, "(8, [])"), "(8, [])"},
            {TypeId::HVK_DICT, StorageClass::HVK_DICT, this->makeDict(this->m_fixture, "{'k': (8,), 1: None}"),
             "{'k': (8,), 1: None}"},
            {TypeId::HVK_BYTEARRAY, StorageClass::BYTES_ARRAY, Kit::makeByteArray(this->m_fixture, std::string_view("x\0\xff", 3)),
             "(120, 0, 255)"},
            {TypeId::HVK_INDEX, StorageClass::HVK_INDEX, Kit::makeIndex(this->m_fixture), "()"},
        };
        std::vector<Value> values;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.content);
            ASSERT_TRUE(c.object);
            const Value value = this->create(c.id, c.sc, c.object.get());
            EXPECT_EQ(value, this->addressOf(c.sc, c.object.get()).m_value);
            // Storing the same object again gives the same value but takes a second reference,
            // which is why two releases follow below.
            EXPECT_EQ(this->create(c.id, c.sc, c.object.get()), value);
            EXPECT_EQ(this->unload(c.sc, value).get(), c.object.get());
            values.push_back(value);
        }
        this->reopen();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.content);
            {
                const shared_py_object unloaded = this->unload(c.sc, values[i]);
                ASSERT_TRUE(unloaded);
                // After the reopen the content is compared, and not the pointer as before: here
                // the collection has to be read from the prefix.
                EXPECT_TRUE(this->readsAs(c.sc, unloaded.get(), c.content));
            }
            this->unref(c.sc, values[i]);
            EXPECT_TRUE(this->isLive(values[i])) << "one reference left";
            // The second reference goes, then the cache entry that the unload left. Both have to
            // be gone before the record is freed.
            this->unref(c.sc, values[i]);
            this->m_fixture->getLangCacheView().erase(values[i]);
            EXPECT_FALSE(this->isLive(values[i]));
        }
    }

    // A collection of another prefix moves in while nothing refers to it there; a referenced one
    // is refused, and stays where it was with its count.
    TYPED_TEST(MemberCollectionTest, collectionsOfAnotherPrefixMoveOnlyWhenUnreferenced)
    {
        using Kit = TypeParam;
        using Toolkit = typename TestFixture::Toolkit;
        const swine_ptr<Fixture> &other = this->m_other;
        struct Case
        {
            TypeId id;
            StorageClass sc;
            // A function and not an object, because each row needs two separate collections in the
            // other prefix: one to move and one to be refused.
            std::function<shared_py_object()> make;
            const char *name;
            const char *content;
        };
        // a List or Dict moves only empty, a Tuple with items that need nothing of the prefix
        const Case cases[] = {
            {TypeId::HVK_LIST, StorageClass::HVK_LIST, [&] { return this->makeList(other, "[]"); }, "List", "[]"},
            {TypeId::HVK_DICT, StorageClass::HVK_DICT, [&] { return this->makeDict(other, "{}"); }, "Dict", "{}"},
            {TypeId::HVK_TUPLE, StorageClass::HVK_TUPLE, [&] { return this->makeTuple(other, "(1, 2.5)"); }, "Tuple",
             "(1, 2.5)"},
            {TypeId::HVK_BYTEARRAY, StorageClass::BYTES_ARRAY, [&] { return Kit::makeByteArray(other, "ab"); },
             "ByteArray", "(97, 98)"},
            {TypeId::HVK_INDEX, StorageClass::HVK_INDEX, [&] { return Kit::makeIndex(other); }, "Index", "()"},
        };
        // Reads the prefix from the handle inside the object, so it shows where the collection
        // belongs at the time of the call.
        const auto fixtureOf = [&](StorageClass sc, PyObject *object) {
            return this->withHandle(sc, object, [](const auto &collection) { return collection.getFixture(); });
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const shared_py_object loose = c.make();
            const shared_py_object referenced = c.make();
            ASSERT_TRUE(loose && referenced);
            {
                // The count lives in the other prefix, so that prefix is locked for the change.
                // This one reference is what makes the collection unmovable.
                FixtureLock lock(other);
                this->withHandle(c.sc, referenced.get(), [](auto &collection) { collection.incRef(false); });
            }

            const Value moved = this->create(c.id, c.sc, loose.get());
            // The Python object stays the same while its handle now belongs to m_fixture, so code
            // that already holds the object goes on working with the moved collection.
            EXPECT_EQ(fixtureOf(c.sc, loose.get())->getUUID(), this->m_fixture->getUUID());
            // The address is read after the move, since the collection gets a new one in its new
            // prefix.
            EXPECT_EQ(moved, this->addressOf(c.sc, loose.get()).m_value);
            EXPECT_TRUE(this->readsAs(c.sc, loose.get(), c.content));

            // Noted before the refused attempt, to show afterwards that neither the address nor
            // the prefix has changed.
            const Address address = this->addressOf(c.sc, referenced.get());
            expectError<InputException>(
                [&] { this->create(c.id, c.sc, referenced.get()); },
                std::string("Unable to create a reference to a collection from a different prefix: ") + c.name);
            EXPECT_EQ(fixtureOf(c.sc, referenced.get())->getUUID(), other->getUUID());
            EXPECT_EQ(this->addressOf(c.sc, referenced.get()), address);
            EXPECT_EQ(Toolkit::getTypeName(referenced.get()), c.name);
        }
    }

}

namespace hvk::object_model
{

    // A plain set becomes a new Set of its items each time it is stored; a Set or WeakSet of the
    // prefix is referenced, not copied. After a reopen each reads back with its items; held by
    // one member, a Set made from a plain set goes with its last reference, and what its items
    // own with it.
    TYPED_TEST(MemberCollectionTest, setsAreMadeFromPlainSetsOrReferencedAndReadBack)
    {
        using Kit = TypeParam;
        using Toolkit = typename TestFixture::Toolkit;
        using Set = typename Toolkit::Set;
        using WeakSet = typename Toolkit::WeakSet;
        // Three of the items, 1, None and 2.5, fit into the item itself. The str and the bytes
        // need records of their own, which gives the two owned addresses counted further down.
        const char *items = "{1, 'a' * 40, None, 2.5, b'b' * 40}";
        const shared_py_object plain = this->eval(items);
        const Value made = this->create(TypeId::SET, StorageClass::HVK_SET, plain.get());
        const Value dropped = this->create(TypeId::SET, StorageClass::HVK_SET, plain.get());
        // Equal content does not make the sets shared: each store builds a set with an address of
        // its own.
        EXPECT_NE(made, dropped);

        const shared_py_object set = this->makeSet(this->m_fixture, "{3, 'c' * 40}");
        const shared_py_object weak = Kit::makeWeakSet(this->m_fixture);
        ASSERT_TRUE(set && weak);
        const Value referenced = this->create(TypeId::HVK_SET, StorageClass::HVK_SET, set.get());
        const Value weak_referenced = this->create(TypeId::HVK_WEAK_SET, StorageClass::HVK_WEAK_SET, weak.get());
        EXPECT_EQ(referenced, this->template handleOf<Set>(set.get()).getAddress().m_value);
        EXPECT_EQ(weak_referenced, this->template handleOf<WeakSet>(weak.get()).getAddress().m_value);
        // While its Python object is held, the referenced Set unloads to that same object and not
        // to a copy.
        EXPECT_EQ(this->unload(StorageClass::HVK_SET, referenced).get(), set.get());

        this->reopen();
        struct Case
        {
            StorageClass sc;
            Value value;
            const char *content;
        };
        const Case cases[] = {
            {StorageClass::HVK_SET, made, items},
            {StorageClass::HVK_SET, dropped, items},
            {StorageClass::HVK_SET, referenced, "{3, 'c' * 40}"},
            {StorageClass::HVK_WEAK_SET, weak_referenced, "set()"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.content);
            const shared_py_object unloaded = this->unload(c.sc, c.value);
            ASSERT_TRUE(unloaded);
            EXPECT_EQ(this->unload(c.sc, c.value).get(), unloaded.get());
            // Set and WeakSet have different handle types, so the reader is chosen by storage
            // class; using the wrong one would misread the object.
            const shared_py_object read = c.sc == StorageClass::HVK_SET ? this->template setItemsOf<Set>(unloaded.get())
                                                                         : this->template setItemsOf<WeakSet>(unloaded.get());
            // Compared as plain sets, because the order of iteration follows the hashes and not
            // the source.
            EXPECT_TRUE(this->equal(read.get(), this->eval(c.content).get()));
        }

        // the last reference goes: the set, and the records of its str and bytes items
        std::vector<Address> owned;
        this->template handleOf<Set>(this->unload(StorageClass::HVK_SET, dropped).get())
            .forEach([&](std::uint64_t, const o_typed_item &item) {
                // A self-contained item holds its payload in m_value. Only for the others is that
                // field the address of a record that can be checked later.
                if (!TypedItemMember<Toolkit>::isSelfContained(item)) {
                    owned.push_back(Address(item.m_value));
                }
            });
        // Keeps the loop at the end from passing on an empty list: with nothing collected it would
        // check nothing.
        EXPECT_EQ(owned.size(), 2u);
        {
            // This wrapper keeps the set live after its only member is released, while the set
            // below has no such holder.
            const shared_py_object held = this->unload(StorageClass::HVK_SET, made);
            this->unref(StorageClass::HVK_SET, made);
            EXPECT_TRUE(this->isLive(made)) << "held by its object";
        }
        this->unref(StorageClass::HVK_SET, dropped);
        // The cache entry is the last thing holding the set once its count is zero. With it go the
        // set and the str and bytes records of its items.
        this->m_fixture->getLangCacheView().erase(dropped);
        EXPECT_FALSE(this->isLive(dropped));
        for (const Address address : owned) {
            EXPECT_FALSE(this->isLive(address));
        }
        EXPECT_FALSE(this->errorIsSet());
    }

}
