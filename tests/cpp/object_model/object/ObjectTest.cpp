/*
 * Tests one object's members from pending values through a stored record to a reopened workspace.
 * Values enter by make() or write(), and are checked through the object's own reads or directly in
 * the record's slots. A stored member sits in PosVT, IndexVT or the key-value index, in a regular
 * slot or in a 3-bit sub-slot of a shared PACK_2 value, and moves between the two when its type
 * changes. The tests share the workspace, fixture and class held by the test fixture. Changes to
 * records are made under a FixtureLock, commits outside one, and a caller of reopen() lets go of
 * its objects first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/object/Object.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WorkspaceView.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
#include "support/FailNth.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace hvk::object_model
{

    using bindings::TypeId;
    using hvk::testing::expectError;
    using python::shared_py_object;
    using hvk::test::MemberTestToolkit;

    namespace
    {
        using TestObject = Object<MemberTestToolkit>;
        using Dispatch = MemberDispatch<MemberTestToolkit>;

        // Evaluates a single Python expression, not a statement, in the __main__ namespace. A
        // source that raises gives a wrapper around null, which equal() then reports as unequal.
        shared_py_object eval(const std::string &source)
        {
            // Both calls return borrowed references, so there is nothing to release here. The same
            // dictionary serves as globals and locals.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                // Printing also clears the Python error indicator, so a bad source does not leave
                // an exception pending for the next Python call.
                PyErr_Print();
            }
            return shared_py_object(object);
        }

        // Null on either side is unequal, and so is a comparison that raises, since
        // PyObject_RichCompareBool then returns -1. Python equality crosses types (1 == True, 1 ==
        // 1.0), so a test that cares about the type has to check it as well, as reads() does.
        bool equal(PyObject *a, PyObject *b) { return a && b && PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

        // Takes the object-reference count from the stored record at the memo's address. The tests
        // use it to see whether a member took or gave back its reference. The argument must wrap a
        // MemoObject whose fixture is still open.
        std::uint32_t objectRefsOf(PyObject *memo)
        {
            auto &handle = MemberTestToolkit::extract<MemberTestToolkit::MemoObject>(memo);
            const v_object<o_object_base, 0, 1> record(mptr(*handle.getFixture(), handle.getAddress()));
            return record->getHeader().getObjectRefs();
        }
    }

    // m_fixture, m_class, m_type, m_workspace and m_root come from the base class. make() without
    // a class and addFields() work on the current m_class, so a test that wants fresh field
    // numbering assigns a new class to it before calling them.
    class ObjectTest : public test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            // The base setup runs first. GoogleTest builds a new ObjectTest for each test and runs
            // this each time, while the flag below is static, so TestObject is registered once per
            // process however many tests run.
            InitializerTest::SetUp();
            MemberTestToolkit::registerTypes();
            static std::once_flag once;
            std::call_once(once, [] { GC0::registerSingleType<TestObject>(); });
        }

        // A pending object of the class given the members (name, Python source), materialised.
        std::unique_ptr<TestObject> make(const std::vector<std::pair<std::string, std::string>> &members,
                                         const std::shared_ptr<Class> &cls = nullptr)
        {
            // Members are applied in vector order, so a name given twice ends with its later
            // value. The lock is held from the first pending value to postInit(). Some tests call
            // this while they already hold a lock on the same fixture, so the lock must be able to
            // nest.
            auto object = std::make_unique<TestObject>(cls ? cls : m_class);
            FixtureLock lock(m_fixture);
            for (const auto &[name, source] : members) {
                object->setPreInit(name, eval(source).get());
            }
            // Has to follow the last setPreInit(), because it turns the pending values into the
            // record, whose size then stays fixed under later writes.
            object->postInit(lock);
            return object;
        }

        // The member's value as stored: the first slot of its MemberID holding one; null when
        // none does, None for a deleted one marked so.
        static shared_py_object read(TestObject &object, const std::string &name, bool *deleted = nullptr)
        {
            // Goes to the record's tables directly instead of through tryGet(), so that storage is
            // checked apart from the object's own read path. Only PosVT and IndexVT are searched:
            // a member that lives in the key-value index comes back as null here.
            const MemberID member_id = object.getType().findField(name).first;
            const o_object &record = *object.getHandle();
            if (deleted) {
                *deleted = false;
            }
            for (const auto &[field_id, fidelity] : member_id) {
                std::pair<StorageClass, std::uint64_t> slot;
                if (!record.pos_vt().find(field_id.getIndex(), slot) &&
                    !record.index_vt().find(field_id.getIndex(), slot)) {
                    continue;
                }
                // The search goes on after a deleted slot, because another entry of the same
                // MemberID may still hold a value. The flag only tells that a mark was met on the
                // way, so callers check the returned pointer too.
                if (slot.first == StorageClass::DELETED) {
                    if (deleted) {
                        *deleted = true;
                    }
                    continue;
                }
                if (fidelity != 0) {
                    // Each packed member owns three bits: bit 4 says a value is present, the low
                    // two bits are its code, where 0 is None and 3 is deleted. For example, slot
                    // value 256 at offset 2 gives 256 >> 6 = 4, a present None, while at offset 0
                    // the presence bit is clear and the member is absent. Higher members' bits
                    // stay in the result, so the tests below mask it.
                    const std::uint64_t bits = slot.second >> (3 * field_id.getOffset());
                    if ((bits & 4) == 0 || slot.first != StorageClass::PACK_2) {
                        continue;
                    }
                    if ((bits & 3) == 3) {
                        if (deleted) {
                            *deleted = true;
                        }
                        continue;
                    }
                } else if (slot.first == StorageClass::UNDEFINED) {
                    // A regular slot can exist without holding anything, for instance a gap
                    // between two set members in PosVT, or a slot whose value has moved to the
                    // packed entry.
                    continue;
                }
                return Dispatch::unloadMember(object.getFixture(), slot.first, slot.second, field_id.maybeOffset(),
                                              {});
            }
            return {};
        }

        // Gives the stored object a key-value index of members kv0 .. kv<count - 1> (ints),
        // counted in the class schema, as writes beyond its tables make it. Requires: a lock.
        static KV_Address addKVMembers(TestObject &object, std::uint32_t count)
        {
            // Builds the index directly instead of through set(), so the steps set() would take
            // for the object have to be made here by hand: the class fields, the schema counts and
            // the record's link to the index.
            Class &cls = object.getType();
            KV_Index index(*object.getFixture());
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::string name = "kv" + std::to_string(i);
                // Looks the field up before adding it, because one test calls this for a thousand
                // objects of the same class, which must go on sharing the same fields.
                MemberID member_id = cls.findField(name).first;
                if (!member_id.tryGet(0)) {
                    member_id = cls.addField(name, 0);
                }
                // The entry holds the field index, the storage class and the raw value, so kv2
                // holds 2 and reads back as the Python int 2.
                const XValue entry(member_id.tryGet(0).getIndex(), static_cast<std::uint8_t>(StorageClass::INT64), i);
                index.insert(entry);
                cls.addToSchema(entry);
            }
            // Address and type are taken after the last insert. An index changes its form as it
            // grows, and its address can change with it, so values noted earlier could name an
            // index that is no longer there.
            object.getHandle().modify()->setKVAddress(index.getAddress(),
                                                      static_cast<std::uint8_t>(index.getIndexType()));
            return index.getAddress();
        }

        // A stored object holds one such reference on its class. Tests compare with a count taken
        // beforehand, since the class may already be referred to by something else.
        static std::uint32_t classRefsOf(const Class &cls) { return cls.getHandle()->getHeader().getObjectRefs(); }

        // Writes (a null source removes) one member of a stored object under a lock.
        void write(TestObject &object, const std::string &name, const char *source)
        {
            FixtureLock lock(m_fixture);
            // The source has to evaluate without error: eval() yields null on a Python exception,
            // and set() treats a null value as a removal.
            if (source) {
                object.set(lock, name, eval(source).get());
            } else {
                object.remove(lock, name);
            }
        }
        // The member read through tryGet equals the Python source's value (null source: absent).
        static ::testing::AssertionResult reads(TestObject &object, const std::string &name, const char *source)
        {
            // Null and None are different answers here: null means the member has no value, None
            // is a value like any other. A null source therefore accepts only a null result.
            const shared_py_object value = object.tryGet(name);
            if (!source) {
                return value ? ::testing::AssertionFailure() << name << " reads a value" : ::testing::AssertionSuccess();
            }
            // The type check catches what equality lets through: a stored 1 that came back as True
            // would pass equal() but differs in type from the source's int.
            if (!equal(value.get(), eval(source).get()) ||
                (value.get() != Py_None && Py_TYPE(value.get()) != Py_TYPE(eval(source).get()))) {
                return ::testing::AssertionFailure() << name << " does not read " << source;
            }
            return ::testing::AssertionSuccess();
        }
        // Record bytes 12..24: the key-value index's identity and form.
        static std::vector<std::uint8_t> kvBytes(TestObject &object)
        {
            // Copies 13 bytes, so a later write to the record does not alter the result. Elements
            // 0 to 11 are the index's identity, or its only entry while that lives in the record,
            // and element 12 is the form.
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&*object.getHandle());
            return std::vector<std::uint8_t>(bytes + 12, bytes + 25);
        }
        // Adds regular fields to the class so that the next fields lie beyond their indexes.
        void addFields(const std::string &prefix, int count)
        {
            FixtureLock lock(m_fixture);
            // The names are prefix0 to prefix<count - 1>. With x0 to x9 made this way, an object
            // that sets only x0 and x9 gets x0 in PosVT and x9 in IndexVT, which is how tests
            // reach both tables.
            for (int i = 0; i < count; ++i) {
                m_class->addField(prefix + std::to_string(i), 0);
            }
        }

        shared_py_object makeMemo()
        {
            // A new memo has no object references, so a test can expect exactly 1 from
            // objectRefsOf() once a single member refers to it.
            FixtureLock lock(m_fixture);
            return MemberTestToolkit::makeNew<MemberTestToolkit::MemoObject>(m_fixture);
        }

        // changed: whether the prefix has changes to commit.
        void reopen(bool changed = true)
        {
            // The class goes first, then the commit is made while the fixture is still held, then
            // the fixture is let go, and only then is the workspace closed. The caller must have
            // dropped its objects, and any object it wants to find again needs a reference,
            // because the new workspace collects unreferenced ones.
            m_class.reset();
            // commit() reports whether there was anything to write. A caller that has just
            // committed passes false, otherwise this expectation fails.
            EXPECT_EQ(m_fixture->commit(), changed);
            m_fixture = {};
            m_workspace->close(false);
            m_workspace = hvk::test::makeCollectingWorkspace(m_root);
            m_fixture = open("a");
            // m_type outlives the reopen, and the class is looked up from it in the new fixture.
            // Class pointers and object handles obtained before the reopen belong to the old one.
            m_class = classIn(m_fixture, m_type.get());
        }
    };

    TEST_F(ObjectTest, PostInitStoresOneRecordWithThePendingCountsAndCountsItInItsClass)
    {
        const std::uint32_t class_refs = classRefsOf(*m_class);
        TestObject object(m_class);
        // The argument selects the count: true adds a tag reference, false an object reference.
        // Both are made before there is a record, so the pending object has to carry them until
        // postInit() writes them into the header, where each must show as 1.
        object.incRef(true);
        object.incRef(false);
        FixtureLock lock(m_fixture);
        object.setPreInit("x", eval("5").get());
        object.setPreInit("flag", eval("True").get());
        object.postInit(lock);
        // The initializer that held the pending values goes back to the pool once the record
        // exists.
        EXPECT_EQ(pool().getActiveCount(), 0u);
        EXPECT_TRUE(object.isGCRegistered());
        const o_object &record = *object.getHandle();
        EXPECT_EQ(record.getClassRef(), m_class->getClassRef());
        // One type tag for each base and one for the class itself.
        EXPECT_EQ(record.getNumTypeTags(), m_class->getNumBases() + 1);
        EXPECT_EQ(record.base().getHeader().getTagRefs(), 1u);
        EXPECT_EQ(record.base().getHeader().getObjectRefs(), 1u);
        EXPECT_EQ(record.base().getInstanceId(), object.getUniqueAddress().getInstanceId());
        std::uint64_t allocated = 0;
        ASSERT_TRUE(m_fixture->isAddressValid(object.getAddress(), 1, &allocated));
        // The allocation may be larger than the record, but must not be smaller.
        EXPECT_GE(allocated, record.sizeOf());
        EXPECT_EQ(classRefsOf(*m_class), class_refs + 1);
        EXPECT_TRUE(equal(read(object, "x").get(), eval("5").get()));
        // Compared by identity, since True == 1 would also let a stored integer pass.
        EXPECT_EQ(read(object, "flag").get(), Py_True);
        // The class schema counts the members' types.
        std::map<std::string, SchemaTypeId> primary;
        m_class->getSchema([&](const std::string &name, SchemaTypeId type, const std::vector<SchemaTypeId> &) {
            primary[name] = type;
        });
        EXPECT_EQ(primary["x"], getSchemaTypeId(StorageClass::INT64));
        EXPECT_EQ(primary["flag"], getSchemaTypeId(StorageClass::BOOLEAN));

        // A second call stores nothing.
        const Address address = object.getAddress();
        // postInit() can be called again on a stored object. It must neither allocate a second
        // record nor count the object in its class twice, hence the same address and class
        // reference count.
        object.postInit(lock);
        EXPECT_EQ(object.getAddress(), address);
        EXPECT_EQ(classRefsOf(*m_class), class_refs + 1);
    }

    TEST_F(ObjectTest, ASingletonIsReferencedAndNamedByItsClass)
    {
        const TypeObjectSharedPtr type = makeType("Config", "{'singleton': True}");
        const std::shared_ptr<Class> cls = classIn(m_fixture, type.get());
        std::unique_ptr<TestObject> object = make({{"x", "1"}}, cls);
        // Nobody called incRef(), so the single object reference is the one held by the class that
        // names the singleton.
        EXPECT_EQ(object->getHandle()->base().getHeader().getObjectRefs(), 1u);
        EXPECT_EQ(cls->getSingletonAddress(), object->getUniqueAddress().getAddress());
        EXPECT_TRUE(cls->isExistingSingleton());
        EXPECT_TRUE(object->isSingleton());

        // Unlinked, it loses its class's reference.
        FixtureLock lock(m_fixture);
        // True means that a link was removed. For an ordinary object the call answers false and
        // must leave the count as it is, because the class took no reference that could be given
        // back.
        EXPECT_TRUE(object->unSingleton(lock));
        EXPECT_FALSE(cls->isExistingSingleton());
        std::unique_ptr<TestObject> plain = make({});
        const std::uint32_t refs = plain->getHandle()->base().getHeader().getObjectRefs();
        EXPECT_FALSE(plain->unSingleton(lock));
        EXPECT_EQ(plain->getHandle()->base().getHeader().getObjectRefs(), refs);
    }

    TEST_F(ObjectTest, TheTypeTagCountIsTheBaseCountPlusOneUpTo255)
    {
        struct Case
        {
            std::uint32_t bases;
            bool stored;
        };
        // The limit sits between the two cases: 254 bases give 255 tags, which is accepted, while
        // 255 bases would give 256 and are refused.
        for (const Case &c : {Case{254, true}, Case{255, false}}) {
            const TypeObjectSharedPtr type = makeType("Deep" + std::to_string(c.bases));
            const std::shared_ptr<Class> cls = classIn(m_fixture, type.get());
            FixtureLock lock(m_fixture);
            // Writes the base count straight into the class record, which spares building a chain
            // of hundreds of Python classes.
            cls->getHandle().modify()->setNumBases(c.bases);
            const std::uint32_t class_refs = classRefsOf(*cls);
            TestObject object(cls);
            object.setPreInit("x", eval("1").get());
            if (c.stored) {
                object.postInit(lock);
                EXPECT_EQ(object.getHandle()->getNumTypeTags(), 255u);
            } else {
                // A refused postInit() must leave no trace: the object has no address, the class
                // is not counted up, and the initializer is still active, so the object stays
                // pending until it goes out of scope.
                expectError<InputException>([&] { object.postInit(lock); }, "Too many base classes");
                EXPECT_THROW(object.getAddress(), InternalException);
                EXPECT_EQ(classRefsOf(*cls), class_refs);
                EXPECT_EQ(pool().getActiveCount(), 1u);
            }
        }
    }

    TEST_F(ObjectTest, AStoredObjectReopensInANewFixtureByItsAddress)
    {
        const std::vector<std::pair<std::string, std::string>> members = {
            {"i", "-7"}, {"f", "2.5"}, {"s", "'text'"}, {"n", "None"}, {"t", "True"}, {"u", "False"}};
        Address address;
        UniqueAddress unique_address;
        {
            std::unique_ptr<TestObject> object = make(members);
            FixtureLock lock(m_fixture);
            // a referrer keeps it from the collector
            object->incRef(false);
            address = object->getAddress();
            unique_address = object->getUniqueAddress();
        }
        reopen();
        const std::uint16_t id = unique_address.getInstanceId();
        // An instance id of 0 accepts whatever object lies at the address. A non-zero id must
        // equal the stored one, which is how a stale address is told from a live one.
        EXPECT_TRUE(TestObject::tryUnloadStem(m_fixture, address, 0));
        EXPECT_TRUE(TestObject::tryUnloadStem(m_fixture, address, id));
        // Picks an id that differs from the real one and is not 0, since 0 would match: an id of 1
        // gives 2, any other gives 1.
        const std::uint16_t wrong = id == 1 ? 2 : 1;
        EXPECT_FALSE(TestObject::tryUnloadStem(m_fixture, address, wrong));
        expectError<InputException>([&] { TestObject::unloadStem(m_fixture, address, wrong); },
                                    "Invalid UUID or object has been deleted");
        // the class record lies outside the object realm
        EXPECT_FALSE(TestObject::tryUnloadStem(m_fixture, m_class->getAddress(), 0));

        bool matched = false;
        // The class is passed as a hint, and matched reports whether the record really belongs to
        // it. The object built without a hint below has to call unloadType() to reach the same
        // class.
        TestObject object(m_fixture, address, m_class, with_type_hint(), {}, &matched);
        EXPECT_TRUE(matched);
        EXPECT_EQ(object.getClassPtr(), m_class);
        EXPECT_EQ(object.getUniqueAddress(), unique_address);
        for (const auto &[name, source] : members) {
            EXPECT_TRUE(equal(read(object, name).get(), eval(source).get())) << name;
        }
        TestObject untyped(m_fixture, address);
        untyped.unloadType();
        EXPECT_EQ(untyped.getClassPtr(), m_class);
        EXPECT_TRUE(untyped.hasValidClassRef());

        // A record whose PosVT count runs past its allocation is refused.
        {
            FixtureLock lock(m_fixture);
            std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(object.getHandle().modify());
            // Sets the PosVT count to 127. This must raise an error instead of making
            // tryUnloadStem() answer false, because false stands for no matching object. It comes
            // last in the test, as the record can't be opened afterwards.
            bytes[28] = 0x7F;
        }
        expectError<BadAddressException>([&] { TestObject::tryUnloadStem(m_fixture, address, 0); },
                                         "Invalid address access");
        expectError<BadAddressException>([&] { TestObject(m_fixture, address); }, "Invalid address access");
    }

    TEST_F(ObjectTest, PendingMembersKeepTheNewestFormAndRemovalsAsDeleted)
    {
        // None is kept in a packed sub-slot and an integer in a regular slot, so a and b each
        // change slots while pending, in opposite directions. The slot left behind must end up
        // empty, or a read could find the older value.
        std::unique_ptr<TestObject> object = make({{"a", "None"}, {"a", "3"}, {"b", "4"}, {"b", "None"}});
        EXPECT_TRUE(equal(read(*object, "a").get(), eval("3").get()));
        EXPECT_EQ(read(*object, "b").get(), Py_None);
        const MemberID a = m_class->findField("a").first;
        const MemberID b = m_class->findField("b").first;
        std::pair<StorageClass, std::uint64_t> slot;
        // a's packed slot and b's regular slot hold nothing
        ASSERT_TRUE(object->getHandle()->pos_vt().find(a.tryGet(2).getIndex(), slot) ||
                    object->getHandle()->index_vt().find(a.tryGet(2).getIndex(), slot));
        EXPECT_EQ((slot.second >> (3 * a.tryGet(2).getOffset())) & 4, 0u);
        // The regular slot of b may be missing from both tables or be present but UNDEFINED.
        // Either way it holds no value, so the class is checked only when a slot is found.
        if (object->getHandle()->pos_vt().find(b.tryGet(0).getIndex(), slot) ||
            object->getHandle()->index_vt().find(b.tryGet(0).getIndex(), slot)) {
            EXPECT_EQ(slot.first, StorageClass::UNDEFINED);
        }

        // Removed before it was ever set: stored as deleted, read as absent.
        {
            FixtureLock lock(m_fixture);
            TestObject pending(m_class);
            pending.setPreInit("c", eval("1").get());
            pending.removePreInit("c");
            pending.setPreInit("d", eval("1").get());
            // Removing needs a field known to the class, so an unknown name is an error. The
            // object stays usable after the exception and is still materialised below.
            expectError<InputException>([&] { pending.removePreInit("nowhere"); }, "Attribute not found: nowhere");
            pending.postInit(lock);
            bool deleted = false;
            EXPECT_EQ(read(pending, "c", &deleted).get(), nullptr);
            EXPECT_TRUE(deleted);
        }
        FixtureLock lock(m_fixture);
        TestObject never(m_class);
        never.setPreInit("d", eval("2").get());
        // This object never set a, but the class has the field from the first object. The removal
        // is therefore accepted and stored as a deleted mark.
        never.removePreInit("a");
        never.postInit(lock);
        bool deleted = false;
        EXPECT_EQ(read(never, "a", &deleted).get(), nullptr);
        EXPECT_TRUE(deleted);
    }

    // A superseded, removed or discarded pending value gives its reference back.
    TEST_F(ObjectTest, PendingValuesAreReleasedWhenSupersededRemovedOrDiscarded)
    {
        const shared_py_object a = makeMemo();
        const shared_py_object b = makeMemo();
        {
            FixtureLock lock(m_fixture);
            TestObject object(m_class);
            object.setPreInit("friend", TypeId::MEMO_OBJECT, a.get());
            EXPECT_EQ(objectRefsOf(a.get()), 1u);
            // The new value takes the same slot as the old one, so the reference to a has to be
            // given back at the moment it is overwritten.
            object.setPreInit("friend", TypeId::MEMO_OBJECT, b.get());
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.setPreInit("other", TypeId::MEMO_OBJECT, a.get());
            object.removePreInit("other");
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.setPreInit("other", TypeId::MEMO_OBJECT, a.get());
            // None goes to the packed sub-slot, not to the slot holding the reference. Clearing
            // the superseded regular slot must release the memo all the same, otherwise its count
            // would stay at 1.
            object.setPreInit("other", eval("None").get());
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.postInit(lock);
            // Materialising hands the pending reference over to the record. The count stays at 1
            // and is not raised a second time.
            EXPECT_EQ(objectRefsOf(b.get()), 1u);
            EXPECT_EQ(read(object, "friend").get(), b.get());
            object.incRef(false);
        }

        Address list_address;
        {
            FixtureLock lock(m_fixture);
            TestObject discarded(m_class);
            discarded.setPreInit("friend", TypeId::MEMO_OBJECT, a.get());
            const shared_py_object items = eval("[1, 2]");
            // The Python list is turned into stored list data as soon as it is set, before the
            // object has a record. That storage belongs to the pending object and must go with it
            // if the object is discarded.
            discarded.setPreInit("items", TypeId::LIST, items.get());
            EXPECT_EQ(objectRefsOf(a.get()), 1u);
            std::pair<StorageClass, std::uint64_t> slot;
            const MemberID member_id = m_class->findField("items").first;
            // There is no record to look into yet, so the slot is taken from the initializer. For
            // a list member the slot value is the address of the stored list.
            ASSERT_TRUE(pool().findInitializer(&discarded)->tryGetAt(member_id.tryGet(0).getIndexAndOffset(), slot));
            list_address = Address(slot.second);
            EXPECT_TRUE(m_fixture->isAddressValid(list_address, hvk::test::MemberTestToolkit::List::c_realm));
            // its constructor failed
            discarded.setDefunct();
        }
        // The memo's reference is back as soon as the discarded object leaves its scope. The
        // list's storage is checked only after the commit.
        EXPECT_EQ(objectRefsOf(a.get()), 0u);
        EXPECT_TRUE(m_fixture->commit());
        EXPECT_FALSE(m_fixture->isAddressValid(list_address, hvk::test::MemberTestToolkit::List::c_realm));
    }

    TEST_F(ObjectTest, DestroyReleasesTagsMembersClassReferenceAndStorage)
    {
        // Square derives from the fixture's type, so the class chain has two members and a tagged
        // object carries two type tags.
        const TypeObjectSharedPtr derived_type = hvk::test::makeMemoType("Square", "shapes", "{}", m_type.get());
        const std::shared_ptr<Class> derived = classIn(m_fixture, derived_type.get());
        ASSERT_EQ(derived->getNumBases(), 1u);
        const shared_py_object friend_object = makeMemo();
        const TagIndex &tag_index = m_fixture->getResourceManager().select<TagIndex>();

        struct Case
        {
            std::uint32_t tag_refs;
            std::size_t removed_tags;
        };
        // Without tag references the object was never entered in the tag index, so dropping it
        // must queue nothing. With them something must be queued. Only whether removed_tags is
        // zero is checked below, not the number itself.
        for (const Case &c : {Case{0, 0}, Case{2, 2}}) {
            ASSERT_TRUE(tag_index.empty());
            const std::uint32_t class_refs = classRefsOf(*derived);
            TestObject object(derived);
            for (std::uint32_t i = 0; i < c.tag_refs; ++i) {
                object.incRef(true);
            }
            FixtureLock lock(m_fixture);
            object.setPreInit("friend", TypeId::MEMO_OBJECT, friend_object.get());
            object.setPreInit("x", eval("'text'").get());
            object.postInit(lock);
            // Fifty members give the index storage of its own outside the record, so the test can
            // tell whether dropping the object frees that as well.
            const Address index_address = addKVMembers(object, 50);
            ASSERT_TRUE(m_fixture->isAddressValid(index_address, 0));
            EXPECT_EQ(objectRefsOf(friend_object.get()), 1u);
            const Address address = object.getAddress();
            const UniqueAddress unique_address = object.getUniqueAddress();
            object.addExtRef();

            // One call has to undo everything the stored object held: the memo's reference, the
            // reference on its class, the record and the separate index storage. Each is checked
            // below.
            object.dropInstance(lock);
            EXPECT_EQ(objectRefsOf(friend_object.get()), 0u);
            EXPECT_EQ(classRefsOf(*derived), class_refs);
            EXPECT_FALSE(m_fixture->isAddressValid(address, 1));
            EXPECT_FALSE(m_fixture->isAddressValid(index_address, 0));
            // one type-tag removal per class of the chain is queued, none without tag references
            EXPECT_EQ(tag_index.empty(), c.removed_tags == 0);
            if (!tag_index.empty()) {
                // Discards the queued tag removals, so none is left behind in the index, which
                // each round expects to find empty.
                m_fixture->getResourceManager().select<TagIndex>().rollback();
            }
            EXPECT_TRUE(object.isDropped());
            // A dropped handle still answers for its identity and its external references, though
            // its record is gone and it no longer has a fixture.
            EXPECT_EQ(object.getUniqueAddress(), unique_address);
            EXPECT_EQ(object.getExtRefs(), 1u);
            EXPECT_FALSE(object.tryGetFixture());
        }
    }

    // Reads find the slot that holds a value, in the initializer while pending and in the tables
    // and key-value index once stored; declared members never set read None, removed ones null.
    TEST_F(ObjectTest, ReadsFindTheSlotHoldingAValueOnPendingAndStoredObjects)
    {
        // The init_vars option declares both names on the class in advance. That separates a
        // declared member that was never set, which reads None, from a removed one, which reads
        // null, and from a name the class does not know.
        const TypeObjectSharedPtr type = makeType("Reader", "{'init_vars': ['declared', 'gone']}");
        const std::shared_ptr<Class> cls = classIn(m_fixture, type.get());
        TestObject object(cls);
        {
            FixtureLock lock(m_fixture);
            object.setPreInit("x", eval("5").get());
            object.setPreInit("y", eval("7").get());
            object.setPreInit("y", eval("None").get());
            object.setPreInit("gone", eval("'text'").get());
            object.removePreInit("gone");
        }
        struct Case
        {
            const char *name;
            const char *source;  // null: reads null
            bool declared;
        };
        const Case cases[] = {
            {"x", "5", false}, {"y", "None", false}, {"declared", "None", true}, {"gone", nullptr, true},
            {"unknown", nullptr, false},
        };
        const auto check = [&](const char *when) {
            for (const Case &c : cases) {
                // Starts as the opposite of the expected answer, so the check fails if tryGet()
                // leaves the flag unwritten.
                bool declared = !c.declared;
                const shared_py_object value = object.tryGet(c.name, &declared);
                if (c.source) {
                    EXPECT_TRUE(equal(value.get(), eval(c.source).get())) << when << " " << c.name;
                    EXPECT_TRUE(equal(object.get(c.name).get(), eval(c.source).get())) << when << " " << c.name;
                } else {
                    EXPECT_EQ(value.get(), nullptr) << when << " " << c.name;
                    expectError<InputException>([&] { object.get(c.name); },
                                                std::string("Attribute not found: ") + c.name);
                }
                EXPECT_EQ(declared, c.declared) << when << " " << c.name;
            }
            // tryGetX() gives the raw entry instead of a Python object. A declared member that was
            // never set yields an entry of class NONE, while removed and unknown ones yield
            // nothing.
            const std::optional<XValue> x = object.tryGetX(object.findField("x"));
            ASSERT_TRUE(x);
            EXPECT_EQ(x->getStorageClass(), StorageClass::INT64);
            EXPECT_EQ(std::uint64_t(x->m_value), 5u);
            const std::optional<XValue> declared = object.tryGetX(object.findField("declared"));
            ASSERT_TRUE(declared);
            EXPECT_EQ(declared->getStorageClass(), StorageClass::NONE);
            EXPECT_FALSE(object.tryGetX(object.findField("gone")));
            EXPECT_FALSE(object.tryGetX(object.findField("unknown")));
        };
        // The same checks run before and after postInit(), because callers must get the same
        // answers whether the values are still in the initializer or already in the record.
        check("pending");
        FixtureLock lock(m_fixture);
        object.postInit(lock);
        check("stored");

        addKVMembers(object, 3);
        EXPECT_TRUE(equal(object.tryGet("kv2").get(), eval("2").get()));
        // Lets go of the handle's hold on the record, so the next read has to find the index again
        // from what the record stores.
        object.detach();
        EXPECT_TRUE(equal(object.tryGet("kv1").get(), eval("1").get()));

        object.dropInstance(lock);
        // Looking up a field and reading a member report a dropped object with different messages,
        // and both are part of what is tested.
        expectError<InputException>([&] { object.findField("x"); }, "Object does not exist");
        expectError<InputException>([&] { object.get("x"); }, "Object is no longer accessible");
    }

    // Without the index's storage freed, every cycle would leave its b-index behind.
    TEST_F(ObjectTest, DestroyedKeyValueIndexesKeepTheSpaceBounded)
    {
        std::uint64_t low = UINT64_MAX;
        std::uint64_t high = 0;
        // Each round creates an object with a 50-entry index and destroys both, and the lowest and
        // highest index addresses are kept. If the space is reused, the addresses stay within
        // 65536 of each other over the 1000 rounds. The commit every tenth round is made before
        // the lock is taken.
        for (int i = 0; i < 1000; ++i) {
            if (i % 10 == 0) {
                EXPECT_TRUE(m_fixture->commit());
            }
            FixtureLock lock(m_fixture);
            TestObject object(m_class);
            object.postInit(lock);
            const KV_Address index_address = addKVMembers(object, 50);
            low = std::min(low, index_address.m_first);
            high = std::max(high, index_address.m_first);
            object.destroy();
        }
        EXPECT_LT(high - low, 65536u) << high - low;
    }

    TEST_F(ObjectTest, HandlesCommitDetachAndOutliveTheirFixture)
    {
        std::unique_ptr<TestObject> object = make({{"x", "1"}});
        {
            FixtureLock lock(m_fixture);
            object->incRef(false);
            object->_touch();
        }
        EXPECT_TRUE(object->isTouched());
        // Committing the handle clears its touched state and detaches it from the record. The read
        // that follows has to attach it again by itself.
        object->commit();
        EXPECT_FALSE(object->isTouched());
        EXPECT_FALSE(object->getHandle().isAttached());
        EXPECT_TRUE(equal(read(*object, "x").get(), eval("1").get()));
        object->detach();
        EXPECT_FALSE(object->getHandle().isAttached());
        EXPECT_FALSE(object->hasKV_Index());
        try {
            object->moveTo(m_fixture);
            ADD_FAILURE() << "moved";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented");
        }

        // A write under another prefix's lock is refused and writes nothing.
        {
            const swine_ptr<Fixture> other = open("b");
            FixtureLock other_lock(other);
            // The lock covers prefix b while the object lives in a, so the write must be refused
            // before it changes anything. The read after it confirms that x is still 1.
            expectError<InternalException>([&] { object->set(other_lock, "x", eval("5").get()); },
                                           "Object is no longer accessible");
        }
        EXPECT_TRUE(equal(read(*object, "x").get(), eval("1").get()));

        // A pending handle whose fixture goes, and a stored one, which no longer reads its record.
        const auto location = object->findField("x");
        auto pending = std::make_unique<TestObject>(m_class);
        m_class.reset();
        m_fixture = {};
        m_workspace->close(false);
        expectError<InternalException>([&] { object->getFixture(); }, "Object is no longer accessible");
        expectError<InternalException>([&] { object->tryGet(location); }, "Object is no longer accessible");
        EXPECT_FALSE(object->tryGetFixture());
        // Both handles are destroyed after their workspace has been closed, one pending and one
        // stored. Neither destructor may depend on the fixture still being there.
        pending.reset();
        object.reset();
        m_workspace = hvk::test::makeCollectingWorkspace(m_root);
        m_fixture = open("a");
    }

}

namespace hvk::object_model
{

    namespace
    {
        using Slots = std::vector<std::pair<StorageClass, std::uint64_t>>;

        // What each entry of the member's MemberID finds: (class, value) or (UNDEFINED, 0)
        // when no table has its field index.
        Slots slotsOf(TestObject &object, const std::string &name)
        {
            // The result has one element per entry of the MemberID, in its order. For the members
            // tested below, the packed entry comes first and the regular one second.
            Slots slots;
            const MemberID member_id = object.getType().findField(name).first;
            for (const auto &entry : member_id) {
                std::pair<StorageClass, Value> out{StorageClass::UNDEFINED, 0};
                TestObject::SlotState state;
                if (!object.tryFindMemberAt(entry, out, state)) {
                    // Resets the output after a miss, so a slot that was not found looks the same
                    // each time, whatever the search left in it.
                    out = {StorageClass::UNDEFINED, 0};
                }
                slots.emplace_back(out);
            }
            return slots;
        }
    }

    // Writes overwrite slots in place; the record keeps its address and size, and values read
    // back, also after a reopen.
    TEST_F(ObjectTest, InPlaceWritesOfMixedTypesKeepTheRecordsAddressAndSize)
    {
        addFields("x", 10);
        std::unique_ptr<TestObject> object = make({{"x0", "1"}, {"x1", "2"}, {"x9", "3"}});
        {
            // Confirms that the chosen members really spread over both tables: x0 and x1 lie
            // together in PosVT, while x9 is far enough away to become the only IndexVT entry.
            const FieldLayout layout = object->getFieldLayout();
            ASSERT_FALSE(layout.m_pos_vt.empty());
            ASSERT_EQ(layout.m_index_vt.size(), 1u);
        }
        const Address address = object->getAddress();
        const std::uint64_t size = object->getHandle()->sizeOf();
        const char *values[] = {"1", "2.5", "'text'", "None", "True", "False", "-7", "10**12"};
        const char *names[] = {"x0", "x1", "x9", "y"};
        std::map<std::string, const char *> model;
        for (int i = 0; i < 1000; ++i) {
            const char *name = names[i % 4];
            // The same name returns every 4 steps, and by then the value index has moved by 29,
            // which is 5 modulo 8. So x0 takes the values 0, 5, 2, 7 and so on, and each name
            // meets all eight values within 32 steps, with a different type following most times.
            const char *value = values[(i * 7 + i / 4) % 8];
            write(*object, name, value);
            model[name] = value;
            ASSERT_TRUE(reads(*object, name, value)) << i;
            if (i % 100 == 99) {
                EXPECT_TRUE(m_fixture->commit());
                // From time to time the handle is committed, so that later writes start from a
                // detached record as well as from an attached one.
                object->commit();
            }
            ASSERT_EQ(object->getAddress(), address);
            // The size stays fixed even for y, which was not set before materialisation, because a
            // member without a table slot goes to the key-value index.
            ASSERT_EQ(object->getHandle()->sizeOf(), size);
        }
        for (const auto &[name, value] : model) {
            EXPECT_TRUE(reads(*object, name, value));
        }
        {
            FixtureLock lock(m_fixture);
            object->incRef(false);
        }
        object.reset();
        reopen();
        TestObject reopened(m_fixture, address, m_class, with_type_hint());
        for (const auto &[name, value] : model) {
            EXPECT_TRUE(reads(reopened, name, value));
        }
    }

    // int -> None -> int moves the value between the regular slot and the packed sub-slot, in
    // each table.
    TEST_F(ObjectTest, AValueMovesBetweenItsRegularSlotAndItsPackedSubSlot)
    {
        addFields("x", 10);
        std::unique_ptr<TestObject> object = make({{"x0", "1"}, {"x9", "2"}});
        // k is written after the record was made, which puts it in the key-value index. The loop
        // then covers all three tables: x0 in PosVT, x9 in IndexVT and k in the index.
        write(*object, "k", "3");
        for (const char *name : {"x0", "x9", "k"}) {
            write(*object, name, "None");
            EXPECT_TRUE(reads(*object, name, "None")) << name;
            Slots slots = slotsOf(*object, name);
            ASSERT_EQ(slots.size(), 2u) << name;
            const FieldID packed = object->getType().findField(name).first.tryGet(2);
            // packed entry first: present with code None; the regular slot emptied
            EXPECT_EQ(slots[0].first, StorageClass::PACK_2) << name;
            // The three bits equal 4: the presence bit is set and the code is 0, which is None.
            // The regular slot must be empty at the same time, as two live slots would leave two
            // values for one member.
            EXPECT_EQ((slots[0].second >> (3 * packed.getOffset())) & 7, 4u) << name;
            EXPECT_EQ(slots[1].first, StorageClass::UNDEFINED) << name;

            write(*object, name, "5");
            EXPECT_TRUE(reads(*object, name, "5")) << name;
            slots = slotsOf(*object, name);
            // Only the presence bit has to be clear now. The code bits mean nothing without it.
            EXPECT_EQ((slots[0].second >> (3 * packed.getOffset())) & 4, 0u) << name;
            EXPECT_EQ(slots[1].first, StorageClass::INT64) << name;
        }
        // the key-value member's regular entry went and came back
        const std::uint32_t k_index = m_class->findField("k").first.tryGet(0).getIndex();
        const FieldLayout layout = object->getFieldLayout();
        // Exactly one entry, so writing the integer back did not leave a second one beside the
        // first.
        EXPECT_EQ(std::count(layout.m_kv_index.begin(), layout.m_kv_index.end(),
                             FieldLayout::Entry(k_index, StorageClass::INT64)),
                  1);
    }

    // Packed members sharing one PACK_2 value keep each other's sub-slots, whichever table holds
    // the value.
    TEST_F(ObjectTest, PackedMembersOfOneValueKeepEachOthersSubSlots)
    {
        // Each case steers the shared packed value into one table by what exists before
        // materialisation. A 64-bit value has room for 21 sub-slots of three bits, so the 30
        // fields of the second case overflow the first packed value, and p and q land in a later
        // one.
        struct Case
        {
            const char *table;
            int fields;                                               // regular fields made first
            std::vector<std::pair<std::string, std::string>> pending;  // before materialisation
        };
        const Case cases[] = {
            {"pos_vt", 0, {{"p", "True"}, {"q", "False"}}},
            // the fields' own packed sub-slots fill the first packed value
            {"index_vt", 30, {{"x0", "1"}, {"p", "True"}, {"q", "False"}}},
            {"kv_index", 0, {{"x0", "1"}}},
        };
        int n = 0;
        for (const Case &c : cases) {
            // A class of its own for each case starts the field numbering afresh, since the
            // numbering decides which table is used.
            m_class = classIn(m_fixture, makeType("Packed" + std::to_string(n++)).get());
            addFields("x", c.fields);
            std::unique_ptr<TestObject> object = make(c.pending, m_class);
            std::map<std::string, const char *> model = {{"p", nullptr}, {"q", nullptr}};
            for (const auto &[name, source] : c.pending) {
                if (name != "x0") {
                    model[name] = source == "True" ? "True" : "False";
                }
            }
            const std::pair<const char *, const char *> steps[] = {
                {"p", "True"}, {"q", "False"}, {"p", "None"}, {"q", "True"}, {"p", "False"}, {"q", nullptr},
                {"p", "True"}, {"q", "None"},
            };
            for (const auto &[name, value] : steps) {
                write(*object, name, value);
                model[name] = value;
                // Both members are read after each write, not just the one written, because the
                // fault to catch is a write to one sub-slot disturbing its neighbour in the same
                // 64-bit value.
                for (const auto &[other, expected] : model) {
                    EXPECT_TRUE(reads(*object, other, expected)) << c.table << " after " << name;
                }
            }
            const std::uint32_t index = m_class->findField("p").first.tryGet(2).getIndex();
            // The test only means something if p and q share one packed value, so this is checked
            // and not taken for granted.
            EXPECT_EQ(m_class->findField("q").first.tryGet(2).getIndex(), index) << c.table;
            const FieldLayout layout = object->getFieldLayout();
            const bool in_index_vt =
                std::count(layout.m_index_vt.begin(), layout.m_index_vt.end(), FieldLayout::Entry(index, StorageClass::PACK_2));
            const bool in_kv =
                std::count(layout.m_kv_index.begin(), layout.m_kv_index.end(), FieldLayout::Entry(index, StorageClass::PACK_2));
            // For the pos_vt case both flags must be false, which leaves PosVT as the place of the
            // packed value.
            EXPECT_EQ(in_index_vt, std::string(c.table) == "index_vt") << c.table;
            EXPECT_EQ(in_kv, std::string(c.table) == "kv_index") << c.table;
        }
    }

    // Members beyond both tables go to the key-value index, whose first entry lives in the
    // record; the record names every later form.
    TEST_F(ObjectTest, TheKeyValueIndexGrowsFromTheRecordThroughItsForms)
    {
        std::unique_ptr<TestObject> object = make({{"x0", "1"}});
        const std::uint64_t size = object->getHandle()->sizeOf();
        // All thirteen bytes are zero as long as the object has no key-value index.
        EXPECT_EQ(kvBytes(*object), std::vector<std::uint8_t>(13, 0));

        write(*object, "k0", "100");
        const XValue first(m_class->findField("k0").first.tryGet(0).getIndex(),
                           static_cast<std::uint8_t>(StorageClass::INT64), 100);
        // A single entry needs no storage of its own: its 12 bytes are placed in the record where
        // an index address would otherwise be, followed by form 1. The expected bytes are
        // therefore the raw image of the XValue itself.
        std::vector<std::uint8_t> expected(reinterpret_cast<const std::uint8_t *>(&first),
                                           reinterpret_cast<const std::uint8_t *>(&first) + 12);
        expected.push_back(1);
        EXPECT_EQ(kvBytes(*object), expected);

        write(*object, "k1", "101");
        const std::vector<std::uint8_t> second = kvBytes(*object);
        // With a second entry the form becomes 2 and the 12 bytes no longer hold the first entry
        // but the identity of a separate index, which must agree with the address that index
        // reports.
        EXPECT_EQ(second[12], 2);
        EXPECT_NE(std::vector<std::uint8_t>(second.begin(), second.begin() + 12),
                  std::vector<std::uint8_t>(expected.begin(), expected.begin() + 12));
        ASSERT_TRUE(object->tryGetKV_Index());
        EXPECT_EQ(object->tryGetKV_Index()->getAddress().m_first, Address(object->getHandle()->getKVAddress()).m_value);

        std::set<int> forms = {1, 2};
        // k2 to k199 are added one by one, and the form byte is noted each time. All six forms
        // must have been met by 200 entries. The detaches at 50, 100 and 150 make the growth go on
        // from an index reopened through the record.
        for (int i = 2; i < 200; ++i) {
            write(*object, "k" + std::to_string(i), std::to_string(100 + i).c_str());
            forms.insert(kvBytes(*object)[12]);
            if (i % 50 == 0) {
                object->detach();
            }
        }
        EXPECT_EQ(forms, (std::set<int>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(object->getHandle()->sizeOf(), size);

        // a removed member stays as DELETED, reads absent and is no longer listed
        write(*object, "k5", nullptr);
        const std::uint32_t k5 = m_class->findField("k5").first.tryGet(0).getIndex();
        const FieldLayout layout = object->getFieldLayout();
        // Still 200 entries, since the removed one is only marked. The member listing below also
        // has 200 names, but for another reason: x0 and k0 to k199 make 201, less k5.
        EXPECT_EQ(layout.m_kv_index.size(), 200u);
        EXPECT_TRUE(std::count(layout.m_kv_index.begin(), layout.m_kv_index.end(),
                               FieldLayout::Entry(k5, StorageClass::DELETED)));
        EXPECT_TRUE(reads(*object, "k5", nullptr));
        expectError<InputException>([&] { object->get("k5"); }, "Attribute not found: k5");
        EXPECT_EQ(object->getMembers().count("k5"), 0u);
        EXPECT_EQ(object->getMembers().size(), 200u);

        const Address address = object->getAddress();
        {
            FixtureLock lock(m_fixture);
            object->incRef(false);
        }
        object.reset();
        reopen();
        TestObject reopened(m_fixture, address, m_class, with_type_hint());
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(reads(reopened, "k" + std::to_string(i), i == 5 ? nullptr : std::to_string(100 + i).c_str()))
                << i;
        }
        // the removed member is written again in its entry
        write(reopened, "k5", "'back'");
        EXPECT_TRUE(reads(reopened, "k5", "'back'"));
    }

    TEST_F(ObjectTest, RemoveMarksSlotsDeletedAndRefusesMembersWithoutOne)
    {
        addFields("f", 3);
        FixtureLock lock(m_fixture);
        m_class->addField("far", 0);
        std::unique_ptr<TestObject> object = make({{"f0", "1"}, {"f2", "3"}});
        // Setting f0 and f2 creates a PosVT of three slots, with f1 as an empty gap between them.
        // The position in m_pos_vt then follows the order in which the fields were added.
        ASSERT_EQ(object->getFieldLayout().m_pos_vt.size(), 3u);

        // never set, inside the PosVT: its empty slot is marked
        object->remove(lock, "f1");
        EXPECT_EQ(object->getFieldLayout().m_pos_vt[1], StorageClass::DELETED);
        EXPECT_TRUE(reads(*object, "f1", nullptr));
        object->remove(lock, "f0");
        EXPECT_EQ(object->getFieldLayout().m_pos_vt[0], StorageClass::DELETED);
        EXPECT_TRUE(reads(*object, "f0", nullptr));
        EXPECT_TRUE(reads(*object, "f2", "3"));

        expectError<InputException>([&] { object->remove(lock, "nowhere"); }, "Attribute not found: nowhere");
        // far is a field of the class, but this object has no slot for it in any table, so there
        // is nothing to mark. It is refused with the same message as a name the class does not
        // know.
        expectError<InputException>([&] { object->remove(lock, "far"); }, "Attribute not found: far");
        // a null value removes
        object->set(lock, "f2", static_cast<PyObject *>(nullptr));
        EXPECT_TRUE(reads(*object, "f2", nullptr));

        // writes need a record
        TestObject pending(m_class);
        // A pending object takes its values through setPreInit(). Here set() and remove() are
        // refused before there is a record, and set() again, with the same message, after the
        // object is dropped.
        expectError<InputException>([&] { pending.set(lock, "f0", eval("1").get()); }, "Object not initialized");
        expectError<InputException>([&] { pending.remove(lock, "f0"); }, "Object not initialized");
        object->dropInstance(lock);
        expectError<InputException>([&] { object->set(lock, "f0", eval("1").get()); }, "Object not initialized");
    }

    // The value is made before any slot changes: a failing conversion leaves the member as it
    // was, wherever it lives and whichever slot the new value would take.
    TEST_F(ObjectTest, AFailingConversionLeavesTheOldValue)
    {
        addFields("x", 10);
        std::unique_ptr<TestObject> object = make({{"x0", "1"}, {"x9", "2"}, {"n", "None"}});
        write(*object, "k", "3");
        write(*object, "kn", "None");
        const std::pair<const char *, const char *> members[] = {
            {"x0", "1"}, {"x9", "2"}, {"k", "3"}, {"n", "None"}, {"kn", "None"}};
        // The layout and the raw index bytes are noted beforehand, so the test also catches a slot
        // or entry that was reserved for the new value and left behind, which reading the old
        // members would not show.
        const FieldLayout before = object->getFieldLayout();
        const std::vector<std::uint8_t> kv_before = kvBytes(*object);
        FixtureLock lock(m_fixture);
        for (const auto &[name, value] : members) {
            // Claims that a string is an integer, so the conversion throws. The second call does
            // the same for a member the object does not have yet, which must not gain a slot from
            // the attempt.
            EXPECT_ANY_THROW(object->set(lock, name, TypeId::INTEGER, eval("'text'").get())) << name;
            EXPECT_ANY_THROW(object->set(lock, name + std::string("_new"), TypeId::INTEGER, eval("'x'").get()));
            for (const auto &[other, other_value] : members) {
                EXPECT_TRUE(reads(*object, other, other_value)) << "after " << name;
            }
        }
        const FieldLayout after = object->getFieldLayout();
        EXPECT_EQ(after.m_pos_vt, before.m_pos_vt);
        EXPECT_EQ(after.m_index_vt, before.m_index_vt);
        EXPECT_EQ(after.m_kv_index, before.m_kv_index);
        EXPECT_EQ(kvBytes(*object), kv_before);
    }

}

namespace hvk::object_model
{

    // Listing and walking members, on pending and stored objects.
    TEST_F(ObjectTest, MembersAreListedAndWalkedFromEveryTable)
    {
        addFields("x", 10);
        const std::vector<std::pair<std::string, std::string>> pending = {
            {"x0", "1"}, {"x9", "'far'"}, {"t", "True"}, {"n", "None"}, {"gone", "2"}, {"gone_flag", "False"}};
        TestObject object(m_class);
        FixtureLock lock(m_fixture);
        for (const auto &[name, source] : pending) {
            object.setPreInit(name, eval(source).get());
        }
        object.removePreInit("gone");
        object.removePreInit("gone_flag");
        const std::set<std::string> listed = {"x0", "x9", "t", "n"};
        // the stored record keeps the pending removals' packed sub-slots, marked deleted
        // pending: the initializer's values, removed ones left out
        EXPECT_EQ(object.getMembers(), listed);
        // A pending object has no record and so no table layout to report, although it can already
        // list and walk its members.
        EXPECT_TRUE(object.getFieldLayout().m_pos_vt.empty());
        std::map<std::string, shared_py_object> walked;
        EXPECT_TRUE(object.forAllValues([&](const std::string &name, shared_py_object value) {
            walked[name] = std::move(value);
            return true;
        }));
        // Four values: x0, x9, t and n. The two removed before materialisation are left out.
        EXPECT_EQ(walked.size(), 4u);
        EXPECT_EQ(walked["n"].get(), Py_None);

        object.postInit(lock);
        object.set(lock, "k", eval("3").get());
        object.set(lock, "kt", eval("True").get());
        // stored: a packed member removed afterwards keeps its listing
        object.remove(lock, "t");
        std::set<std::string> stored = {"x0", "x9", "t", "n", "k", "kt", "gone", "gone_flag"};
        EXPECT_EQ(object.getMembers(), stored);
        walked.clear();
        EXPECT_TRUE(object.forAllValues([&](const std::string &name, shared_py_object value) {
            walked[name] = std::move(value);
            return true;
        }));
        // Five of the eight listed names have a value: x0, x9, n, k and kt. The packed members
        // marked deleted (t, gone and gone_flag) are still listed, because their sub-slots remain,
        // but the walk over values skips them.
        EXPECT_EQ(walked.size(), 5u);
        EXPECT_EQ(walked.count("t"), 0u);
        EXPECT_EQ(walked.count("gone"), 0u);
        EXPECT_EQ(walked["kt"].get(), Py_True);
        EXPECT_TRUE(equal(walked["x9"].get(), eval("'far'").get()));

        // the walk stops at the first false answer
        for (std::size_t stop = 1; stop <= stored.size(); ++stop) {
            std::size_t calls = 0;
            const bool completed = object.forAll([&](const std::string &, const XValue &, std::uint32_t) {
                // Answers false on call number stop. With stop equal to 8 the refusal comes on the
                // very last entry, and forAll() must still report that the walk was not completed.
                return ++calls < stop;
            });
            EXPECT_FALSE(completed) << stop;
            EXPECT_EQ(calls, stop);
        }
        TestObject empty(m_class);
        empty.postInit(lock);
        // With nothing to visit the walk counts as completed, so the result is true although the
        // callback would answer false.
        EXPECT_TRUE(empty.forAll([](const std::string &, const XValue &, std::uint32_t) -> bool {
            ADD_FAILURE() << "called";
            return false;
        }));
        EXPECT_TRUE(empty.getMembers().empty());
    }

    TEST_F(ObjectTest, AnObjectReferenceIsReadAsTheRequestedType)
    {
        const shared_py_object target = makeMemo();
        std::unique_ptr<TestObject> object = make({{"x", "4"}});
        {
            FixtureLock lock(m_fixture);
            object->set(lock, "friend", TypeId::MEMO_OBJECT, target.get());
        }
        PyTypeObject *type = m_type.get();
        // Cleared first, so that a type left over from an earlier unload can't satisfy the check
        // below.
        MemberTestToolkit::lastUnloadedAs() = nullptr;
        EXPECT_EQ(object->tryGetAs("friend", type).get(), target.get());
        EXPECT_EQ(MemberTestToolkit::lastUnloadedAs(), type);
        // The requested type matters for object references only. An integer member reads as usual,
        // and an unknown name gives null.
        EXPECT_TRUE(equal(object->tryGetAs("x", type).get(), eval("4").get()));
        EXPECT_EQ(object->tryGetAs("nowhere", type).get(), nullptr);
        // the reference is the member's: replacing and removing it give it back
        EXPECT_EQ(objectRefsOf(target.get()), 1u);
        write(*object, "friend", "None");
        EXPECT_EQ(objectRefsOf(target.get()), 0u);
    }

    TEST_F(ObjectTest, EqualityComparesMemberValuesBothWays)
    {
        struct Case
        {
            std::vector<std::pair<std::string, const char *>> a;
            std::vector<std::pair<std::string, const char *>> b;
            bool equal;
        };
        const Case cases[] = {
            {{{"x", "1"}, {"s", "'t'"}, {"n", "None"}}, {{"n", "None"}, {"s", "'t'"}, {"x", "1"}}, true},
            {{{"x", "1"}}, {{"x", "1"}, {"y", "2"}}, false},
            {{{"x", "1"}, {"f", "True"}}, {{"x", "1"}, {"f", "True"}, {"g", "False"}}, false},
            {{{"x", "1"}, {"k", "5"}}, {{"x", "1"}}, false},
            {{{"x", "1"}, {"k", "5"}}, {{"x", "1"}, {"k", "5"}}, true},
            {{{"x", "1"}}, {{"x", "2"}}, false},
            {{{"f", "True"}}, {{"f", "False"}}, false},
            // removed in both: equal; removed in one: not
            {{{"x", "1"}, {"f", nullptr}}, {{"x", "1"}, {"f", nullptr}}, true},
            {{{"x", "1"}, {"f", nullptr}, {"g", "True"}}, {{"x", "1"}, {"g", "True"}}, true},
            {{{"x", "1"}, {"f", "True"}, {"f", nullptr}}, {{"x", "1"}, {"f", "True"}}, false},
        };
        int n = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(n);
            m_class = classIn(m_fixture, makeType("Equal" + std::to_string(n++)).get());
            // members k* are written after materialisation, into the key-value index
            const auto build = [&](const std::vector<std::pair<std::string, const char *>> &members) {
                // Each object starts with x, f and g set and then removed, so both sides have the
                // same slots before the members of the case are written. What differs afterwards
                // comes from the case alone. In each case equality is asked in both directions,
                // since walking only one side would miss a member that just the other one has, as
                // with y in the second case.
                std::unique_ptr<TestObject> object = make({{"x", "0"}, {"f", "None"}, {"g", "None"}}, m_class);
                for (const char *name : {"f", "g"}) {
                    write(*object, name, nullptr);
                }
                write(*object, "x", nullptr);
                for (const auto &[name, value] : members) {
                    write(*object, name, value);
                }
                return object;
            };
            std::unique_ptr<TestObject> a = build(c.a);
            std::unique_ptr<TestObject> b = build(c.b);
            // Makes sure that two separate records are compared and that equality does not come
            // from a shared address.
            EXPECT_NE(a->getAddress(), b->getAddress());
            EXPECT_EQ(a->equalTo(*b), c.equal);
            EXPECT_EQ(b->equalTo(*a), c.equal);
            EXPECT_TRUE(a->equalTo(*a));
        }

        std::unique_ptr<TestObject> plain = make({{"x", "1"}});
        std::unique_ptr<TestObject> other = make({{"x", "1"}}, classIn(m_fixture, makeType("Other").get()));
        // Equal member values are not enough: objects of different classes are unequal.
        EXPECT_FALSE(plain->equalTo(*other));
        TestObject pending(m_class);
        expectError<InputException>([&] { plain->equalTo(pending); }, "Object not initialized");
        expectError<InputException>([&] { pending.equalTo(*plain); }, "Object not initialized");
        FixtureLock lock(m_fixture);
        other->dropInstance(lock);
        expectError<InputException>([&] { plain->equalTo(*other); }, "Object does not exist");
    }

    // Two states of one object with equal tables differ only by their key-value indexes.
    TEST_F(ObjectTest, TwoStatesOfOneObjectAreComparedByTheirKeyValueIndexes)
    {
        std::unique_ptr<TestObject> object = make({{"x", "1"}});
        write(*object, "k", "5");
        {
            FixtureLock lock(m_fixture);
            object->incRef(false);
        }
        // The view opened below shows the committed state, so the object and its index entry must
        // be committed before it is taken.
        EXPECT_TRUE(m_fixture->commit());
        object->commit();
        const std::shared_ptr<WorkspaceView> view = m_workspace->getWorkspaceView();
        const swine_ptr<Fixture> snapshot = view->getFixture(PrefixName("a"));
        TestObject past(snapshot, object->getAddress());
        // The past object was opened without a class hint, so its class has to be loaded before
        // members can be compared.
        past.unloadType();
        EXPECT_TRUE(object->equalTo(past));
        EXPECT_TRUE(past.equalTo(*object));

        write(*object, "k", "6");
        EXPECT_FALSE(object->equalTo(past));
        EXPECT_FALSE(past.equalTo(*object));
        // Equality goes by value: once k is 5 again, the object matches its past state although it
        // was written twice in between.
        write(*object, "k", "5");
        EXPECT_TRUE(object->equalTo(past));
        // a table that differs decides at once
        write(*object, "x", "2");
        EXPECT_FALSE(object->equalTo(past));
    }

}

namespace hvk::object_model
{

    // Random writes and removals of one object's members, over every fidelity and table, with
    // commits, detaches and reopens, against a plain model: after every step the record keeps
    // its size, each member reads as the model says and each referenced object counts one
    // reference per member that refers to it.
    TEST_F(ObjectTest, RandomWritesAgreeWithAModel)
    {
        // values 0..6 are Python sources; 7 and 8 refer to the two target objects
        const char *sources[] = {"1", "-5", "2.5", "'s'", "None", "True", "False"};
        // Seven literal sources and two object references. A value number v of 7 or more stands
        // for targets[v - 7].
        constexpr int c_values = 9;
        const std::vector<std::string> names = {"x0", "x1", "x5", "x12", "x29", "p", "q", "k0", "k1", "k2",
                                                "k3", "k4", "k5", "kp", "kq"};
        std::vector<unsigned> seeds = {1, 2, 3, 20261216};
        if (const char *extra = std::getenv("HALVEK_OBJECT_SEED")) {
            // The environment variable replaces the whole list, so a single failing run can be
            // repeated from the seed printed below. Its text must be a number, otherwise
            // std::stoul throws.
            seeds = {static_cast<unsigned>(std::stoul(extra))};
        }
        for (const unsigned seed : seeds) {
            std::cout << "seed " << seed << std::endl;
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            m_class = classIn(m_fixture, m_type.get());
            // All seeds use the same type, and the class persists in the prefix, so the thirty x
            // fields are added only once.
            if (!m_class->findField("x29").first.tryGet(0)) {
                addFields("x", 30);
            }
            // the two targets, each kept alive by a reference of its own
            std::vector<shared_py_object> targets = {makeMemo(), makeMemo()};
            std::vector<Address> target_addresses;
            for (const shared_py_object &target : targets) {
                FixtureLock lock(m_fixture);
                // This extra reference keeps a target from the collector even when no member
                // refers to it. It is also why check() expects one more than the number of
                // referring members.
                MemberTestToolkit::extract<MemberTestToolkit::MemoObject>(target.get()).incRef(false);
                target_addresses.push_back(MemberTestToolkit::extract<MemberTestToolkit::MemoObject>(target.get()).getAddress());
            }
            std::map<std::string, int> model;  // name -> value number; absent: no value
            std::unique_ptr<TestObject> object = std::make_unique<TestObject>(m_class);
            const auto pendingValue = [&](int v) -> std::pair<TypeId, shared_py_object> {
                if (v >= 7) {
                    return {TypeId::MEMO_OBJECT, targets[v - 7]};
                }
                return {MemberTestToolkit::getTypeManager().getTypeId(eval(sources[v]).get()), eval(sources[v])};
            };
            {
                FixtureLock lock(m_fixture);
                // These four are set before materialisation and so fix the record's tables. The
                // other names find room in those tables or go to the key-value index.
                for (const char *name : {"x0", "x12", "p", "x29"}) {
                    const int v = static_cast<int>(rng() % c_values);
                    const auto [type_id, value] = pendingValue(v);
                    object->setPreInit(name, type_id, value.get());
                    model[name] = v;
                }
                object->postInit(lock);
                object->incRef(false);
            }
            const Address address = object->getAddress();
            const std::uint64_t size = object->getHandle()->sizeOf();
            // ASSERT macros inside a lambda leave only the lambda, so a failure here does not end
            // the test. The main loop looks at HasFatalFailure() after each step for that reason.
            const auto check = [&](int step) {
                ASSERT_EQ(object->getHandle()->sizeOf(), size) << step;
                for (const std::string &name : names) {
                    const shared_py_object value = object->tryGet(name);
                    const auto found = model.find(name);
                    if (found == model.end()) {
                        ASSERT_EQ(value.get(), nullptr) << name << " at step " << step;
                    } else if (found->second >= 7) {
                        ASSERT_EQ(value.get(), targets[found->second - 7].get()) << name << " at step " << step;
                    } else {
                        ASSERT_TRUE(reads(*object, name, sources[found->second])) << name << " at step " << step;
                    }
                }
                for (int t = 0; t < 2; ++t) {
                    const auto refs = static_cast<std::uint32_t>(std::count_if(
                        model.begin(), model.end(), [&](const auto &entry) { return entry.second == 7 + t; }));
                    ASSERT_EQ(objectRefsOf(targets[t].get()), refs + 1) << "target " << t << " at step " << step;
                }
            };
            check(0);
            for (int step = 1; step <= 400; ++step) {
                const std::string &name = names[rng() % names.size()];
                // Splits 0 to 99 into 70 parts writes, 15 removals, 7 commits, 5 detaches and 3
                // reopens.
                const unsigned action = rng() % 100;
                if (action < 70) {
                    const int v = static_cast<int>(rng() % c_values);
                    const auto [type_id, value] = pendingValue(v);
                    FixtureLock lock(m_fixture);
                    object->set(lock, name, type_id, value.get());
                    model[name] = v;
                } else if (action < 85) {
                    // Only a member with a value is removed, since remove() throws for one that
                    // has no slot.
                    if (model.count(name)) {
                        FixtureLock lock(m_fixture);
                        object->remove(lock, name);
                        model.erase(name);
                    }
                } else if (action < 92) {
                    m_fixture->commit();
                    object->commit();
                } else if (action < 97) {
                    object->detach();
                } else {
                    // The object and the memo wrappers are dropped before the workspace is closed.
                    // The commit comes first, so reopen() is told to expect nothing further to
                    // write. Afterwards the object and both targets are loaded again by address,
                    // because check() compares Python pointers with the current wrappers.
                    object.reset();
                    targets.clear();
                    m_fixture->commit();
                    reopen(false);
                    object = std::make_unique<TestObject>(m_fixture, address, m_class, with_type_hint());
                    for (const Address target : target_addresses) {
                        targets.push_back(MemberTestToolkit::unloadObject(m_fixture, target, getClassFactory(*m_fixture), 0, {}));
                    }
                }
                check(step);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            FixtureLock lock(m_fixture);
            object->dropInstance(lock);
            for (const shared_py_object &target : targets) {
                // Dropping the object gives back the references of whatever members were left, so
                // each target keeps only the one it was given at the start.
                EXPECT_EQ(objectRefsOf(target.get()), 1u);
            }
        }
    }

}

namespace hvk::object_model
{

    // Every allocation and every page mapping of a write failed in turn: the object reads as
    // before, also once its mappings and cached index are dropped; the run that completes
    // reads the new value.
    TEST_F(ObjectTest, AWriteThatFailsAnywhereLeavesTheObjectAsItWas)
    {
        struct Case
        {
            const char *what;
            // The number of existing members decides what the write runs into: no index yet, an
            // entry inside the record, or a separate index of increasing size.
            int kv_members;     // k0 .. k<n-1> (ints) before the write
            const char *name;   // the member written
            const char *value;
        };
        const Case cases[] = {
            {"first key-value member", 0, "k0", "7"},
            {"second key-value member", 1, "k1", "7"},
            {"key-value member into a sorted vector", 4, "k4", "7"},
            {"key-value member into a b-index", 48, "k48", "7"},
            {"key-value slot move to a new packed value", 4, "k2", "None"},
            {"key-value slot move back", 4, "k3", "True"},
            {"table slot move", 0, "x0", "None"},
        };
        int n = 0;
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(point) + ": " + c.what);
                m_class = classIn(m_fixture, makeType("Failing" + std::to_string(n++)).get());
                std::unique_ptr<TestObject> object = make({{"x0", "1"}, {"t", "True"}}, m_class);
                std::map<std::string, std::string> model = {{"x0", "1"}, {"t", "True"}};
                for (int i = 0; i < c.kv_members; ++i) {
                    const std::string name = "k" + std::to_string(i);
                    write(*object, name, std::to_string(i).c_str());
                    model[name] = std::to_string(i);
                }
                // The case is recognised by its label, so changing that text in the table above
                // would silently skip this preparation.
                if (std::string(c.what) == "key-value slot move back") {
                    write(*object, c.name, "None");
                    model[c.name] = "None";
                }
                {
                    FixtureLock lock(m_fixture);
                    object->incRef(false);
                }
                // Commits the prefix first, then the handle, and finally detaches it, so the next
                // access has to map the record again and rebuild its view of the index from what
                // was stored.
                const auto settle = [&] {
                    m_fixture->commit();
                    object->commit();
                    object->detach();
                };
                const auto readsAsModel = [&](const char *when) {
                    for (const auto &[name, value] : model) {
                        EXPECT_TRUE(reads(*object, name, value.c_str())) << when;
                    }
                    // When the case adds a new member, the model does not contain it until the
                    // write has succeeded. Until then it must read as absent, not as half written.
                    if (!model.count(c.name)) {
                        EXPECT_TRUE(reads(*object, c.name, nullptr)) << when;
                    }
                };
                // Begins the write from a detached handle, so that the mappings it needs are made
                // during the write, where they can be made to fail.
                settle();
                const std::uint64_t failures = hvk::test::forEachFailure(
                    point,
                    [&](std::uint64_t) {
                        // The lock is held for the attempt alone and is released when the
                        // exception leaves the lambda, so settle() below commits without it.
                        FixtureLock lock(m_fixture);
                        object->set(lock, c.name, eval(c.value).get());
                    },
                    [&](std::uint64_t k, bool failed) {
                        if (failed) {
                            SCOPED_TRACE("failing pass " + std::to_string(k));
                            // Checked twice: first with the state the failed write left in memory,
                            // then after a commit and detach, since damage might show only once
                            // the record is read again from storage.
                            readsAsModel("in memory");
                            settle();
                            readsAsModel("after a detach");
                        }
                    });
                std::cout << point << ", " << c.what << ": " << failures << " failing runs" << std::endl;
                // The model takes the new value only now, after the completed run. Changing it
                // earlier would make the checks after failing runs expect a value that was not
                // written.
                model[c.name] = c.value;
                readsAsModel("written");
                settle();
                readsAsModel("written, after a detach");
                EXPECT_EQ(object->getMembers().size(), model.size());
                // Only adding to an existing key-value index is required to allocate. The first
                // entry fits in the record, and the other writes may find room without an
                // allocation, so for them zero failing runs are accepted.
                if (std::string(point) == "memspace.alloc" && c.kv_members > 0 && std::string(c.value) == "7") {
                    EXPECT_GT(failures, 0u);
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }

}
