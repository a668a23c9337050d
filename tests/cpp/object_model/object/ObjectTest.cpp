#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/object/Object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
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

        shared_py_object eval(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject *object = PyRun_String(source.c_str(), Py_eval_input, globals, globals);
            if (!object) {
                PyErr_Print();
            }
            return shared_py_object(object);
        }

        bool equal(PyObject *a, PyObject *b) { return a && b && PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

        std::uint32_t objectRefsOf(PyObject *memo)
        {
            auto &handle = MemberTestToolkit::extract<MemberTestToolkit::MemoObject>(memo);
            const v_object<o_object_base, 0, 1> record(mptr(*handle.getFixture(), handle.getAddress()));
            return record->getHeader().getObjectRefs();
        }
    }

    class ObjectTest : public test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            MemberTestToolkit::registerTypes();
            static std::once_flag once;
            std::call_once(once, [] { GC0::registerSingleType<TestObject>(); });
        }

        // A pending object of the class given the members (name, Python source), materialised.
        std::unique_ptr<TestObject> make(const std::vector<std::pair<std::string, std::string>> &members,
                                         const std::shared_ptr<Class> &cls = nullptr)
        {
            auto object = std::make_unique<TestObject>(cls ? cls : m_class);
            FixtureLock lock(m_fixture);
            for (const auto &[name, source] : members) {
                object->setPreInit(name, eval(source).get());
            }
            object->postInit(lock);
            return object;
        }

        // The member's value as stored: the first slot of its MemberID holding one; null when
        // none does, None for a deleted one marked so.
        static shared_py_object read(TestObject &object, const std::string &name, bool *deleted = nullptr)
        {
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
                if (slot.first == StorageClass::DELETED) {
                    if (deleted) {
                        *deleted = true;
                    }
                    continue;
                }
                if (fidelity != 0) {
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
            Class &cls = object.getType();
            KV_Index index(*object.getFixture());
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::string name = "kv" + std::to_string(i);
                MemberID member_id = cls.findField(name).first;
                if (!member_id.tryGet(0)) {
                    member_id = cls.addField(name, 0);
                }
                const XValue entry(member_id.tryGet(0).getIndex(), static_cast<std::uint8_t>(StorageClass::INT64), i);
                index.insert(entry);
                cls.addToSchema(entry);
            }
            object.getHandle().modify()->setKVAddress(index.getAddress(),
                                                      static_cast<std::uint8_t>(index.getIndexType()));
            return index.getAddress();
        }

        static std::uint32_t classRefsOf(const Class &cls) { return cls.getHandle()->getHeader().getObjectRefs(); }

        shared_py_object makeMemo()
        {
            FixtureLock lock(m_fixture);
            return MemberTestToolkit::makeNew<MemberTestToolkit::MemoObject>(m_fixture);
        }

        void reopen()
        {
            m_class.reset();
            EXPECT_TRUE(m_fixture->commit());
            m_fixture = {};
            m_workspace->close(false);
            m_workspace = hvk::test::makeCollectingWorkspace(m_root);
            m_fixture = open("a");
            m_class = classIn(m_fixture, m_type.get());
        }
    };

    TEST_F(ObjectTest, PostInitStoresOneRecordWithThePendingCountsAndCountsItInItsClass)
    {
        const std::uint32_t class_refs = classRefsOf(*m_class);
        TestObject object(m_class);
        object.incRef(true);
        object.incRef(false);
        FixtureLock lock(m_fixture);
        object.setPreInit("x", eval("5").get());
        object.setPreInit("flag", eval("True").get());
        object.postInit(lock);
        EXPECT_EQ(pool().getActiveCount(), 0u);
        EXPECT_TRUE(object.isGCRegistered());
        const o_object &record = *object.getHandle();
        EXPECT_EQ(record.getClassRef(), m_class->getClassRef());
        EXPECT_EQ(record.getNumTypeTags(), m_class->getNumBases() + 1);
        EXPECT_EQ(record.base().getHeader().getTagRefs(), 1u);
        EXPECT_EQ(record.base().getHeader().getObjectRefs(), 1u);
        EXPECT_EQ(record.base().getInstanceId(), object.getUniqueAddress().getInstanceId());
        std::uint64_t allocated = 0;
        ASSERT_TRUE(m_fixture->isAddressValid(object.getAddress(), 1, &allocated));
        EXPECT_GE(allocated, record.sizeOf());
        EXPECT_EQ(classRefsOf(*m_class), class_refs + 1);
        EXPECT_TRUE(equal(read(object, "x").get(), eval("5").get()));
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
        object.postInit(lock);
        EXPECT_EQ(object.getAddress(), address);
        EXPECT_EQ(classRefsOf(*m_class), class_refs + 1);
    }

    TEST_F(ObjectTest, ASingletonIsReferencedAndNamedByItsClass)
    {
        const TypeObjectSharedPtr type = makeType("Config", "{'singleton': True}");
        const std::shared_ptr<Class> cls = classIn(m_fixture, type.get());
        std::unique_ptr<TestObject> object = make({{"x", "1"}}, cls);
        EXPECT_EQ(object->getHandle()->base().getHeader().getObjectRefs(), 1u);
        EXPECT_EQ(cls->getSingletonAddress(), object->getUniqueAddress().getAddress());
        EXPECT_TRUE(cls->isExistingSingleton());
        EXPECT_TRUE(object->isSingleton());

        // Unlinked, it loses its class's reference.
        FixtureLock lock(m_fixture);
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
        for (const Case &c : {Case{254, true}, Case{255, false}}) {
            const TypeObjectSharedPtr type = makeType("Deep" + std::to_string(c.bases));
            const std::shared_ptr<Class> cls = classIn(m_fixture, type.get());
            FixtureLock lock(m_fixture);
            cls->getHandle().modify()->setNumBases(c.bases);
            const std::uint32_t class_refs = classRefsOf(*cls);
            TestObject object(cls);
            object.setPreInit("x", eval("1").get());
            if (c.stored) {
                object.postInit(lock);
                EXPECT_EQ(object.getHandle()->getNumTypeTags(), 255u);
            } else {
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
        EXPECT_TRUE(TestObject::tryUnloadStem(m_fixture, address, 0));
        EXPECT_TRUE(TestObject::tryUnloadStem(m_fixture, address, id));
        const std::uint16_t wrong = id == 1 ? 2 : 1;
        EXPECT_FALSE(TestObject::tryUnloadStem(m_fixture, address, wrong));
        expectError<InputException>([&] { TestObject::unloadStem(m_fixture, address, wrong); },
                                    "Invalid UUID or object has been deleted");
        // the class record lies outside the object realm
        EXPECT_FALSE(TestObject::tryUnloadStem(m_fixture, m_class->getAddress(), 0));

        bool matched = false;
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
            bytes[28] = 0x7F;
        }
        expectError<BadAddressException>([&] { TestObject::tryUnloadStem(m_fixture, address, 0); },
                                         "Invalid address access");
        expectError<BadAddressException>([&] { TestObject(m_fixture, address); }, "Invalid address access");
    }

    TEST_F(ObjectTest, PendingMembersKeepTheNewestFormAndRemovalsAsDeleted)
    {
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
            expectError<InputException>([&] { pending.removePreInit("nowhere"); }, "Attribute not found: nowhere");
            pending.postInit(lock);
            bool deleted = false;
            EXPECT_EQ(read(pending, "c", &deleted).get(), nullptr);
            EXPECT_TRUE(deleted);
        }
        FixtureLock lock(m_fixture);
        TestObject never(m_class);
        never.setPreInit("d", eval("2").get());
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
            object.setPreInit("friend", TypeId::MEMO_OBJECT, b.get());
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.setPreInit("other", TypeId::MEMO_OBJECT, a.get());
            object.removePreInit("other");
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.setPreInit("other", TypeId::MEMO_OBJECT, a.get());
            object.setPreInit("other", eval("None").get());
            EXPECT_EQ(objectRefsOf(a.get()), 0u);
            object.postInit(lock);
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
            discarded.setPreInit("items", TypeId::LIST, items.get());
            EXPECT_EQ(objectRefsOf(a.get()), 1u);
            std::pair<StorageClass, std::uint64_t> slot;
            const MemberID member_id = m_class->findField("items").first;
            ASSERT_TRUE(pool().findInitializer(&discarded)->tryGetAt(member_id.tryGet(0).getIndexAndOffset(), slot));
            list_address = Address(slot.second);
            EXPECT_TRUE(m_fixture->isAddressValid(list_address, hvk::test::MemberTestToolkit::List::c_realm));
            // its constructor failed
            discarded.setDefunct();
        }
        EXPECT_EQ(objectRefsOf(a.get()), 0u);
        EXPECT_TRUE(m_fixture->commit());
        EXPECT_FALSE(m_fixture->isAddressValid(list_address, hvk::test::MemberTestToolkit::List::c_realm));
    }

    TEST_F(ObjectTest, DestroyReleasesTagsMembersClassReferenceAndStorage)
    {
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
            const Address index_address = addKVMembers(object, 50);
            ASSERT_TRUE(m_fixture->isAddressValid(index_address, 0));
            EXPECT_EQ(objectRefsOf(friend_object.get()), 1u);
            const Address address = object.getAddress();
            const UniqueAddress unique_address = object.getUniqueAddress();
            object.addExtRef();

            object.dropInstance(lock);
            EXPECT_EQ(objectRefsOf(friend_object.get()), 0u);
            EXPECT_EQ(classRefsOf(*derived), class_refs);
            EXPECT_FALSE(m_fixture->isAddressValid(address, 1));
            EXPECT_FALSE(m_fixture->isAddressValid(index_address, 0));
            // one type-tag removal per class of the chain is queued, none without tag references
            EXPECT_EQ(tag_index.empty(), c.removed_tags == 0);
            if (!tag_index.empty()) {
                m_fixture->getResourceManager().select<TagIndex>().rollback();
            }
            EXPECT_TRUE(object.isDropped());
            EXPECT_EQ(object.getUniqueAddress(), unique_address);
            EXPECT_EQ(object.getExtRefs(), 1u);
            EXPECT_FALSE(object.tryGetFixture());
        }
    }

    // Reads find the slot that holds a value, in the initializer while pending and in the tables
    // and key-value index once stored; declared members never set read None, removed ones null.
    TEST_F(ObjectTest, ReadsFindTheSlotHoldingAValueOnPendingAndStoredObjects)
    {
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
        check("pending");
        FixtureLock lock(m_fixture);
        object.postInit(lock);
        check("stored");

        addKVMembers(object, 3);
        EXPECT_TRUE(equal(object.tryGet("kv2").get(), eval("2").get()));
        object.detach();
        EXPECT_TRUE(equal(object.tryGet("kv1").get(), eval("1").get()));

        object.dropInstance(lock);
        expectError<InputException>([&] { object.findField("x"); }, "Object does not exist");
        expectError<InputException>([&] { object.get("x"); }, "Object is no longer accessible");
    }

    // Without the index's storage freed, every cycle would leave its b-index behind.
    TEST_F(ObjectTest, DestroyedKeyValueIndexesKeepTheSpaceBounded)
    {
        std::uint64_t low = UINT64_MAX;
        std::uint64_t high = 0;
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

        // A pending handle whose fixture goes, and a stored one.
        auto pending = std::make_unique<TestObject>(m_class);
        m_class.reset();
        m_fixture = {};
        m_workspace->close(false);
        expectError<InternalException>([&] { object->getFixture(); }, "Object is no longer accessible");
        EXPECT_FALSE(object->tryGetFixture());
        pending.reset();
        object.reset();
        m_workspace = hvk::test::makeCollectingWorkspace(m_root);
        m_fixture = open("a");
    }

}
