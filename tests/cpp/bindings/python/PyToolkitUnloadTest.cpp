/*
 * Checks how PyToolkit turns stored data back into Python objects: items held inline, references
 * to deleted objects, and memo objects with records of their own. Free helpers write the bytes of
 * an inline item and evaluate the Python value it should equal, while the memo fixture stores
 * objects through the object model and reads them back by unique address, which joins an address
 * with an instance id. The id matters because the address of a deleted object can be given to a
 * new one. The language cache of the fixture is shared by the unload calls, so tests erase an
 * entry to force a miss or plant one to test a hit. Records must be created, counted and dropped
 * under a FixtureLock, and a delete must be committed before its address comes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/MemoType.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIterator.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/value/Member.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/LangCacheView.hpp>
#include <workspace/Workspace.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
#include "support/FailNth.hpp"

namespace hvk::python
{

    using hvk::testing::expectError;
    using object_model::StorageClass;
    using object_model::TypeObjectSharedPtr;
    using Element = object_model::o_tuple_item::Element;

    namespace
    {
        // Evaluates one expression in __main__, where the setup code also puts its names. On
        // failure the Python error is printed and cleared, and the caller gets an empty object
        // that it has to check.
        shared_py_object evaluate(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return shared_py_object(object);
        }

        // The bytes of one stored item.
        using Bytes = std::vector<std::uint8_t>;

        // The item is measured first, then constructed in place in a buffer of exactly that size,
        // so a write past the measured size would run out of the vector.
        Bytes itemOf(const Element &element)
        {
            Bytes bytes(object_model::o_tuple_item::measure(element));
            object_model::o_tuple_item::__new(bytes.data(), element);
            return bytes;
        }

        // A kind byte, then a u32 length and the data: the form of the BYTES kind.
        Bytes blobItem(StorageClass kind, const std::string &data)
        {
            // The braces make a vector of one element holding the kind; parentheses would make a
            // vector of that many zero bytes.
            Bytes bytes{static_cast<std::uint8_t>(kind)};
            const auto size = static_cast<std::uint32_t>(data.size());
            bytes.resize(5);
            // Copied bytewise because offset 1 is not aligned for a 32-bit integer. For "raw" the
            // result is the kind, the length 3 in four bytes and the three letters, 8 bytes in
            // all.
            std::memcpy(bytes.data() + 1, &size, 4);
            bytes.insert(bytes.end(), data.begin(), data.end());
            return bytes;
        }

        // A kind byte, then the packed length and the text: the form of the string kinds.
        Bytes stringItem(StorageClass kind, const std::string &text)
        {
            // Takes the layout of an ordinary string element and overwrites only the kind in byte
            // 0, which works because the string kinds share one form after that byte.
            Bytes bytes = itemOf(Element::string(text));
            bytes[0] = static_cast<std::uint8_t>(kind);
            return bytes;
        }

        // Gives a view into the vector, not a copy, so the vector must outlive the returned
        // reference and must not be resized meanwhile.
        const object_model::o_tuple_item &asItem(const Bytes &bytes)
        {
            return object_model::o_tuple_item::__const_ref(bytes.data());
        }

        // The evaluated object is a temporary that lives until the full expression ends, so it is
        // still there while pack reads it. The source must be valid Python, as the result is not
        // checked before the call.
        std::uint64_t packedOf(std::uint64_t (*pack)(PyObject *), const std::string &source)
        {
            return pack(evaluate(source).get());
        }
    }

    // Adds to the stored-object setup the Python names that the item tables use, and a short way
    // to the cache of the fixture.
    class PyToolkitUnloadTest : public object_model::test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            // The base goes first, as the Python code below needs the interpreter.
            // PyRun_SimpleString defines its names in __main__, which is where evaluate looks them
            // up.
            InitializerTest::SetUp();
            // a tzinfo whose utcoffset takes a time, as packing an aware time asks
            ASSERT_EQ(PyRun_SimpleString("import datetime, decimal\n"
                                         "class FixedForTimes(datetime.tzinfo):\n"
                                         "    def __init__(self, hours): self.hours = hours\n"
                                         "    def utcoffset(self, _): return datetime.timedelta(hours=self.hours)\n"),
                      0);
        }

        // Returns the fixture's own cache by reference, so an entry added or erased here is what
        // the next unload of this fixture sees.
        LangCacheView &cache() { return m_fixture->getLangCacheView(); }
    };

    TEST_F(PyToolkitUnloadTest, InlineItemsUnloadAsTheirPythonValues)
    {
        // A length of 300 does not fit in one byte, so the packed length has to take its longer
        // form.
        const std::string long_text(300, 'x');
        // The item is built only when the loop calls the function, so trouble while packing is
        // reported under the name of its case. The expected value is Python source, evaluated in
        // the same loop.
        struct Case
        {
            const char *m_name;
            std::function<Bytes()> m_item;
            std::string m_expected;
        };
        // The numbers sit at the edges of their kinds: the lowest signed 64-bit value, the highest
        // unsigned one, 4294967295 as the largest 32-bit value, and zero. The embedded bytes
        // contain a zero byte to show that the length decides where they end.
        const std::vector<Case> cases = {
            {"None", [] { return itemOf(Element::none()); }, "None"},
            {"embedded string", [] { return itemOf(Element::string("z\xc3\xa9ro")); }, "'z\\xe9ro'"},
            {"string ref, a two-byte length", [&] { return stringItem(StorageClass::STRING_REF, long_text); },
             "'x' * 300"},
            {"empty string", [] { return itemOf(Element::string("")); }, "''"},
            {"int64", [] { return itemOf(Element::integer(-(std::int64_t(1) << 40))); }, "-(1 << 40)"},
            {"int64 minimum", [] { return itemOf(Element::integer(INT64_MIN)); }, "-(1 << 63)"},
            {"uint64", [] { return itemOf(Element::timestamp(UINT64_MAX)); }, "(1 << 64) - 1"},
            {"float", [] { return itemOf(Element::floating(-2.5)); }, "-2.5"},
            {"date",
             [] { return itemOf(Element::date(packedOf(pyDateToUint64, "datetime.date(2024, 2, 29)"))); },
             "datetime.date(2024, 2, 29)"},
            {"datetime",
             [] {
                 return itemOf(Element::datetime(
                     packedOf(pyDateTimeToToUint64, "datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)")));
             },
             "datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)"},
            {"aware datetime",
             [] {
                 // The offset of five hours behind UTC has to come back as well, as part of the
                 // aware value.
                 return itemOf(Element::datetimeTz(packedOf(
                     pyDateTimeWithTzToUint64,
                     "datetime.datetime(2020, 5, 1, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))")));
             },
             "datetime.datetime(2020, 5, 1, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))"},
            {"time", [] { return itemOf(Element::time(packedOf(pyTimeToUint64, "datetime.time(7, 6, 5, 4)"))); },
             "datetime.time(7, 6, 5, 4)"},
            {"aware time",
             [] {
                 // Only the offset survives packing, not the tzinfo class: the value goes in with
                 // FixedForTimes(3) and comes back with a plain datetime.timezone of three hours.
                 return itemOf(Element::timeTz(packedOf(
                     pyTimeWithTzToUint64, "datetime.time(7, 6, tzinfo=FixedForTimes(3))")));
             },
             "datetime.time(7, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=3)))"},
            {"decimal", [] { return itemOf(Element::decimal(packedOf(pyDecimalToUint64, "decimal.Decimal('-12.0345')"))); },
             "decimal.Decimal('-12.0345')"},
            {"embedded bytes", [] { return itemOf(Element::bytes("a\0b", 3)); }, "b'a\\x00b'"},
            {"bytes", [] { return blobItem(StorageClass::BYTES, "raw"); }, "b'raw'"},
            {"true", [] { return itemOf(Element::boolean(true)); }, "True"},
            {"false", [] { return itemOf(Element::boolean(false)); }, "False"},
            {"packed int32, the largest", [] { return itemOf(Element::integer(4294967295)); }, "4294967295"},
            {"packed int32, zero", [] { return itemOf(Element::integer(0)); }, "0"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_name);
            // Kept in a local because asItem only refers to these bytes while the unload reads
            // them.
            const Bytes bytes = c.m_item();
            const shared_py_object expected = evaluate(c.m_expected);
            // No root object is passed, as none of these kinds needs one; the nested kinds that do
            // are in the next test.
            const shared_py_object value = PyToolkit::unloadEmbeddedInstance(m_fixture, nullptr, asItem(bytes));
            ASSERT_TRUE(value && expected);
            // Equality alone is too weak here: in Python True == 1, so a bool unloaded as an int
            // would pass without the type check.
            EXPECT_EQ(Py_TYPE(value.get()), Py_TYPE(expected.get()));
            // The comparison returns -1 when it raises, so it is compared with 1 and not merely
            // tested for being nonzero.
            EXPECT_EQ(PyObject_RichCompareBool(value.get(), expected.get(), Py_EQ), 1);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyToolkitUnloadTest, InlineItemsOfKindsWithoutAValueOrARootRaise)
    {
        // The item is followed by the root to pass, which is null in every row, and the exact
        // message expected.
        struct Case
        {
            Bytes m_item;
            PyObject *m_root;
            std::string m_message;
        };
        // Four zero bytes are enough of a layout, because the nested kinds are refused for the
        // missing root.
        const Bytes layout(4, 0);
        // An unsupported kind is reported by its number, whether it is low like 3 or high like
        // 200. The last case has a valid kind, but its bytes are not UTF-8, so making the string
        // fails.
        const std::vector<Case> cases = {
            {Bytes{3}, nullptr, "Unsupported embedded immutable member storage class: 3"},
            {Bytes{200}, nullptr, "Unsupported embedded immutable member storage class: 200"},
            {itemOf(Element::embeddedTuple(layout.data(), 4)), nullptr,
             "Embedded tuple retrieval requires a root memo object"},
            {itemOf(Element::embeddedSet(layout.data(), 4)), nullptr,
             "Embedded set retrieval requires a root memo object"},
            {itemOf(Element::embeddedDict(layout.data(), 4)), nullptr,
             "Embedded dict retrieval requires a root memo object"},
            {itemOf(Element::embeddedObject(layout.data(), 4)), nullptr,
             "Embedded object retrieval requires a root memo object"},
            {itemOf(Element::string("\xff\xfe")), nullptr, "Failed to convert embedded string"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_message);
            expectError<InputException>([&] { PyToolkit::unloadEmbeddedInstance(m_fixture, c.m_root, asItem(c.m_item)); },
                                        c.m_message);
            // The failed string conversion raises inside Python first, so this also shows that the
            // error was cleared when it became an InputException.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyToolkitUnloadTest, ADeadReferenceUnloadsAsOneCachedPlaceholder)
    {
        // The test stores nothing at this address; the placeholder has to carry back the fixture,
        // address and instance id it was given.
        const Address address(0x4000);
        const UniqueAddress target(address, 7);
        const shared_py_object first = PyToolkit::unloadExpiredRef(m_fixture, address, m_fixture->getUUID(), target);
        ASSERT_TRUE(MemoExpiredRef_Check(first.get()));
        // The cast is valid only after the type check above, which is why that check is an ASSERT.
        const auto &expired = *reinterpret_cast<const MemoExpiredRef *>(first.get());
        EXPECT_EQ(expired.getFixtureUUID(), m_fixture->getUUID());
        EXPECT_EQ(expired.getUniqueAddress(), target);
        EXPECT_EQ(expired.getAddress(), address);
        // The same pointer comes back while first keeps the placeholder alive, so reading a dead
        // reference twice gives one identity.
        EXPECT_EQ(PyToolkit::unloadExpiredRef(m_fixture, address, m_fixture->getUUID(), target).get(), first.get());
    }

    // A placeholder of one object, or any other object, cached at the address does not stand
    // for another object that lived there.
    TEST_F(PyToolkitUnloadTest, AnotherObjectCachedAtTheAddressGivesAnUncachedPlaceholder)
    {
        const Address address(0x4000);
        // Both unique addresses share the address and differ only in the instance id, as an object
        // and its successor there would.
        const UniqueAddress older(address, 7);
        const UniqueAddress newer(address, 8);
        const std::uint64_t uuid = m_fixture->getUUID();
        const shared_py_object plain = evaluate("object()");
        // Three occupants that must not be mistaken for the wanted placeholder: one with another
        // instance id, one with the right unique address but another fixture, and an object that
        // is no placeholder. The vector keeps them alive through the loop.
        const std::vector<shared_py_object> cached = {
            PyToolkit::unloadExpiredRef(m_fixture, address, uuid, newer),
            PyToolkit::unloadExpiredRef(m_fixture, address, uuid + 1, older),
            plain,
        };
        for (const shared_py_object &occupant : cached) {
            // Puts the occupant of this round in the place of the one before it.
            cache().add(address, occupant.get());
            const shared_py_object unloaded = PyToolkit::unloadExpiredRef(m_fixture, address, uuid, older);
            ASSERT_TRUE(MemoExpiredRef_Check(unloaded.get()));
            EXPECT_NE(unloaded.get(), occupant.get());
            EXPECT_EQ(reinterpret_cast<const MemoExpiredRef *>(unloaded.get())->getUniqueAddress(), older);
            // The occupant stays cached: the new placeholder is handed out without taking over the
            // entry.
            EXPECT_EQ(tryUnloadObjectFromCache(cache(), address, nullptr).get(), occupant.get());
        }
    }

    TEST_F(PyToolkitUnloadTest, CacheLookupWithAClassRefusesAnObjectThatIsNoMemoObject)
    {
        const Address address(0x4000);
        // An empty slot is no error, even with a class given; the lookup just returns nothing.
        EXPECT_FALSE(tryUnloadObjectFromCache(cache(), address, m_class));
        const shared_py_object plain = evaluate("12345678");
        cache().add(address, plain.get());
        // Without a class the lookup returns whatever is cached, of any type. The class given
        // below is what makes it demand a memo object.
        EXPECT_EQ(tryUnloadObjectFromCache(cache(), address, nullptr).get(), plain.get());
        expectError<InputException>([&] { tryUnloadObjectFromCache(cache(), address, m_class); },
                                    "Invalid object type: int (Memo expected)");
    }

    // Stored memo objects of real memo types, made through the object model and kept by an
    // object reference, so that they outlive their handles.
    class MemoUnloadTest : public PyToolkitUnloadTest
    {
    protected:
        using Core = object_model::Object<PyToolkit>;

        void SetUp() override
        {
            PyToolkitUnloadTest::SetUp();
            object_model::registerCollectableTypes();
        }

        // Passed to an unload that has no class to offer, so that the class can be found from the
        // record itself.
        const object_model::ClassFactory &factory() const { return object_model::getClassFactory(*m_fixture); }

        // Creates a record and returns its unique address, with one object reference left on it.
        // That reference is what keeps the record when pending is destroyed at the end, and it is
        // the count of 1 from which later tests start. The lock is taken on the fixture of the
        // class, so a class of another prefix stores there.
        UniqueAddress store(const std::shared_ptr<object_model::Class> &cls)
        {
            Core pending(cls);
            FixtureLock lock(cls->getFixture());
            pending.postInit(lock);
            pending.incRef(false);
            return pending.getUniqueAddress();
        }
        UniqueAddress store() { return store(m_class); }
        // The same steps for an immutable record. The lock is taken on m_fixture, so the class
        // must belong to that fixture.
        UniqueAddress storeImmutable(const std::shared_ptr<object_model::Class> &cls)
        {
            object_model::ObjectImmutableImpl<PyToolkit> pending(cls);
            FixtureLock lock(m_fixture);
            pending.postInit(lock);
            pending.incRef(false);
            return pending.getUniqueAddress();
        }

        // Deletes the stored object as the module's delete does, the cache entry with it.
        void remove(UniqueAddress target)
        {
            // Unloading gives a handle to the record. The target has to be alive, as unload throws
            // for a deleted one.
            const shared_py_object object = unload(target);
            // A generic lambda, because the mutable and the immutable object are different types
            // with the same two calls. First the reference that store left is given back, then the
            // instance is dropped, both under one lock.
            const auto drop = [&](auto &core) {
                FixtureLock lock(m_fixture);
                core.decRef(false);
                core.dropInstance(lock);
            };
            if (PyMemo_Check<MemoRecord>(object.get())) {
                drop(PyToolkit::extractMutableObject(object.get()));
            } else {
                drop(PyToolkit::extractImmutableObject(object.get()));
            }
            // Without this the cache would go on offering the deleted object at its address.
            cache().erase(target.getAddress());
        }

        // A new object at the address of a deleted one, which the allocator hands out again
        // once the delete is committed.
        UniqueAddress storeAt(Address address)
        {
            // Addresses of deleted objects become available only after the commit, so without it
            // the loop below would never meet the wanted one.
            m_workspace->commit();
            // The allocator may hand out other addresses first, so up to 64 objects are made.
            // Those that miss the address simply stay in the store.
            for (int i = 0; i < 64; ++i) {
                const UniqueAddress made = store();
                if (made.getAddress() == address) {
                    return made;
                }
            }
            // Reports the failure without stopping, and a default unique address is returned.
            ADD_FAILURE() << "the address was not reused";
            return {};
        }

        // Loads by address and instance id, and throws when they do not name a live object. The
        // class comes from the record, as only the factory is passed.
        shared_py_object unload(UniqueAddress target, AccessFlags access = {})
        {
            return PyToolkit::unloadObject(m_fixture, target.getAddress(), factory(), nullptr,
                                           target.getInstanceId(), access);
        }
        // As a weak reference is read: the object of the instance id, else a placeholder.
        shared_py_object unloadWeak(UniqueAddress target)
        {
            // The try form returns an empty object where unloadObject would throw, which lets a
            // dead target fall through to the placeholder.
            if (shared_py_object object = PyToolkit::tryUnloadObject(m_fixture, target.getAddress(), factory(),
                                                                     nullptr, target.getInstanceId(), {})) {
                return object;
            }
            return PyToolkit::unloadExpiredRef(m_fixture, target.getAddress(), m_fixture->getUUID(), target);
        }

        // The results of one pass of a query over the keys, as a query finds them.
        std::vector<shared_py_object> queryResults(std::vector<UniqueAddress> keys, AccessFlags access = {})
        {
            // The vector was passed by value, so sorting leaves the caller's keys as they were,
            // and the range given to the iterator stays valid until the function returns.
            std::sort(keys.begin(), keys.end());
            const object_model::ObjectIterable iterable(
                m_fixture, &object_model::getClassFactory(*m_fixture),
                std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1, false),
                nullptr, nullptr, object_model::ObjectIterable::ObserverList(), {}, nullptr, nullptr, {}, access, false);
            std::vector<shared_py_object> found;
            const auto pass = iterable.iter();
            // An empty object ends the pass, so a key that is skipped never appears in the results
            // as an empty entry.
            while (shared_py_object object = pass->next()) {
                found.push_back(std::move(object));
            }
            return found;
        }

        // Reads the unique address of a mutable or an immutable memo object. Anything else, a
        // placeholder for instance, gives nullopt, which never equals an address, so comparing the
        // result also checks the kind.
        static std::optional<UniqueAddress> addressOf(PyObject *object)
        {
            if (PyMemo_Check<MemoRecord>(object)) {
                return PyToolkit::extractMutableObject(object).getUniqueAddress();
            }
            if (PyMemo_Check<MemoImmutableRecord>(object)) {
                return PyToolkit::extractImmutableObject(object).getUniqueAddress();
            }
            return std::nullopt;
        }
    };

    TEST_F(MemoUnloadTest, AnAddressUnloadsAsOneObjectWhileCachedAndAsNewOnesWithNoCache)
    {
        const UniqueAddress target = store();
        const shared_py_object first = unload(target);
        ASSERT_TRUE(first);
        EXPECT_EQ(Py_TYPE(first.get()), m_type.get());
        EXPECT_EQ(addressOf(first.get()), target);
        // Counts the reference held by first, although the cache has the object as well.
        EXPECT_EQ(getExtRefcount(first.get()), 1u);
        EXPECT_EQ(unload(target).get(), first.get());
        // An instance id of 0 asks for no particular instance and is served by the same cached
        // object.
        EXPECT_EQ(PyToolkit::unloadObject(m_fixture, target.getAddress(), factory(), nullptr, 0, {}).get(), first.get());
        // a hit gives back the count its lookup took
        EXPECT_EQ(getExtRefcount(first.get()), 1u);

        // The entry has to go first, so that the last check of the test can show that the uncached
        // loads added none.
        cache().erase(target.getAddress());
        const AccessFlags no_cache(AccessOptions::no_cache);
        const shared_py_object one = unload(target, no_cache);
        const shared_py_object other = unload(target, no_cache);
        // Two wrappers exist at once for one record, each made anew, which is what no_cache asks
        // for.
        EXPECT_NE(one.get(), other.get());
        EXPECT_EQ(addressOf(other.get()), target);
        EXPECT_FALSE(tryUnloadObjectFromCache(cache(), target.getAddress(), nullptr));
    }

    TEST_F(MemoUnloadTest, AWrongInstanceIdOrAForgedAddressFindsNoObject)
    {
        const UniqueAddress target = store();
        // Loaded and kept so that the wrong id is tried against a cached object.
        const shared_py_object cached = unload(target);
        // The result lies between 1 and 100 and never equals the real id: 7 gives 8, and 100 gives
        // 1. It is also never 0, which would match any instance.
        const std::uint16_t wrong = static_cast<std::uint16_t>((target.getInstanceId() % 100) + 1);
        // The real address is tried with the wrong id, then the right id with an address 8 bytes
        // into the record and with one far away at 2 to the power of 40.
        for (const Address address : {target.getAddress(), Address(target.getAddress() + 8), Address(1ull << 40)}) {
            const std::uint16_t id = address == target.getAddress() ? wrong : target.getInstanceId();
            EXPECT_FALSE(PyToolkit::tryUnloadObject(m_fixture, address, factory(), nullptr, id, {}));
            expectError<InputException>(
                [&] { PyToolkit::unloadObject(m_fixture, address, factory(), nullptr, id, {}); },
                "Invalid UUID or object has been deleted");
            // The existence check has to agree with both forms of unload: false where one returns
            // nothing and the other throws.
            EXPECT_FALSE(PyToolkit::isExistingObject(m_fixture, address, id));
        }
        EXPECT_TRUE(PyToolkit::isExistingObject(m_fixture, target.getAddress(), target.getInstanceId()));
        // With the cache entry gone, the answer below has to come from the store.
        cache().erase(target.getAddress());
        EXPECT_TRUE(PyToolkit::isExistingObject(m_fixture, target.getAddress(), 0));
    }

    // An allocation too small for the record its head begins is refused as a bad address, the
    // record never read past the allocation's end, however it is reached.
    TEST_F(MemoUnloadTest, ARecordCutByItsAllocationIsABadAddress)
    {
        // its page written, as a record's would be
        store();
        // The first size is just 4 bytes; the second leaves one byte beyond the base part of a
        // record, so the base fits but a whole object does not.
        for (const std::uint64_t size : {std::uint64_t(4), std::uint64_t(sizeof(object_model::o_object_base) + 1)}) {
            SCOPED_TRACE(size);
            Address cut;
            {
                // The lock is held for the allocation only and is released before the reads below.
                FixtureLock lock(m_fixture);
                cut = m_fixture->alloc(size, 0, 1);
            }
            // Even the try form throws here: a cut record is a bad address and not merely an
            // absent object.
            expectError<BadAddressException>(
                [&] { PyToolkit::tryUnloadObject(m_fixture, cut, factory(), nullptr, 0, {}); }, "Invalid address access");
            expectError<BadAddressException>(
                [&] { PyToolkit::unloadAnyObject(m_fixture, cut, factory(), nullptr, 0, {}); }, "Invalid address access");
            expectError<BadAddressException>([&] { PyToolkit::isExistingObject(m_fixture, cut, 0); },
                                             "Invalid address access");
        }
    }

    // The address of a deleted object is handed to a new one: the old weak reference reads as a
    // placeholder, never as the new object, and a placeholder cached there never stands for it.
    TEST_F(MemoUnloadTest, ADeadWeakReferenceNeverResolvesToTheObjectThatReusedItsAddress)
    {
        const UniqueAddress b = store();
        remove(b);
        const UniqueAddress c = storeAt(b.getAddress());
        // The address is the same, so the difference must lie in the instance id.
        ASSERT_NE(b, c);
        const shared_py_object object_c = unload(c);

        // The address now holds c, and c is cached there, but the id of b does not match, so the
        // read falls back to a placeholder that carries the unique address of b.
        const shared_py_object dead = unloadWeak(b);
        ASSERT_TRUE(MemoExpiredRef_Check(dead.get()));
        EXPECT_EQ(reinterpret_cast<const MemoExpiredRef *>(dead.get())->getUniqueAddress(), b);
        EXPECT_EQ(unload(c).get(), object_c.get());
        EXPECT_EQ(unloadWeak(c).get(), object_c.get());

        // a placeholder left at the address by an earlier read of the dead reference
        cache().add(c.getAddress(), dead.get());
        // No instance id is given, so the id cannot rule the placeholder out; its type must. The
        // result is checked by address and not against object_c, whose cache entry the placeholder
        // has just replaced.
        const shared_py_object fresh = PyToolkit::unloadObject(m_fixture, c.getAddress(), factory(), nullptr, 0, {});
        EXPECT_EQ(addressOf(fresh.get()), c);
        // The new object has taken the cache entry over from the placeholder.
        EXPECT_EQ(tryUnloadObjectFromCache(cache(), c.getAddress(), nullptr).get(), fresh.get());
    }

    // A query's keys are found through the toolkit: each key's own object, of the query's
    // access options; a key whose object is gone, its address holding another by now, is
    // skipped.
    TEST_F(MemoUnloadTest, AQueryFindsTheObjectsOfItsKeysAndSkipsTheGoneOnes)
    {
        const UniqueAddress a = store();
        const UniqueAddress b = store();
        remove(b);
        const UniqueAddress c = storeAt(b.getAddress());
        // The keys b and c have one address and different ids, so three keys give two objects.
        const std::vector<shared_py_object> found = queryResults({a, b, c});
        ASSERT_EQ(found.size(), 2u);
        // Compared as sets, because the order of the results depends on the addresses the
        // allocator chose.
        EXPECT_EQ((std::set<std::optional<UniqueAddress>>{addressOf(found[0].get()), addressOf(found[1].get())}),
                  (std::set<std::optional<UniqueAddress>>{a, c}));
        EXPECT_EQ(tryUnloadObjectFromCache(cache(), a.getAddress(), nullptr).get(), unload(a).get());
        // Both entries are removed so that the second pass starts without them, and the last check
        // can show that a no_cache query leaves none behind.
        cache().erase(a.getAddress());
        cache().erase(c.getAddress());
        const std::vector<shared_py_object> uncached = queryResults({a, b, c}, AccessFlags(AccessOptions::no_cache));
        EXPECT_EQ(uncached.size(), 2u);
        EXPECT_FALSE(tryUnloadObjectFromCache(cache(), a.getAddress(), nullptr));
    }

    // A query's key whose object is cached is served from the cache, mapping nothing (not even
    // the allocator's records); a key of another instance at that address finds no object.
    TEST_F(MemoUnloadTest, AQueryFindsACachedObjectWithoutMapping)
    {
        const TypeObjectSharedPtr frozen_type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> frozen = classIn(m_fixture, frozen_type.get());
        for (const bool immutable : {false, true}) {
            SCOPED_TRACE(immutable ? "immutable" : "mutable");
            const UniqueAddress target = immutable ? storeImmutable(frozen) : store();
            // Loading it once puts the object in the cache, and held keeps it alive while the
            // query runs.
            const shared_py_object held = unload(target);
            std::vector<shared_py_object> found;
            {
                // Counts the mapping passes from here to take(). The inner block keeps the store
                // and the first unload out of the count.
                hvk::test::PassCount mappings("prefix.range");
                found = queryResults({target});
                EXPECT_EQ(mappings.take(), 0u);
            }
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].get(), held.get());
            // The address is that of the cached object but the instance id is the next one, so a
            // hit by address alone would return the wrong object.
            const UniqueAddress other(target.getAddress(), static_cast<std::uint16_t>(target.getInstanceId() + 1));
            EXPECT_TRUE(queryResults({other}).empty());
        }
    }

    // Memo objects stored as members through the core's dispatch with the module's toolkit: a
    // reference counts on the record and reads back the cached object, and the last one of an
    // object only the cache holds drops it; a weak reference counts nothing and expires to one
    // placeholder; an object of another prefix is a long weak reference; a memo type references
    // its stored class.
    TEST_F(MemoUnloadTest, MemoMembersCountAndReadBackThroughTheCoresDispatch)
    {
        using Dispatch = object_model::MemberDispatch<PyToolkit>;
        using bindings::TypeId;
        // Stores a Python object as a member and returns the value that the member would hold. The
        // fixture is a parameter because it is the one that owns the member, not always the one
        // that owns the object.
        const auto create = [](const swine_ptr<Fixture> &fixture, TypeId id, StorageClass sc, PyObject *object) {
            FixtureLock lock(fixture);
            return Dispatch::createMember(fixture, id, sc, object, {});
        };
        // Gives back one reference for a stored value under the lock, as it may delete the record
        // behind it.
        const auto unref = [&](StorageClass sc, object_model::Value value) {
            FixtureLock lock(m_fixture);
            Dispatch::unrefMember(m_fixture, sc, value);
        };
        const auto member = [&](StorageClass sc, object_model::Value value) {
            return Dispatch::unloadMember(m_fixture, sc, value, 0, {});
        };
        const auto refsOf = [](const auto &record) { return record.getHeader().getObjectRefs(); };
        // Reads the object reference count straight from the header of the record. It works for
        // mutable memo objects only.
        const auto objectRefs = [&](PyObject *object) {
            return refsOf(reinterpret_cast<const object_model::o_object_base &>(
                *PyToolkit::extractMutableObject(object).getHandle()));
        };

        // held by Python: only the count goes; held by the cache alone: it goes with its entry
        const UniqueAddress held = store();
        const UniqueAddress cached = store();
        shared_py_object held_object = unload(held);
        shared_py_object cached_object = unload(cached);
        const auto held_value = create(m_fixture, TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, held_object.get());
        const auto cached_value = create(m_fixture, TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, cached_object.get());
        EXPECT_EQ(held_value, held.getAddress().m_value);
        // One reference from store and one from the new member.
        EXPECT_EQ(objectRefs(held_object.get()), 2u);
        EXPECT_EQ(member(StorageClass::OBJECT_REF, held_value).get(), held_object.get());
        // Two calls, one for the member and one for the reference left by store, take the count
        // from 2 to 0.
        unref(StorageClass::OBJECT_REF, held_value);
        unref(StorageClass::OBJECT_REF, held_value);
        EXPECT_EQ(objectRefs(held_object.get()), 0u);
        // At count 0 the record still exists, because held_object keeps it from the Python side.
        EXPECT_TRUE(PyToolkit::isExistingObject(m_fixture, held.getAddress(), held.getInstanceId()));
        // Lets the Python reference go, so that only the cache still holds this object.
        cached_object = {};
        unref(StorageClass::OBJECT_REF, cached_value);
        // The count went from 2 to 1, so the record has to be there still. The next call takes it
        // to 0, and then the record and the cache entry both go.
        EXPECT_TRUE(m_fixture->isAddressValid(cached.getAddress(), 1));
        unref(StorageClass::OBJECT_REF, cached_value);
        EXPECT_FALSE(m_fixture->isAddressValid(cached.getAddress(), 1));
        EXPECT_FALSE(tryUnloadObjectFromCache(cache(), cached.getAddress(), nullptr));

        const UniqueAddress weak = store();
        shared_py_object weak_object = unload(weak);
        const auto weak_value =
            create(m_fixture, TypeId::HVK_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF, weak_object.get());
        // A weak member stores the whole unique address, where a strong one stores the address
        // alone. The instance id in it is what later tells a dead target from a new object at the
        // same place.
        EXPECT_EQ(weak_value, weak.getValue());
        EXPECT_EQ(objectRefs(weak_object.get()), 1u) << "the store's own";
        EXPECT_EQ(member(StorageClass::OBJECT_WEAK_REF, weak_value).get(), weak_object.get());
        // Releases the test's own hold before the delete, so that no Python reference to the weak
        // target remains.
        weak_object = {};
        remove(weak);
        const shared_py_object expired = member(StorageClass::OBJECT_WEAK_REF, weak_value);
        ASSERT_TRUE(MemoExpiredRef_Check(expired.get()));
        EXPECT_EQ(reinterpret_cast<const MemoExpiredRef *>(expired.get())->getUniqueAddress(), weak);
        // A second read gives the same placeholder, which expired keeps alive.
        EXPECT_EQ(member(StorageClass::OBJECT_WEAK_REF, weak_value).get(), expired.get());

        const swine_ptr<Fixture> other = open("b");
        // The class is resolved in the other prefix, and store locks the fixture of the class, so
        // the record ends up there.
        const UniqueAddress far = store(classIn(other, m_type.get()));
        shared_py_object far_object = PyToolkit::unloadObject(other, far.getAddress(), nullptr, far.getInstanceId(), {});
        // The member is created in m_fixture although its target lives in the other one. The count
        // of the target stays at 1, as the check below shows.
        const auto far_value = create(m_fixture, TypeId::MEMO_OBJECT, StorageClass::OBJECT_LONG_WEAK_REF, far_object.get());
        EXPECT_EQ(objectRefs(far_object.get()), 1u);
        EXPECT_EQ(member(StorageClass::OBJECT_LONG_WEAK_REF, far_value).get(), far_object.get());
        // Both the Python reference and the cache entry are dropped, so the next read has to open
        // the object from the other prefix again.
        far_object = {};
        other->getLangCacheView().erase(far.getAddress());
        const shared_py_object far_again = member(StorageClass::OBJECT_LONG_WEAK_REF, far_value);
        EXPECT_EQ(addressOf(far_again.get()), far);
        EXPECT_EQ(PyToolkit::getMemoFixture(far_again.get())->getUUID(), other->getUUID());
        // The stored value is the address of a small record of the reference's own in m_fixture,
        // and giving up the member frees that record.
        unref(StorageClass::OBJECT_LONG_WEAK_REF, far_value);
        EXPECT_FALSE(m_fixture->isAddressValid(Address(far_value), 0)) << "the reference's own record";

        PyObject *type_object = reinterpret_cast<PyObject *>(m_type.get());
        // The starting count is read and not assumed, since the class may be referenced from
        // elsewhere too.
        const std::uint32_t class_refs = refsOf(*m_class->getHandle());
        const auto class_value = create(m_fixture, TypeId::MEMO_TYPE, StorageClass::HVK_CLASS, type_object);
        EXPECT_EQ(class_value, m_class->getUniqueAddress().getValue());
        EXPECT_EQ(refsOf(*m_class->getHandle()), class_refs + 1);
        // The member reads back as the very type object that was stored, compared by pointer.
        EXPECT_EQ(member(StorageClass::HVK_CLASS, class_value).get(), type_object);
        unref(StorageClass::HVK_CLASS, class_value);
        EXPECT_EQ(refsOf(*m_class->getHandle()), class_refs);
    }

    TEST_F(MemoUnloadTest, ACacheLookupWithAClassRefusesAMemoObjectOfAnother)
    {
        const UniqueAddress target = store();
        // Must stay alive through the test: the refusals below come from finding this object in
        // the cache.
        const shared_py_object object = unload(target);
        EXPECT_EQ(tryUnloadObjectFromCache(cache(), target.getAddress(), m_class).get(), object.get());
        const TypeObjectSharedPtr other_type = makeType("Other");
        const std::shared_ptr<object_model::Class> other = classIn(m_fixture, other_type.get());
        expectError<InputException>([&] { tryUnloadObjectFromCache(cache(), target.getAddress(), other); },
                                    "Memo type mismatch");
        // A class that does not match is refused here because the object is cached. With no cached
        // object the record's own class is used instead, as the next test shows.
        expectError<InputException>(
            [&] { PyToolkit::unloadObject(m_fixture, target.getAddress(), other, other_type.get(), {}, nullptr); },
            "Memo type mismatch");
    }

    // A hint that is not the record's class: the object takes the record's class and its type.
    TEST_F(MemoUnloadTest, AClassHintThatIsNotTheRecordsGivesTheRecordsClassAndType)
    {
        const UniqueAddress target = store();
        const TypeObjectSharedPtr other_type = makeType("Other");
        const std::shared_ptr<object_model::Class> other = classIn(m_fixture, other_type.get());
        // Nothing has been loaded at this address, so the record is read, and its class wins over
        // both the class and the type passed in.
        const shared_py_object object =
            PyToolkit::unloadObject(m_fixture, target.getAddress(), other, other_type.get(), {}, nullptr);
        EXPECT_EQ(Py_TYPE(object.get()), m_type.get());
        EXPECT_EQ(&PyToolkit::extractMutableObject(object.get()).getType(), m_class.get());
        // The object is cached like any other and is found again without a hint.
        EXPECT_EQ(unload(target).get(), object.get());
    }

    // An object missing from the cache is made over one mapping of its record (the allocator's
    // own pages aside), in every form of unload, mutable or immutable; its members stay unread.
    TEST_F(MemoUnloadTest, AMissMapsTheRecordOnce)
    {
        const TypeObjectSharedPtr frozen_type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> frozen = classIn(m_fixture, frozen_type.get());
        using Unload = std::function<shared_py_object(UniqueAddress, const std::shared_ptr<object_model::Class> &)>;
        // The forms differ in how they reach the class, through the factory or given directly, and
        // in what they do when nothing is found. All of them take the same two arguments, so one
        // loop can run each on the same record.
        const std::vector<std::pair<const char *, Unload>> forms = {
            {"by reference",
             [&](UniqueAddress target, const auto &) {
                 return PyToolkit::unloadObject(m_fixture, target.getAddress(), factory(), nullptr,
                                                target.getInstanceId(), {});
             }},
            {"tried",
             [&](UniqueAddress target, const auto &) {
                 return PyToolkit::tryUnloadObject(m_fixture, target.getAddress(), factory(), nullptr,
                                                   target.getInstanceId(), {});
             }},
            {"with its class",
             [&](UniqueAddress target, const auto &cls) {
                 return PyToolkit::unloadObject(m_fixture, target.getAddress(), cls, nullptr, {}, nullptr);
             }},
            {"at any address",
             [&](UniqueAddress target, const auto &) {
                 return PyToolkit::unloadAnyObject(m_fixture, target.getAddress(), factory(), nullptr,
                                                   target.getInstanceId(), {});
             }},
        };
        for (const bool immutable : {false, true}) {
            const std::shared_ptr<object_model::Class> &cls = immutable ? frozen : m_class;
            const UniqueAddress target = immutable ? storeImmutable(cls) : store(cls);
            for (const auto &[name, unload_by] : forms) {
                SCOPED_TRACE(std::string(name) + (immutable ? ", immutable" : ", mutable"));
                // Each form has to start from a miss, and the form before it has left its object
                // in the cache.
                cache().erase(target.getAddress());
                // The range covers the address of the record only, which keeps the allocator's own
                // pages out of the count.
                hvk::test::PassCount mappings("prefix.range", target.getAddress(), target.getAddress());
                const shared_py_object object = unload_by(target, cls);
                EXPECT_EQ(mappings.take(), 1u);
                ASSERT_TRUE(object);
                EXPECT_EQ(addressOf(object.get()), target);
            }
        }
    }

    // A mapping that fails at any pass of a miss leaves nothing cached at the address and the
    // store as it was: the next unload gives the object.
    TEST_F(MemoUnloadTest, AFailedMappingOfAMissLeavesNothingCached)
    {
        const TypeObjectSharedPtr frozen_type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> frozen = classIn(m_fixture, frozen_type.get());
        for (const bool immutable : {false, true}) {
            const std::shared_ptr<object_model::Class> &cls = immutable ? frozen : m_class;
            const UniqueAddress target = immutable ? storeImmutable(cls) : store(cls);
            for (const bool hinted : {false, true}) {
                SCOPED_TRACE(std::string(hinted ? "with its class" : "by reference") +
                             (immutable ? ", immutable" : ", mutable"));
                // Chooses between passing the class and finding it from the record, as both paths
                // can fail at a mapping.
                const auto unload_it = [&] {
                    return hinted ? PyToolkit::unloadObject(m_fixture, target.getAddress(), cls, nullptr, {}, nullptr)
                                  : unload(target);
                };
                // Runs the unload with a failure injected at the passes of prefix.range, and after
                // each run tells the second callback whether it failed.
                const std::uint64_t failures = hvk::test::forEachFailure(
                    "prefix.range",
                    [&](std::uint64_t) {
                        // Every run has to be a miss; a cached object would need no mapping, and
                        // no failure could be reached.
                        cache().erase(target.getAddress());
                        unload_it();
                    },
                    [&](std::uint64_t k, bool failed) {
                        if (failed) {
                            EXPECT_FALSE(tryUnloadObjectFromCache(cache(), target.getAddress(), nullptr)) << k;
                        }
                    });
                // Proves that at least one failure did happen; otherwise the checks above would
                // never have run.
                EXPECT_GT(failures, 0u);
                const shared_py_object object = unload_it();
                EXPECT_EQ(addressOf(object.get()), target);
                // A count of 1 shows that none of the failed attempts left a reference behind.
                EXPECT_EQ(getExtRefcount(object.get()), 1u);
            }
        }
    }

    // A model of the live unique addresses over create and delete cycles of mutable and
    // immutable objects that hand addresses out again. Each read, through a stored reference
    // (of a live object, as the core reads it), a weak reference or the id, gives the object of
    // that unique address or, for a dead one, a placeholder of it (weak) or no object (id); at
    // the end every unique address of the model is read once more.
    TEST_F(MemoUnloadTest, ReadsOverCreateDeleteCyclesGiveTheRightObjectOrAPlaceholder)
    {
        using Dispatch = object_model::MemberDispatch<PyToolkit>;
        const TypeObjectSharedPtr frozen_type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> frozen = classIn(m_fixture, frozen_type.get());
        enum class Read { reference, weak, id };
        // Reads one unique address in the given way and judges the result by whether the model
        // holds it as live. A dead one must not be read as a plain reference, since that carries
        // only an address and the record there may be gone or new.
        const auto read = [&](UniqueAddress target, bool live, Read how) -> ::testing::AssertionResult {
            shared_py_object object;
            if (how == Read::reference) {
                object = Dispatch::unloadMember(m_fixture, StorageClass::OBJECT_REF, target.getAddress(), 0, {});
            } else if (how == Read::weak) {
                object = Dispatch::unloadMember(m_fixture, StorageClass::OBJECT_WEAK_REF, target.getValue(), 0, {});
            } else {
                object = PyToolkit::tryUnloadObject(m_fixture, target.getAddress(), factory(), nullptr,
                                                    target.getInstanceId(), {});
            }
            // A placeholder or any other object gives nullopt here, so it counts as wrong for a
            // live target too.
            if (live && addressOf(object.get()) != target) {
                return ::testing::AssertionFailure() << "another object for a live one";
            }
            if (!live && how == Read::weak &&
                (!MemoExpiredRef_Check(object.get()) ||
                 reinterpret_cast<const MemoExpiredRef *>(object.get())->getUniqueAddress() != target)) {
                return ::testing::AssertionFailure() << "no placeholder of the dead one";
            }
            if (!live && how == Read::id && object) {
                return ::testing::AssertionFailure() << "an object for a dead one";
            }
            return ::testing::AssertionSuccess();
        };
        // Fixed seeds make each run repeat the same random choices, so a failing cycle can be
        // reproduced from the seed and the cycle number.
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 random(seed);
            std::vector<UniqueAddress> live;
            std::vector<UniqueAddress> dead;
            // Addresses of deleted objects that no new object has taken yet.
            std::set<std::uint64_t> addresses_of_dead;
            std::size_t reused = 0;
            for (int cycle = 0; cycle < 10000; ++cycle) {
                const UniqueAddress made = random() % 4 == 0 ? storeImmutable(frozen) : store();
                // Erasing by key returns 1 if the address was in the set and 0 if not, so this
                // counts the reuses.
                reused += addresses_of_dead.erase(made.getAddress());
                live.push_back(made);
                // One object is made per cycle and about every second cycle deletes one, so the
                // live set grows to roughly 5000 over the 10000 cycles.
                if (random() % 2 == 0) {
                    const std::size_t n = random() % live.size();
                    remove(live[n]);
                    addresses_of_dead.insert(live[n].getAddress());
                    dead.push_back(live[n]);
                    // The last element fills the gap, which avoids shifting the rest; the order of
                    // the live set has no meaning. It also works when the removed element is the
                    // last one.
                    live[n] = live.back();
                    live.pop_back();
                }
                // True at cycles 99, 199 and so on, which makes 100 commits for each seed.
                if (cycle % 100 == 99) {
                    // committed deletes free their addresses for reuse
                    m_workspace->commit();
                }
                // With no live object a dead one has to be read. There is one then, as each cycle
                // adds a live object and only a delete can have emptied the set, so neither index
                // below divides by zero.
                const bool read_dead = live.empty() || (!dead.empty() && random() % 2 == 0);
                const UniqueAddress target = read_dead ? dead[random() % dead.size()] : live[random() % live.size()];
                // The dead are read by weak reference or by id only, the live in all three ways.
                const Read how = read_dead ? (random() % 2 == 0 ? Read::weak : Read::id) : Read(random() % 3);
                ASSERT_TRUE(read(target, !read_dead, how)) << "cycle " << cycle;
            }
            // If no address was ever reused, the run would not have tested what it is meant to.
            EXPECT_GT(reused, 0u);
            // The index spreads the three ways of reading over the live objects; for the dead
            // below, even positions are read weakly and odd ones by id.
            for (std::size_t i = 0; i < live.size(); ++i) {
                ASSERT_TRUE(read(live[i], true, Read(i % 3)));
            }
            for (std::size_t i = 0; i < dead.size(); ++i) {
                ASSERT_TRUE(read(dead[i], false, i % 2 == 0 ? Read::weak : Read::id));
            }
        }
    }

    TEST_F(MemoUnloadTest, AnImmutableRecordUnloadsAsItsImmutableTypeAndRefusesAMutableOne)
    {
        const TypeObjectSharedPtr type = makeType("Frozen", "{'flags': 4}");
        const std::shared_ptr<object_model::Class> cls = classIn(m_fixture, type.get());
        UniqueAddress target;
        {
            object_model::ObjectImmutableImpl<PyToolkit> pending(cls);
            FixtureLock lock(m_fixture);
            pending.postInit(lock);
            pending.incRef(false);
            target = pending.getUniqueAddress();
        }
        const shared_py_object object = unload(target);
        ASSERT_TRUE(PyMemo_Check<MemoImmutableRecord>(object.get()));
        EXPECT_EQ(Py_TYPE(object.get()), type.get());
        // The link runs both ways: the object inside the wrapper points back to that same Python
        // object.
        EXPECT_EQ(PyToolkit::extractImmutableObject(object.get()).getLangObject(), object.get());
        EXPECT_EQ(PyToolkit::unloadAnyObject(m_fixture, target.getAddress(), cls, nullptr, target.getInstanceId(), {})
                      .get(),
                  object.get());
        // Forces the next unload to build an object from the record, where the requested type is
        // checked.
        cache().erase(target.getAddress());
        // The class is the immutable one but the type asked for is mutable, so the kinds
        // contradict each other and the type is refused by name.
        expectError<InputException>(
            [&] { PyToolkit::unloadObject(m_fixture, target.getAddress(), cls, m_type.get(), {}, nullptr); },
            std::string("Invalid object type: ") + m_type.get()->tp_name + " (Memo expected)");
    }

    // Classes of one name nested in two classes keep two stored classes: a process that opens the
    // prefix anew reads each object as its own type.
    TEST_F(MemoUnloadTest, NestedClassesOfOneNameReopenAsTheirOwnTypes)
    {
        // The classes are moved to a module named nest, registered in sys.modules, so that they do
        // not count as part of the main script. Both inner classes are called Item and differ only
        // in their qualified names, A.Item and B.Item.
        ASSERT_EQ(PyRun_SimpleString("import sys, types\n"
                                     "nest = sys.modules.setdefault('nest', types.ModuleType('nest'))\n"
                                     "class A:\n"
                                     "    class Item: pass\n"
                                     "class B:\n"
                                     "    class Item: pass\n"
                                     "for c in (A, B):\n"
                                     "    c.__module__ = c.Item.__module__ = 'nest'\n"),
                  0);
        std::vector<TypeObjectSharedPtr> types;
        std::vector<UniqueAddress> stored;
        for (const char *outer : {"A", "B"}) {
            const shared_py_object cls = evaluate(std::string(outer) + ".Item");
            // The format builds a tuple of one argument, as a call with the class alone would
            // pass, and takes its own reference to the class.
            const shared_py_object args(Py_BuildValue("(O)", cls.get()));
            types.emplace_back(reinterpret_cast<PyTypeObject *>(tryWrapPyClass(args.get(), nullptr)));
            ASSERT_TRUE(types.back());
            // Stores one object for each type; the vectors stay parallel, so stored[i] is an
            // instance of types[i].
            stored.push_back(store(classIn(m_fixture, types.back().get())));
        }
        // The child opens the prefix from its files and would not find objects that were never
        // committed.
        m_workspace->commit();
        // The child inherits the wrapped types from the parent but opens a workspace of its own,
        // so each stored class has to be matched to its type again.
        const int status = runForked([&] {
            const std::unique_ptr<Workspace> workspace = hvk::test::makeCollectingWorkspace(m_root);
            bool own = true;
            {
                // The inner block releases the fixture and the objects before the workspace is
                // closed below.
                const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_ONLY);
                for (std::size_t i = 0; i < stored.size(); ++i) {
                    const shared_py_object object =
                        PyToolkit::unloadObject(fixture, stored[i].getAddress(), object_model::getClassFactory(*fixture),
                                                nullptr, stored[i].getInstanceId(), {});
                    // Results are gathered in a flag and returned as an exit status, because an
                    // expectation that fails in the child would not reach the parent's test
                    // result.
                    own = own && Py_TYPE(object.get()) == types[i].get();
                }
            }
            workspace->close(false);
            return own ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        // The type names differ as well, so the two classes can be told apart by name.
        EXPECT_NE(std::string(types[0].get()->tp_name), std::string(types[1].get()->tp_name));
    }

}
