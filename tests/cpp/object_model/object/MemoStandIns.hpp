// MemoStandIns: the Python stand-ins of immutable memo objects until memo types exist, for the
// tests and benchmarks of immutable objects. A Python type registered under TypeId 119 whose
// objects each own an ObjectImmutableImpl of ImmutableTestToolkit (pending, or opened on a
// stored record) or are a view onto an object embedded in a record (the root's stand-in and an
// offset); a second type is the view of an embedded tuple, set or dict. While a MemoStandIns
// lives, the object hooks answer for the stand-ins (and pass other objects to the hooks they
// replaced, which come back when it goes).
// Also here: the parts of ImmutableTestToolkit that know the stand-ins.
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/object/o_py_tuple.hpp>

#include "object_model/object/ImmutableTestToolkit.hpp"

namespace hvk::object_model::test
{

    class MemoStandIns
    {
    public:
        MemoStandIns()
        {
            python::PyToolkit::getTypeManager().addStaticType(type(), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
            // Setting hooks returns the previous set, so installing an empty set is how they are
            // read. Until the call at the end of the constructor no hooks are in force.
            python::ObjectHooks hooks = python::PyToolkit::setObjectHooks({});
            // Saved before the copy is changed. The copy then starts from the replaced hooks, so a
            // hook not overridden below keeps its old target.
            saved() = hooks;
            hooks.m_immutable_object = &anyHandleOf;
            hooks.m_has_instance = &hasInstance;
            hooks.m_unique_address = &uniqueAddressOf;
            hooks.m_is_dead = &isDead;
            hooks.m_is_dropped = &isDropped;
            hooks.m_has_any_refs = &hasAnyRefs;
            hooks.m_inc_ref = &incRef;
            hooks.m_dec_ref = &decRef;
            hooks.m_memo_type = &memoType;
            hooks.m_fixture = &fixtureOf;
            hooks.m_is_embedded = &isViewHook;
            python::PyToolkit::setObjectHooks(hooks);
        }
        ~MemoStandIns() { python::PyToolkit::setObjectHooks(saved()); }
        MemoStandIns(const MemoStandIns &) = delete;
        MemoStandIns &operator=(const MemoStandIns &) = delete;

        // A new pending immutable memo object of the class; its handle's language object.
        static python::shared_py_object pending(const std::shared_ptr<Class> &cls)
        {
            // The allocation is zero-filled, so handle, root and offset start as null and 0.
            // Should the handle's constructor throw, dealloc still meets valid null fields.
            python::shared_py_object object(PyType_GenericAlloc(type(), 0));
            // The Python object owns the handle through this plain pointer; dealloc or becomeView
            // deletes it.
            standIn(object.get()).m_object = new TestImmutable(cls);
            standIn(object.get()).m_object->setLangObject(object.get());
            return object;
        }
        // A stand-in for the stored record at the address.
        static python::shared_py_object stored(const swine_ptr<Fixture> &fixture, Address address)
        {
            python::shared_py_object object(PyType_GenericAlloc(type(), 0));
            standIn(object.get()).m_object = new TestImmutable(fixture, address);
            standIn(object.get()).m_object->unloadType();
            standIn(object.get()).m_object->setLangObject(object.get());
            return object;
        }

        static bool isStandIn(PyObject *object) { return Py_TYPE(object) == type(); }
        static bool isView(PyObject *object) { return isStandIn(object) && standIn(object).m_root; }
        static bool isContainerView(PyObject *object) { return Py_TYPE(object) == containerType(); }
        // The handle of a pending or stored stand-in, null for a view.
        static TestImmutable *handleOf(PyObject *object) { return standIn(object).m_object; }
        // The stand-in that owns the record a view (of an object or a container) shows into.
        static PyObject *rootOf(PyObject *view)
        {
            // The type is tested first because the two structs place m_root differently; reading
            // one through the other would yield the wrong field.
            return isContainerView(view) ? containerView(view).m_root : standIn(view).m_root;
        }
        // The stored bytes a view shows.
        static const std::uint8_t *viewed(PyObject *view)
        {
            const std::uint64_t offset = isContainerView(view) ? containerView(view).m_offset : standIn(view).m_offset;
            // The place is worked out from the root's record on each call, so a view holds no
            // pointer into the record. An offset of 0x40 is 64 bytes past the record's first byte.
            return recordOf(rootOf(view)) + offset;
        }
        // For views of embedded objects; a container view shows bytes of another layout.
        static const o_embedded_object &viewedObject(PyObject *view)
        {
            return o_embedded_object::__const_ref(viewed(view));
        }

        // The first byte of the root's record.
        static const std::uint8_t *recordOf(PyObject *root)
        {
            // The root must own a handle and have a stored record. A view has no handle and cannot
            // be passed here.
            return reinterpret_cast<const std::uint8_t *>(&*handleOf(root)->getHandle());
        }
        // A new view of what lies at that place of the root's record: an embedded object, or
        // the tuple, set or dict of that kind.
        static python::shared_py_object makeView(PyObject *root, const void *at, StorageClass kind)
        {
            // The place must lie within the root's record: the difference is unsigned, so a
            // pointer before the record would wrap to a huge offset.
            const auto offset = static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(at) - recordOf(root));
            // The view owns this reference, which keeps the root and its handle alive; the
            // matching release is in the dealloc functions.
            Py_INCREF(root);
            if (kind == StorageClass::EMBEDDED_OBJECT) {
                python::shared_py_object view(PyType_GenericAlloc(type(), 0));
                standIn(view.get()).m_root = root;
                standIn(view.get()).m_offset = offset;
                return view;
            }
            // Tuple, set and dict share one type, so the kind must be recorded beside the offset
            // to say how to read the bytes.
            python::shared_py_object view(PyType_GenericAlloc(containerType(), 0));
            ContainerView &container = containerView(view.get());
            container.m_root = root;
            container.m_offset = offset;
            container.m_kind = kind;
            return view;
        }
        // The pending stand-in becomes a view onto its stored copy; its handle goes, its pending
        // values now the record's.
        static void becomeView(PyObject *object, PyObject *root, const o_embedded_object &stored)
        {
            StandIn &memo = standIn(object);
            // Closing the initializer gives up the pending values, so the caller must have
            // transformed the nested ones before this point.
            memo.m_object->closeInitializer();
            // The pointer is cleared as the handle goes, so from here ownerOf falls through to the
            // root. The Python object keeps its identity, and whoever holds it now sees the stored
            // copy.
            delete std::exchange(memo.m_object, nullptr);
            Py_INCREF(root);
            memo.m_root = root;
            memo.m_offset =
                static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t *>(&stored) - recordOf(root));
        }
        static StorageClass containerKind(PyObject *view) { return containerView(view).m_kind; }

        // The handle a stand-in stands for: its own, or its root's for a view.
        static TestImmutable &ownerOf(PyObject *object)
        {
            StandIn &memo = standIn(object);
            return memo.m_object ? *memo.m_object : *standIn(memo.m_root).m_object;
        }

    private:
        // The object header comes first so that a PyObject pointer can be cast to this struct. At
        // most one of m_object and m_root is set.
        struct StandIn
        {
            PyObject_HEAD
            TestImmutable *m_object;
            // An owned reference in a view and null otherwise; isView tells the two apart by this
            // field.
            PyObject *m_root;
            std::uint64_t m_offset;
        };
        // There is no handle field, so m_root and m_offset sit at other positions than in StandIn.
        struct ContainerView
        {
            PyObject ob_base;
            PyObject *m_root;
            std::uint64_t m_offset;
            StorageClass m_kind;
        };

        // An unchecked cast: test the type with isStandIn first, or know it from the call path.
        static StandIn &standIn(PyObject *object) { return *reinterpret_cast<StandIn *>(object); }
        static ContainerView &containerView(PyObject *object) { return *reinterpret_cast<ContainerView *>(object); }
        static python::ObjectHooks &saved()
        {
            // A static inside the function gives the whole program one copy, even when several
            // test sources include this header.
            static python::ObjectHooks hooks;
            return hooks;
        }

        // Each hook answers for the stand-ins and hands other objects to the replaced hook.
        template <auto Saved, typename F> static auto answer(PyObject *object, F &&own) -> decltype(own())
        {
            // Saved names the hook's field, so the object is passed on to the hook of the same
            // kind. The result type is taken from own, so both must return the same type.
            if (isStandIn(object)) {
                return own();
            }
            if (const auto hook = saved().*Saved) {
                if constexpr (std::is_void_v<decltype(own())>) {
                    hook(object);
                } else {
                    return hook(object);
                }
            }
            THROWF_COLD(InputException, "Expected a memo object");
        }
        static ObjectAnyImpl *anyHandleOf(PyObject *object)
        {
            // An object that is no memo object gives null here instead of an error when there is
            // no replaced hook, so callers can ask about any object.
            if (!isStandIn(object)) {
                return saved().m_immutable_object ? saved().m_immutable_object(object) : nullptr;
            }
            // For a view this is the root's handle and not one for the embedded object.
            return &ObjectAnyImpl::of(ownerOf(object));
        }
        static bool hasInstance(PyObject *object)
        {
            return answer<&python::ObjectHooks::m_has_instance>(object, [&] {
                return isView(object) || ObjectAnyImpl::of(ownerOf(object)).hasRecord();
            });
        }
        static UniqueAddress uniqueAddressOf(PyObject *object)
        {
            return answer<&python::ObjectHooks::m_unique_address>(object, [&] {
                if (!isView(object)) {
                    return ownerOf(object).getUniqueAddress();
                }
                const TestImmutable &root = ownerOf(object);
                // An embedded object has no allocation of its own, so its unique address is
                // derived from the root's record, the root's address and the view's offset.
                return root.getHandle()->embeddedUniqueAddress(root.getAddress(), standIn(object).m_offset);
            });
        }
        static bool isDead(PyObject *object)
        {
            // An embedded object lives and dies with its record, so a view gives its root's
            // answer, here and in the two hooks that follow.
            return answer<&python::ObjectHooks::m_is_dead>(object, [&] { return ownerOf(object).isDead(); });
        }
        static bool isDropped(PyObject *object)
        {
            return answer<&python::ObjectHooks::m_is_dropped>(object, [&] { return ownerOf(object).isDropped(); });
        }
        static bool hasAnyRefs(PyObject *object)
        {
            return answer<&python::ObjectHooks::m_has_any_refs>(object, [&] { return ownerOf(object).hasAnyRefs(); });
        }
        static void incRef(bool tag, PyObject *object)
        {
            if (!isStandIn(object) && saved().m_inc_ref) {
                saved().m_inc_ref(tag, object);
                return;
            }
            // A view has no count of its own: the reference is counted on the root, which keeps
            // the whole record. decRef mirrors this, so the two must be called in pairs with the
            // same tag.
            ownerOf(object).incRef(tag);
        }
        static bool decRef(bool tag, PyObject *object)
        {
            if (!isStandIn(object) && saved().m_dec_ref) {
                return saved().m_dec_ref(tag, object);
            }
            return ownerOf(object).decRef(tag);
        }
        static Class *memoType(PyObject *object)
        {
            // Goes through the toolkit because the class of a view is not that of its owner.
            return answer<&python::ObjectHooks::m_memo_type>(object, [&] { return &ImmutableTestToolkit::getMemoType(object); });
        }
        static swine_ptr<Fixture> fixtureOf(PyObject *object)
        {
            return answer<&python::ObjectHooks::m_fixture>(object, [&] { return ownerOf(object).tryGetFixture(); });
        }
        static bool isViewHook(PyObject *object)
        {
            // Foreign objects without a replaced hook are simply not embedded, so this gives false
            // and does not throw.
            if (!isStandIn(object)) {
                return saved().m_is_embedded && saved().m_is_embedded(object);
            }
            return isView(object);
        }

        static void dealloc(PyObject *object)
        {
            // Serves both states: a view has a null handle and an owner a null root, and both
            // releases accept null. Dropping a view may free the root with it.
            StandIn &memo = standIn(object);
            delete memo.m_object;
            Py_XDECREF(memo.m_root);
            Py_TYPE(object)->tp_free(object);
        }
        static void containerDealloc(PyObject *object)
        {
            Py_XDECREF(containerView(object).m_root);
            Py_TYPE(object)->tp_free(object);
        }

        static PyTypeObject *type()
        {
            // Made on first use, so the interpreter must be running by then, and kept for the life
            // of the process, which lets isStandIn compare plain type pointers.
            static PyTypeObject *made = [] {
                PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)}, {0, nullptr}};
                PyType_Spec spec = {"tests.ImmutableMemo", sizeof(StandIn), 0, Py_TPFLAGS_DEFAULT, slots};
                return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            }();
            return made;
        }
        static PyTypeObject *containerType()
        {
            static PyTypeObject *made = [] {
                PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&containerDealloc)}, {0, nullptr}};
                PyType_Spec spec = {"tests.EmbeddedContainer", sizeof(ContainerView), 0, Py_TPFLAGS_DEFAULT, slots};
                return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            }();
            return made;
        }
    };

    // ImmutableTestToolkit's stand-in parts.

    inline bool ImmutableTestToolkit::isMemoImmutableObject(PyObject *object) { return MemoStandIns::isStandIn(object); }

    inline bool ImmutableTestToolkit::isMaterialized(PyObject *object)
    {
        return !MemoStandIns::isStandIn(object) || MemoStandIns::isView(object) ||
               ObjectAnyImpl::of(MemoStandIns::ownerOf(object)).hasRecord();
    }

    // For a view this yields the root's handle. Code that needs the embedded object's own class or
    // content must test isView first, as getMemoType does.
    inline TestImmutable &ImmutableTestToolkit::extractImmutableObject(PyObject *object)
    {
        if (!MemoStandIns::isStandIn(object)) {
            THROWF(InputException) << "Expected a memo object";
        }
        return MemoStandIns::ownerOf(object);
    }

    inline std::optional<UniqueAddress> ImmutableTestToolkit::postInit(FixtureLock &lock, PyObject *object)
    {
        TestImmutable &handle = extractImmutableObject(object);
        // The handle is tied to its Python object again before the initialization is finished. The
        // caller holds the lock on the prefix throughout.
        handle.setLangObject(object);
        return handle.postInit(lock);
    }

    inline Class &ImmutableTestToolkit::getMemoType(PyObject *object)
    {
        if (!MemoStandIns::isView(object)) {
            return extractImmutableObject(object).getType();
        }
        // The class reference is read from the embedded object's own bytes, since the root may be
        // of another class, and looked up in the factory of the prefix that holds the record,
        // where that reference is valid.
        const swine_ptr<Fixture> fixture = getEmbeddedMemoFixture(object);
        const ClassFactory &factory = fixture->getResourceManager().select<ClassFactory>();
        return *factory.getTypeByClassRef(MemoStandIns::viewedObject(object).getClassRef()).m_class;
    }

    inline python::shared_py_object ImmutableTestToolkit::unloadAnyObject(const swine_ptr<Fixture> &fixture,
                                                                          Address address, const ClassFactory &,
                                                                          std::uint16_t, AccessFlags)
    {
        // The address may point at an embedded object, so the start of its allocation is found
        // first; the start is what identifies the root.
        const Address start = fixture->findAllocation(address, TestImmutable::c_realm).first;
        python::shared_py_object root(fixture->getLangCacheView().get(start.m_value));
        if (!root) {
            root = MemoStandIns::stored(fixture, start);
            fixture->getLangCacheView().add(start.m_value, root.get());
        }
        if (start == address) {
            return root;
        }
        // With the start at 0x1000 and the address at 0x1040 the view gets offset 0x40. Views are
        // not cached, so each load of an embedded object makes a new one.
        return MemoStandIns::makeView(root.get(), MemoStandIns::recordOf(root.get()) + (address - start),
                                      StorageClass::EMBEDDED_OBJECT);
    }

    inline StorageClass ImmutableTestToolkit::getStorageClass(StorageClass storage_class,
                                                              const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        if (!MemoStandIns::isView(object)) {
            return MemberTestToolkit::getStorageClass(storage_class, fixture, object);
        }
        // A view's unique address has a meaning in its own prefix alone, so storing it in another
        // prefix is refused.
        if (*getEmbeddedMemoFixture(object) != *fixture) {
            THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
        }
        // The member then holds the unique address of the embedded object, with no copy of its
        // content.
        return StorageClass::EMBEDDED_OBJECT_REF;
    }

    inline bool ImmutableTestToolkit::isEmbeddedMemo(PyObject *object) { return MemoStandIns::isView(object); }

    inline swine_ptr<Fixture> ImmutableTestToolkit::getEmbeddedMemoFixture(PyObject *object)
    {
        return MemoStandIns::ownerOf(object).getFixture();
    }

    inline UniqueAddress ImmutableTestToolkit::getEmbeddedMemoUniqueAddress(PyObject *object)
    {
        // Answered by the installed hook, so a MemoStandIns must be alive.
        return python::PyToolkit::getMemoUniqueAddress(object);
    }

    inline void ImmutableTestToolkit::incEmbeddedMemoRef(PyObject *object, bool tag)
    {
        // The count goes to the root, since the embedded object exists as long as its record does.
        MemoStandIns::ownerOf(object).incRef(tag);
    }

    inline python::shared_py_object ImmutableTestToolkit::makeView(PyObject *root, const void *at)
    {
        return MemoStandIns::makeView(root, at, StorageClass::EMBEDDED_OBJECT);
    }

    inline python::shared_py_object ImmutableTestToolkit::unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture,
                                                                                 PyObject *root,
                                                                                 const o_tuple_item &item)
    {
        // Plain values come back as new or shared Python objects independent of the record, while
        // nested containers and objects come back as views that need the root.
        const StorageClass kind = item.itemKind();
        switch (kind) {
        case StorageClass::NONE:
            // None, True and False are shared objects, so a new reference to them is taken instead
            // of adopting one.
            return python::shared_py_object::fromBorrowed(Py_None);
        case StorageClass::BOOLEAN:
            return python::shared_py_object::fromBorrowed(item.boolValue() ? Py_True : Py_False);
        case StorageClass::PACKED_INT32:
        case StorageClass::INT64:
            return makeInt64(item.intValue());
        case StorageClass::FP_NUMERIC64:
            return makeDouble(item.doubleValue());
        case StorageClass::EMBEDDED_STRING:
        case StorageClass::STRING_REF: {
            const std::string_view text = item.stringValue();
            // The explicit length keeps zero bytes inside the text; a conversion that stops at the
            // first zero would cut 'a\0b' to 'a'.
            python::shared_py_object made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (!made) {
                // The Python error is cleared because the C++ exception takes its place; left set,
                // it would surface in a later, unrelated call.
                PyErr_Clear();
                THROWF(InputException) << "Failed to convert embedded string";
            }
            return made;
        }
        case StorageClass::EMBEDDED_BYTES:
            return makeBytes(item.blobData(), item.blobSize());
        case StorageClass::EMBEDDED_TUPLE:
        case StorageClass::EMBEDDED_SET:
        case StorageClass::EMBEDDED_DICT:
        case StorageClass::EMBEDDED_OBJECT:
            // Checked here and not at the top, so scalars can be read without a root object.
            if (!root) {
                THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object";
            }
            // The item's data lies inside the root's record, which is what allows the view to keep
            // a mere offset.
            return MemoStandIns::makeView(root, item.blobData(), kind);
        default:
            // The remaining kinds hold a 64-bit value and are loaded as an ordinary member would
            // be, with sub-slot 0.
            return unloadMember<ImmutableTestToolkit>(fixture, kind, item.uint64Value(), 0, AccessFlags());
        }
    }

    inline void ImmutableTestToolkit::transformEmbeddedObject(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                              PyObject *value, const o_embedded_object &stored)
    {
        // A pending object that occurs twice in the stored value is a view by its second
        // occurrence, so it is passed over and keeps pointing at the first copy.
        if (!MemoStandIns::isStandIn(value) || MemoStandIns::isView(value)) {
            return;
        }
        // Lets a test make the transformation fail. It comes before the object is touched, so the
        // refused object is still pending.
        if (s_refuse_transforms) {
            THROWF(InputException) << "Transform refused";
        }
        // Nested pending values go first, while the initializer still holds them: becomeView
        // closes it, and they could not be reached afterwards.
        if (ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value)) {
            TestImmutable::transformPendingValues(fixture, root, *initializer, stored);
        }
        MemoStandIns::becomeView(value, root, stored);
    }

    inline void ImmutableTestToolkit::transformEmbeddedTuple(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                             PyObject *value, const o_tuple<false> &stored)
    {
        Py_ssize_t i = 0;
        for (const o_tuple_item &item : stored) {
            // The Python sequence and the stored tuple are walked in step, so the index advances
            // for every item, including those that need no transformation. The value must have the
            // same order and length as when it was stored.
            PyObject *element = o_py_tuple::sequenceItem(value, i++);
            switch (item.itemKind()) {
            case StorageClass::EMBEDDED_OBJECT:
                transformEmbeddedObject(fixture, root, element, o_embedded_object::__const_ref(item.blobData()));
                break;
            case StorageClass::EMBEDDED_TUPLE:
                transformEmbeddedTuple(fixture, root, element, o_tuple<false>::__const_ref(item.blobData()));
                break;
            case StorageClass::EMBEDDED_DICT:
                transformEmbeddedDict(fixture, root, element, o_dict::__const_ref(item.blobData()));
                break;
            default:
                break;
            }
        }
    }

    inline void ImmutableTestToolkit::transformEmbeddedDict(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                            PyObject *value, const o_dict &stored)
    {
        // pairs are stored in the dict's order
        Py_ssize_t pos = 0;
        // PyDict_Next lends key and value without a new reference, and the dict must not gain or
        // lose entries during the walk.
        PyObject *key = nullptr;
        PyObject *element = nullptr;
        for (const o_dict_pair &pair : stored) {
            // Ends the walk if the Python dict runs out of pairs before the stored one, so no
            // stale key or value is used.
            if (!PyDict_Next(value, &pos, &key, &element)) {
                return;
            }
            // Keys are treated like values, since a key too may be a memo object or a tuple
            // holding one.
            for (const auto &[python_value, item] : {std::pair{key, &pair.key()}, std::pair{element, &pair.value()}}) {
                switch (item->itemKind()) {
                case StorageClass::EMBEDDED_OBJECT:
                    transformEmbeddedObject(fixture, root, python_value, o_embedded_object::__const_ref(item->blobData()));
                    break;
                case StorageClass::EMBEDDED_TUPLE:
                    transformEmbeddedTuple(fixture, root, python_value, o_tuple<false>::__const_ref(item->blobData()));
                    break;
                case StorageClass::EMBEDDED_DICT:
                    transformEmbeddedDict(fixture, root, python_value, o_dict::__const_ref(item->blobData()));
                    break;
                default:
                    break;
                }
            }
        }
    }

}
