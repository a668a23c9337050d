// The module's records around real stored objects (memo objects of both kinds, the collections
// and the range index of the real toolkit): the type manager's extract operations accept exactly
// their record and raise their texts for anything else; the Mutable ones record the object in
// an open atomic section, whose cancel then makes every kind read its old state again through
// its detach entry; the external count a holding reference adds; a weak proxy is followed to
// its target by the reading forms.
#include "workspace/WorkspaceTestSupport.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/DetachEntries.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWeakProxy.hpp>
#include <bindings/python/Types.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>

#include "object_model/MemoTypeSupport.hpp"
#include "workspace/CollectorTestSupport.hpp"

namespace hvk::python
{

    using bindings::TypeId;
    using hvk::testing::expectError;

    namespace
    {
        const PyTypeManager &manager() { return PyToolkit::getTypeManager(); }

        // What a test does with a stored object of one kind: hasRefs of its core through the
        // plain extract form, and a change of its reference count through the Mutable one.
        struct Kind
        {
            TypeId m_id;
            std::function<bool(PyObject *)> m_has_refs;
            std::function<void(PyObject *, bool add)> m_change_refs;
        };

        template <typename CoreT> void changeRefs(CoreT &core, bool add)
        {
            if (add) {
                core.incRef(false);
            } else {
                core.decRef(false);
            }
        }

        // The records' detach entries for its lifetime, whatever other tests set for their own
        // objects under the same TypeIds.
        class RecordDetachEntries
        {
        public:
            RecordDetachEntries()
            {
                DetachTable entries{};
                addDetachEntries(entries);
                for (std::size_t id = 0; id < entries.size(); ++id) {
                    if (entries[id]) {
                        m_replaced.emplace_back(TypeId(id), AtomicContext::registerDetachFunctions(TypeId(id), entries[id]));
                    }
                }
            }
            ~RecordDetachEntries()
            {
                for (const auto &[id, entry] : m_replaced) {
                    AtomicContext::registerDetachFunctions(id, entry);
                }
            }
            RecordDetachEntries(const RecordDetachEntries &) = delete;
            RecordDetachEntries &operator=(const RecordDetachEntries &) = delete;

        private:
            std::vector<std::pair<TypeId, AtomicContext::DetachFunction>> m_replaced;
        };
    }

    class PyTypeManagerExtractTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            m_gil = std::make_unique<GIL_Lock>();
            m_workspace = test::makeCollectingWorkspace(m_root);
            m_fixture = m_workspace->open("a", AccessType::READ_WRITE);
            for (PyTypeObject *type : staticTypes()) {
                ASSERT_EQ(PyType_Ready(type), 0);
            }
            m_type = test::makeMemoType("Point", "shapes", "{}");
            m_frozen_type = test::makeMemoType("Frozen", "shapes", "{'flags': 4}");
            ASSERT_TRUE(m_type && m_frozen_type);
        }

        void TearDown() override
        {
            m_objects.clear();
            m_fixture = {};
            m_workspace->close(false);
            m_workspace.reset();
            m_type = {};
            m_frozen_type = {};
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        // A new record of the type with nothing in it, as calling the type makes.
        static shared_py_object emptyRecord(PyTypeObject &type)
        {
            return shared_py_object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&type)));
        }

        // A new record of the type around a new stored object made from the arguments.
        template <typename RecordT, typename... Args> PyObject *make(PyTypeObject &type, Args &&...args)
        {
            shared_py_object object = emptyRecord(type);
            FixtureLock lock(m_fixture);
            reinterpret_cast<RecordT *>(object.get())->makeNew(m_fixture, std::forward<Args>(args)...);
            return keep(std::move(object));
        }

        // A stored memo object of the type, with one reference, as the toolkit unloads it.
        template <typename CoreT> PyObject *makeMemo(PyTypeObject *type)
        {
            std::shared_ptr<object_model::Class> cls;
            UniqueAddress stored;
            {
                FixtureLock lock(m_fixture);
                cls = object_model::getClassFactory(*m_fixture).getOrCreateType(type);
                CoreT pending(cls);
                pending.postInit(lock);
                pending.incRef(false);
                stored = pending.getUniqueAddress();
            }
            return keep(PyToolkit::unloadObject(m_fixture, stored.getAddress(), object_model::getClassFactory(*m_fixture),
                                                nullptr, stored.getInstanceId(), {}));
        }

        PyObject *keep(shared_py_object object)
        {
            EXPECT_TRUE(object);
            m_objects.push_back(std::move(object));
            return m_objects.back().get();
        }

        // One stored object of every kind with a record, committed, by TypeId.
        std::vector<std::pair<TypeId, PyObject *>> makeEveryKind()
        {
            const char bytes[] = "abc";
            std::vector<std::pair<TypeId, PyObject *>> made = {
                {TypeId::MEMO_OBJECT, makeMemo<PyToolkit::MemoObject>(m_type.get())},
                {TypeId::MEMO_IMMUTABLE_OBJECT, makeMemo<PyToolkit::MemoImmutableObject>(m_frozen_type.get())},
                {TypeId::HVK_LIST, make<ListRecord>(ListObjectType)},
                {TypeId::HVK_DICT, make<DictRecord>(DictObjectType)},
                {TypeId::HVK_TUPLE, make<TupleRecord>(TupleObjectType, object_model::tag_new_tuple(), 2u)},
                {TypeId::HVK_SET, make<SetRecord>(SetObjectType)},
                {TypeId::HVK_INDEX, make<IndexRecord>(IndexObjectType)},
                {TypeId::HVK_BYTEARRAY, make<ByteArrayRecord>(ByteArrayObjectType, bytes, 3u)},
                {TypeId::HVK_WEAK_SET, make<WeakSetRecord>(WeakSetObjectType)},
            };
            m_workspace->commit();
            return made;
        }

        std::unique_ptr<GIL_Lock> m_gil;
        std::shared_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
        object_model::TypeObjectSharedPtr m_type;
        object_model::TypeObjectSharedPtr m_frozen_type;
        std::vector<shared_py_object> m_objects;
    };

    // Each operation accepts exactly the record of its kind (and its memo kind, or either kind)
    // and raises its text for every other kind, a plain value and null.
    TEST_F(PyTypeManagerExtractTest, EachOperationAcceptsExactlyItsRecord)
    {
        const auto made = makeEveryKind();
        std::vector<std::pair<TypeId, PyObject *>> samples = made;
        samples.emplace_back(TypeId::INTEGER, keep(shared_py_object(PyLong_FromLong(1))));
        samples.emplace_back(TypeId::NULL_OBJECT, nullptr);
        using Extract = std::function<void(PyObject *)>;
        const PyTypeManager &m = manager();
        const struct
        {
            const char *m_name;
            Extract m_extract;
            std::set<TypeId> m_accepted;
            const char *m_text;
        } cases[] = {
            {"extractObject mutable", [&](PyObject *o) { m.extractObject<PyToolkit::MemoObject>(o); },
             {TypeId::MEMO_OBJECT}, "Expected a memo object"},
            {"extractMutableObject immutable", [&](PyObject *o) { m.extractMutableObject<PyToolkit::MemoImmutableObject>(o); },
             {TypeId::MEMO_IMMUTABLE_OBJECT}, "Expected a memo object"},
            {"extractAnyObject", [&](PyObject *o) { m.extractAnyObject(o); },
             {TypeId::MEMO_OBJECT, TypeId::MEMO_IMMUTABLE_OBJECT}, "Expected a memo object"},
            {"extractMutableAnyObject", [&](PyObject *o) { m.extractMutableAnyObject(o); },
             {TypeId::MEMO_OBJECT, TypeId::MEMO_IMMUTABLE_OBJECT}, "Expected a memo object"},
            {"extractList", [&](PyObject *o) { m.extractList(o); }, {TypeId::HVK_LIST}, "Expected a list object"},
            {"extractMutableSet", [&](PyObject *o) { m.extractMutableSet(o); }, {TypeId::HVK_SET},
             "Expected a set object"},
            {"extractWeakSet", [&](PyObject *o) { m.extractWeakSet(o); }, {TypeId::HVK_WEAK_SET},
             "Expected a weak set object"},
            {"extractMutableByteArray", [&](PyObject *o) { m.extractMutableByteArray(o); }, {TypeId::HVK_BYTEARRAY},
             "Expected a hvk.BytesArray object"},
            {"extractTuple", [&](PyObject *o) { m.extractTuple(o); }, {TypeId::HVK_TUPLE}, "Expected a Tuple object"},
            {"extractMutableDict", [&](PyObject *o) { m.extractMutableDict(o); }, {TypeId::HVK_DICT},
             "Expected a Dict object"},
            {"extractIndex", [&](PyObject *o) { m.extractIndex(o); }, {TypeId::HVK_INDEX}, "Expected an Index object"},
        };
        for (const auto &c : cases) {
            for (const auto &[id, object] : samples) {
                SCOPED_TRACE(std::string(c.m_name) + " of TypeId " + std::to_string(static_cast<unsigned>(id)));
                if (c.m_accepted.count(id)) {
                    EXPECT_NO_THROW(c.m_extract(object));
                } else {
                    expectError<InputException>([&] { c.m_extract(object); }, c.m_text);
                }
            }
        }
        // the try forms answer null instead
        for (const auto &[id, object] : samples) {
            const bool memo = id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT;
            EXPECT_EQ(m.tryExtractObject(object) != nullptr, memo);
            EXPECT_EQ(m.tryExtractMutableObject<PyToolkit::MemoObject>(object) != nullptr, id == TypeId::MEMO_OBJECT);
        }
        // the toolkit's form used by the member dispatch is the Mutable one
        EXPECT_EQ(&PyToolkit::extractMutable<PyToolkit::List>(made[2].second), &m.extractList(made[2].second));
        expectError<InputException>([&] { PyToolkit::extractMutable<PyToolkit::ByteArray>(made[2].second); },
                                    "Expected a hvk.BytesArray object");
    }

    // A weak proxy stands for its target where a memo object is read: extractObject of the
    // target's kind, extractAnyObject and the toolkit's extractObject give the target's core. The
    // other kind, the Mutable and try forms refuse it, as every form refuses a proxy of anything
    // but a memo object (a proxy is followed once) and an empty one.
    TEST_F(PyTypeManagerExtractTest, AWeakProxyIsFollowedToItsTarget)
    {
        const PyTypeManager &m = manager();
        const auto made = makeEveryKind();
        const auto proxyOf = [&](PyObject *target) {
            shared_py_object proxy = allocateStatic(PyWeakProxyType);
            reinterpret_cast<PyWeakProxy *>(proxy.get())->m_target = Py_XNewRef(target);
            return keep(std::move(proxy));
        };
        PyObject *memo = made[0].second;
        PyObject *frozen = made[1].second;
        ASSERT_EQ(m.getTypeId(memo), TypeId::MEMO_OBJECT);
        ASSERT_EQ(m.getTypeId(frozen), TypeId::MEMO_IMMUTABLE_OBJECT);
        PyObject *to_memo = proxyOf(memo);
        PyObject *to_frozen = proxyOf(frozen);
        EXPECT_EQ(&m.extractObject<PyToolkit::MemoObject>(to_memo), &m.extractObject<PyToolkit::MemoObject>(memo));
        EXPECT_EQ(&m.extractObject<PyToolkit::MemoImmutableObject>(to_frozen),
                  &m.extractObject<PyToolkit::MemoImmutableObject>(frozen));
        for (const auto &[proxy, target] : {std::pair{to_memo, memo}, std::pair{to_frozen, frozen}}) {
            EXPECT_EQ(&m.extractAnyObject(proxy), &m.extractAnyObject(target));
            EXPECT_EQ(PyToolkit::extractObject(proxy).getUniqueAddress(),
                      m.extractAnyObject(target).getUniqueAddress());
            EXPECT_EQ(m.tryExtractObject(proxy), nullptr);
        }
        const std::pair<const char *, std::function<void()>> refused[] = {
            {"the other kind", [&] { m.extractObject<PyToolkit::MemoImmutableObject>(to_memo); }},
            {"the other kind", [&] { m.extractObject<PyToolkit::MemoObject>(to_frozen); }},
            {"Mutable", [&] { m.extractMutableObject<PyToolkit::MemoObject>(to_memo); }},
            {"Mutable any", [&] { m.extractMutableAnyObject(to_frozen); }},
            {"a proxy of a List", [&] { m.extractAnyObject(proxyOf(made[2].second)); }},
            {"a proxy of a proxy", [&] { m.extractObject<PyToolkit::MemoObject>(proxyOf(to_memo)); }},
            {"an empty proxy", [&] { m.extractAnyObject(proxyOf(nullptr)); }},
        };
        for (const auto &[name, extract] : refused) {
            SCOPED_TRACE(name);
            expectError<InputException>(extract, "Expected a memo object");
        }
        EXPECT_EQ(m.tryExtractMutableObject<PyToolkit::MemoObject>(to_memo), nullptr);
    }

    // The types of the stored kinds are as large as their records, which their deallocation
    // takes apart.
    TEST_F(PyTypeManagerExtractTest, RecordTypesHaveTheSizeOfTheirRecords)
    {
        const std::pair<PyTypeObject *, std::size_t> cases[] = {
            {&ListObjectType, sizeof(ListRecord)},           {&SetObjectType, sizeof(SetRecord)},
            {&WeakSetObjectType, sizeof(WeakSetRecord)},     {&DictObjectType, sizeof(DictRecord)},
            {&TupleObjectType, sizeof(TupleRecord)},         {&ByteArrayObjectType, sizeof(ByteArrayRecord)},
            {&IndexObjectType, sizeof(IndexRecord)},
        };
        for (const auto &[type, size] : cases) {
            SCOPED_TRACE(type->tp_name);
            EXPECT_EQ(type->tp_basicsize, static_cast<Py_ssize_t>(size));
            EXPECT_EQ(type->tp_itemsize, 0);
            EXPECT_FALSE(PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC));
        }
        // a record let go releases its collection, which leaves the collector
        GC0 &gc0 = *m_fixture->tryGetGC0();
        const std::size_t live = gc0.size();
        make<ListRecord>(ListObjectType);
        EXPECT_EQ(gc0.size(), live + 1);
        m_objects.clear();
        EXPECT_EQ(gc0.size(), live);
    }

    // A record that holds nothing (its type called directly) hands out no object.
    TEST_F(PyTypeManagerExtractTest, AnEmptyRecordIsRefused)
    {
        const shared_py_object list = emptyRecord(ListObjectType);
        expectError<InternalException>([&] { manager().extractList(list.get()); },
                                       "Instance of type: " + object_model::get_type_name<PyToolkit::List>() +
                                           " is no longer accessible");
        const shared_py_object index = emptyRecord(IndexObjectType);
        expectError<InternalException>([&] { manager().extractMutableIndex(index.get()); },
                                       "Instance of type: hvk::object_model::Index is no longer accessible");
        shared_py_object memo(MemoObjectStub_new(m_type.get()));
        expectError<InternalException>([&] { manager().extractAnyObject(memo.get()); },
                                       "Instance of type: " +
                                           object_model::get_type_name<PyToolkit::MemoObject>() +
                                           " is no longer accessible");
        EXPECT_EQ(manager().tryExtractObject(memo.get()), nullptr);
        // the detach entries leave such records alone
        const RecordDetachEntries entries;
        for (PyObject *object : {list.get(), index.get(), memo.get()}) {
            EXPECT_NO_THROW(AtomicContext::detachObject(manager().getTypeId(object), object));
        }
    }

    // A change of any kind made inside a section through its Mutable extract form is recorded
    // once (the plain form records nothing) and rolled back by a cancel: the object reads its
    // old state again. Without an entry the cancel raises "Unable to detach object of TypeID: ".
    TEST_F(PyTypeManagerExtractTest, EveryKindChangedInASectionReadsItsOldStateAfterCancel)
    {
        const RecordDetachEntries entries;
        const PyTypeManager &m = manager();
        const Kind kinds[] = {
            {TypeId::MEMO_OBJECT,
             [&](PyObject *o) { return m.extractObject<PyToolkit::MemoObject>(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableObject<PyToolkit::MemoObject>(o), add); }},
            {TypeId::MEMO_IMMUTABLE_OBJECT,
             [&](PyObject *o) { return m.extractObject<PyToolkit::MemoImmutableObject>(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableObject<PyToolkit::MemoImmutableObject>(o), add); }},
            {TypeId::HVK_LIST, [&](PyObject *o) { return m.extractList(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableList(o), add); }},
            {TypeId::HVK_DICT, [&](PyObject *o) { return m.extractDict(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableDict(o), add); }},
            {TypeId::HVK_TUPLE, [&](PyObject *o) { return m.extractTuple(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableTuple(o), add); }},
            {TypeId::HVK_SET, [&](PyObject *o) { return m.extractSet(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableSet(o), add); }},
            {TypeId::HVK_INDEX, [&](PyObject *o) { return m.extractIndex(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableIndex(o), add); }},
            // no plain form: read in the record
            {TypeId::HVK_BYTEARRAY, [&](PyObject *o) { return reinterpret_cast<ByteArrayRecord *>(o)->ext().hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableByteArray(o), add); }},
            {TypeId::HVK_WEAK_SET, [&](PyObject *o) { return m.extractWeakSet(o).hasRefs(); },
             [&](PyObject *o, bool add) { changeRefs(m.extractMutableWeakSet(o), add); }},
        };
        const auto made = makeEveryKind();
        for (const Kind &kind : kinds) {
            SCOPED_TRACE(static_cast<unsigned>(kind.m_id));
            PyObject *object = nullptr;
            for (const auto &[id, candidate] : made) {
                object = id == kind.m_id ? candidate : object;
            }
            ASSERT_EQ(m.getTypeId(object), kind.m_id);
            // the memo objects hold one reference, the collections none
            const bool before = kind.m_has_refs(object);
            const std::unique_ptr<AtomicContext> context = beginAtomic(m_workspace);
            {
                FixtureLock lock(m_fixture);
                AtomicContext::enterMutatingApiAtomicOwner();
                kind.m_has_refs(object);
                EXPECT_EQ(context->size(), 0u) << "the plain form recorded the object";
                // changed three times, one reference more or less in the end
                kind.m_change_refs(object, true);
                kind.m_change_refs(object, !before);
                kind.m_change_refs(object, false);
                AtomicContext::exitMutatingApiAtomicOwner();
            }
            EXPECT_EQ(context->size(), 1u);
            EXPECT_NE(kind.m_has_refs(object), before);
            context->cancel();
            EXPECT_EQ(kind.m_has_refs(object), before);
        }
    }

    // A reference with the external flag raises a memo object's external count while it is held
    // and gives it back when released; a regular memo object may be referred to from another
    // prefix.
    TEST_F(PyTypeManagerExtractTest, HoldingReferencesCountAsExternalOnes)
    {
        PyObject *memo = makeMemo<PyToolkit::MemoObject>(m_type.get());
        const std::uint32_t before = getExtRefcount(memo);
        {
            const basic_shared_py_object<PyObject *, true> held = basic_shared_py_object<PyObject *, true>::fromBorrowed(memo);
            const basic_shared_py_object<PyObject *, true> copy = held;
            EXPECT_EQ(getExtRefcount(memo), before + 2);
        }
        EXPECT_EQ(getExtRefcount(memo), before);
        EXPECT_NO_THROW(manager().validateForeignObjectReference(memo));
    }

}
