#include <bindings/python/PyToolkit.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <bindings/python/types/PyEmbeddedCollections.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <bindings/python/types/EmbeddedView.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/MemoRecordHead.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/GC0.hpp>
#include <workspace/LangCacheView.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::StorageClass;
    using object_model::TypeObjectSharedPtr;

    namespace
    {
        constexpr std::uint8_t c_object_realm = 1;

        using MutableCore = object_model::Object<PyToolkit>;
        using ImmutableCore = object_model::ObjectImmutableImpl<PyToolkit>;

        [[noreturn]] void missing() { THROWF_COLD(InputException, "Invalid UUID or object has been deleted"); }

        // Calls f with the core object of a memo object of either kind that has one and is
        // neither dropped nor defunct; false for any other object.
        template <typename F> bool withLiveCore(PyObject *object, F &&f)
        {
            const auto live = [&](auto &record) {
                if (!record.hasExt() || record.ext().isDropped() || record.ext().isDefunct()) {
                    return false;
                }
                f(record.modifyExt());
                return true;
            };
            if (PyMemo_Check<MemoRecord>(object)) {
                return live(*reinterpret_cast<MemoRecord *>(object));
            }
            if (PyMemo_Check<MemoImmutableRecord>(object)) {
                return live(*reinterpret_cast<MemoImmutableRecord *>(object));
            }
            return false;
        }

        std::optional<UniqueAddress> liveMemoAddress(PyObject *object)
        {
            std::optional<UniqueAddress> found;
            withLiveCore(object, [&](auto &core) { found = core.getUniqueAddress(); });
            return found;
        }

        // A cached object stands for the stored object of the instance id (any for 0).
        bool isHitFor(PyObject *object, std::uint16_t instance_id)
        {
            bool hit = false;
            withLiveCore(object, [&](auto &core) {
                // any live object will do for 0, without a look at its record
                hit = instance_id == 0 || core.getUniqueAddress().getInstanceId() == instance_id;
            });
            return hit;
        }

        // A cached object is the live memo object of the record at the address itself, of the
        // instance id (any for 0): the address then starts a live allocation of its own.
        bool isHitAt(PyObject *object, Address address, std::uint16_t instance_id)
        {
            const std::optional<UniqueAddress> own = liveMemoAddress(object);
            return own && own->getAddress() == address && (instance_id == 0 || own->getInstanceId() == instance_id);
        }

        // The class check of a lookup with a class.
        void checkClass(PyObject *object, const Class &cls)
        {
            const Class *found = nullptr;
            withLiveCore(object, [&](auto &core) { found = &core.getType(); });
            if (!found) {
                THROWF(InputException) << "Invalid object type: " << Py_TYPE(object)->tp_name << " (Memo expected)";
            }
            if (found != &cls) {
                THROWF(InputException) << "Memo type mismatch";
            }
        }

        // A placeholder standing for the object of that prefix and unique address.
        bool isPlaceholderOf(PyObject *object, std::uint64_t prefix_uuid, UniqueAddress unique_address)
        {
            if (!MemoExpiredRef_Check(object)) {
                return false;
            }
            const auto &expired = *reinterpret_cast<const MemoExpiredRef *>(object);
            return expired.getFixtureUUID() == prefix_uuid && expired.getUniqueAddress() == unique_address;
        }

        shared_py_object newPlaceholder(std::uint64_t prefix_uuid, UniqueAddress unique_address)
        {
            shared_py_object expired(MemoExpiredRef_new(prefix_uuid, unique_address));
            if (!expired) {
                PyErr_Clear();
                THROWF(MemoryException) << "Unable to allocate MemoExpiredRef";
            }
            return expired;
        }

        // A new object a conversion made, or the message raised (its Python error cleared).
        shared_py_object converted(PyObject *object, const char *message)
        {
            if (!object) {
                PyErr_Clear();
                THROWF(InputException) << message;
            }
            return shared_py_object(object);
        }

        shared_py_object convertedWord(PyObject *(*convert)(std::uint64_t), std::uint64_t value)
        {
            return converted(convert(value), "Failed to convert embedded value");
        }

        // A live record of the object realm, mapped once for reading over its whole allocation:
        // the head tells its kind and instance id, and the typed handle takes the mapping over.
        struct StoredRecord
        {
            object_model::MemoRecordHead<c_object_realm> head;
            std::uint32_t size = 0;

            bool isImmutable() const { return head->isImmutable(); }

            // The record's typed handle over the same mapping, its layout walked inside the
            // allocation (BadAddressException "Invalid address access" when it does not fit);
            // none when the instance id is not 0 and differs from the record's. The head is
            // left empty.
            template <typename HandleT> std::optional<HandleT> take(std::uint16_t instance_id)
            {
                if (instance_id != 0 && instance_id != head->getInstanceId()) {
                    return std::nullopt;
                }
                static_assert(sizeof(HandleT) == sizeof(vtypeless), "a typed handle adds no data");
                HandleT handle;
                static_cast<vtypeless &>(handle) = std::move(head);
                handle.safeConstRef(size);
                return handle;
            }
        };

        // The record at the address, mapped; none when the address is no live allocation of the
        // object realm. BadAddressException "Invalid address access" for an allocation too small
        // for a record's head.
        std::optional<StoredRecord> tryMapRecord(const swine_ptr<Fixture> &fixture, Address address,
                                                 AccessFlags access)
        {
            std::uint64_t size = 0;
            auto head = object_model::tryOpenMemoRecordHead<c_object_realm>(*fixture, address, size, access);
            if (!head) {
                return std::nullopt;
            }
            std::optional<StoredRecord> record(std::in_place);
            record->head = std::move(*head);
            record->size = static_cast<std::uint32_t>(size);
            return record;
        }

        // The type instances of a stored class are made of: the one bound to it, the
        // factory's, the caller's, else the memo base type.
        TypeObjectSharedPtr resolveUnloadLangType(const ClassFactory &factory, const ClassFactory::ClassItem &item,
                                                  PyTypeObject *lang_type)
        {
            if (item.m_lang_type) {
                return item.m_lang_type;
            }
            if (TypeObjectSharedPtr known = factory.getLangType(*item.m_class)) {
                return known;
            }
            if (lang_type) {
                return TypeObjectSharedPtr::fromBorrowed(lang_type);
            }
            return TypeObjectSharedPtr(reinterpret_cast<PyTypeObject *>(PyToolkit::getTypeManager().getMemoBaseType()));
        }

        // A new instance of the type with no core object yet. InputException "Invalid object
        // type: " + its name + " (Memo expected)" for a type whose instances are not records of
        // the kind, so that no core object is ever built in a record not made for it.
        template <typename MemoT> shared_py_object newStub(PyTypeObject *type)
        {
            object_model::registerCollectableTypes();
            if (!PyMemoType_Check<MemoT>(type)) {
                THROWF(InputException) << "Invalid object type: " << type->tp_name << " (Memo expected)";
            }
            shared_py_object object(MemoObjectStub_new(type));
            if (!object) {
                PyErr_Clear();
                THROWF(MemoryException) << "Unable to allocate an instance of " << type->tp_name;
            }
            return object;
        }

        template <typename MemoT> using CoreOf = std::remove_reference_t<decltype(std::declval<MemoT &>().modifyExt())>;

        // The new object cached under its address unless the access options say no_cache; an
        // immutable one also knows its Python object.
        template <typename MemoT>
        void finishNew(const swine_ptr<Fixture> &fixture, Address address, PyObject *object, AccessFlags access)
        {
            if constexpr (std::is_same_v<MemoT, MemoImmutableRecord>) {
                reinterpret_cast<MemoT *>(object)->modifyExt().setLangObject(object);
            }
            if (!access[AccessOptions::no_cache]) {
                fixture->getLangCacheView().add(address, object);
            }
        }

        // The object of the record of the kind at the address: null when the instance id is not
        // 0 and differs from the record's.
        template <typename MemoT>
        shared_py_object unloadRecord(const swine_ptr<Fixture> &fixture, Address address, StoredRecord &&record,
                                      const ClassFactory &factory, PyTypeObject *lang_type, std::uint16_t instance_id,
                                      AccessFlags access)
        {
            using CoreT = CoreOf<MemoT>;
            std::optional<typename CoreT::handle_type> handle =
                record.take<typename CoreT::handle_type>(instance_id);
            if (!handle) {
                return {};
            }
            const ClassFactory::ClassItem item = factory.getTypeByClassRef((*handle)->getClassRef());
            const TypeObjectSharedPtr type = resolveUnloadLangType(factory, item, lang_type);
            shared_py_object object = newStub<MemoT>(type.get());
            reinterpret_cast<MemoT *>(object.get())->makeNew(fixture, std::move(*handle), item.m_class);
            // objects of a no_cache class are never cached, however they are reached
            finishNew<MemoT>(fixture, address, object.get(),
                             item.m_class->isNoCache() ? access | AccessOptions::no_cache : access);
            return object;
        }

        // The object the record gives when the address holds no live memo object of the
        // instance id in the cache; anything else cached there is replaced by it.
        shared_py_object tryUnloadResolved(const swine_ptr<Fixture> &fixture, Address address,
                                           const ClassFactory &factory, PyTypeObject *lang_type,
                                           std::uint16_t instance_id, AccessFlags access)
        {
            shared_py_object cached = tryUnloadObjectFromCache(fixture->getLangCacheView(), address, nullptr);
            if (cached && isHitFor(cached.get(), instance_id)) {
                return cached;
            }
            std::optional<StoredRecord> record = tryMapRecord(fixture, address, access);
            if (!record) {
                return {};
            }
            return record->isImmutable() ? unloadRecord<MemoImmutableRecord>(fixture, address, std::move(*record),
                                                                             factory, lang_type, instance_id, access)
                                         : unloadRecord<MemoRecord>(fixture, address, std::move(*record), factory,
                                                                    lang_type, instance_id, access);
        }

        // A new object of the type over the record at the address, given the class when it is
        // the record's; else the object takes the record's class and the factory's type for it,
        // if it has one of the same kind.
        template <typename MemoT>
        shared_py_object unloadWithHint(const swine_ptr<Fixture> &fixture, Address address, StoredRecord &&record,
                                        const std::shared_ptr<Class> &cls, PyTypeObject *lang_type, AccessFlags access,
                                        const ClassFactory &factory)
        {
            using CoreT = CoreOf<MemoT>;
            shared_py_object object = newStub<MemoT>(lang_type);
            typename CoreT::handle_type handle = *record.take<typename CoreT::handle_type>(0);
            bool matched = false;
            std::shared_ptr<Class> type = CoreT::getTypeWithHint(*fixture, handle->getClassRef(), cls, &matched);
            auto &core = reinterpret_cast<MemoT *>(object.get())->makeNew(fixture, std::move(handle), std::move(type));
            if (!matched) {
                const TypeObjectSharedPtr stored = factory.getLangType(core.getType());
                if (stored && stored.get() != lang_type && PyMemoType_Check<MemoT>(stored.get())) {
                    // same kind, same record layout
                    Py_INCREF(stored.get());
                    Py_SET_TYPE(object.get(), stored.get());
                    Py_DECREF(lang_type);
                }
            }
            finishNew<MemoT>(fixture, address, object.get(), access);
            return object;
        }

        // Where an address lives: the start of the object-realm allocation that holds it; none
        // when no allocation does.
        std::optional<Address> tryFindAllocationStart(const Fixture &fixture, Address address)
        {
            try {
                const Address start = fixture.findAllocation(address, c_object_realm).first;
                return start.isValid() ? std::optional<Address>(start) : std::nullopt;
            } catch (const BadAddressException &) {
                return std::nullopt;
            }
        }

        Address allocationStartOf(const Fixture &fixture, Address address)
        {
            const std::optional<Address> start = tryFindAllocationStart(fixture, address);
            if (!start) {
                missing();
            }
            return *start;
        }

        // What the cache holds at an embedded object's address, when it stands for it: a view
        // whose unique address has the instance id (anything cached for 0); InputException
        // "Invalid UUID or object has been deleted" for anything else cached there.
        shared_py_object cachedEmbeddedView(Fixture &fixture, Address address, std::uint16_t instance_id)
        {
            shared_py_object cached = tryUnloadObjectFromCache(fixture.getLangCacheView(), address, nullptr);
            if (cached && instance_id != 0 &&
                !(PyAnyEmbeddedObject_Check(cached.get()) &&
                  getAnyEmbeddedRef(cached.get()).getUniqueAddress().getInstanceId() == instance_id)) {
                missing();
            }
            return cached;
        }

        // The view of the embedded object at the address of the root's record (which starts at
        // start): the cached one, else a new one, cached unless its class is no_cache.
        // InputException "Invalid UUID or object has been deleted" for a root that is no stored
        // immutable memo object, BadAddressException "Invalid embedded immutable object offset: "
        // + offset for an address at no embedded object of the record.
        shared_py_object embeddedViewAt(const swine_ptr<Fixture> &fixture, Address address, Address start,
                                        shared_py_object root, const ClassFactory &factory, std::uint16_t instance_id)
        {
            if (shared_py_object cached = cachedEmbeddedView(*fixture, address, instance_id)) {
                return cached;
            }
            if (!PyMemo_Check<MemoImmutableRecord>(root.get())) {
                missing();
            }
            const ImmutableCore &core = reinterpret_cast<MemoImmutableRecord *>(root.get())->ext();
            const object_model::o_embedded_object &layout = core.getEmbeddedObjectAtOffset(address - start);
            const std::shared_ptr<Class> cls = factory.getTypeByClassRef(layout.getClassRef()).m_class;
            shared_py_object view = ImmutableCore::makeEmbeddedObjectView(fixture, root.get(), layout);
            if (!cls->isNoCache()) {
                fixture->getLangCacheView().add(address, view.get());
            }
            return view;
        }
    }

    shared_py_object tryUnloadObjectFromCache(LangCacheView &cache, Address address, const std::shared_ptr<Class> &cls)
    {
        shared_py_object cached(cache.get(address));
        if (!cached) {
            return cached;
        }
        decExtRef(cached.get());
        if (cls) {
            checkClass(cached.get(), *cls);
        }
        return cached;
    }

    shared_py_object PyToolkit::tryUnloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const ClassFactory &factory, PyTypeObject *lang_type,
                                                std::uint16_t instance_id, AccessFlags access)
    {
        return tryUnloadResolved(fixture, address, factory, lang_type, instance_id, access);
    }

    shared_py_object PyToolkit::unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const ClassFactory &factory, PyTypeObject *lang_type,
                                             std::uint16_t instance_id, AccessFlags access)
    {
        shared_py_object object = tryUnloadResolved(fixture, address, factory, lang_type, instance_id, access);
        if (!object) {
            missing();
        }
        return object;
    }

    shared_py_object PyToolkit::unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access)
    {
        return unloadObject(fixture, address, object_model::getClassFactory(*fixture), lang_type, instance_id, access);
    }

    shared_py_object PyToolkit::unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const std::shared_ptr<Class> &cls, PyTypeObject *lang_type,
                                             AccessFlags access, const ClassFactory *factory)
    {
        if (shared_py_object cached = tryUnloadObjectFromCache(fixture->getLangCacheView(), address, nullptr);
            cached && isHitFor(cached.get(), 0)) {
            checkClass(cached.get(), *cls);
            return cached;
        }
        std::optional<StoredRecord> record = tryMapRecord(fixture, address, access);
        if (!record) {
            missing();
        }
        const ClassFactory &types = factory ? *factory : object_model::getClassFactory(*fixture);
        TypeObjectSharedPtr type = lang_type ? TypeObjectSharedPtr::fromBorrowed(lang_type) : types.getLangType(*cls);
        if (!type) {
            type = TypeObjectSharedPtr(reinterpret_cast<PyTypeObject *>(getTypeManager().getMemoBaseType()));
        }
        return record->isImmutable()
                   ? unloadWithHint<MemoImmutableRecord>(fixture, address, std::move(*record), cls, type.get(), access,
                                                         types)
                   : unloadWithHint<MemoRecord>(fixture, address, std::move(*record), cls, type.get(), access, types);
    }

    shared_py_object PyToolkit::unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const ClassFactory &factory, PyTypeObject *lang_type,
                                                std::uint16_t instance_id, AccessFlags access)
    {
        const Address start = allocationStartOf(*fixture, address);
        if (start == address) {
            return unloadObject(fixture, start, factory, lang_type, instance_id, access);
        }
        return embeddedViewAt(fixture, address, start, unloadObject(fixture, start, factory, instance_id, access),
                              factory, instance_id);
    }

    shared_py_object PyToolkit::unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const std::shared_ptr<Class> &cls, PyTypeObject *lang_type,
                                                std::uint16_t instance_id, AccessFlags access)
    {
        const Address start = allocationStartOf(*fixture, address);
        if (start != address) {
            // the class is the embedded object's, no hint for its root
            const ClassFactory &factory = object_model::getClassFactory(*fixture);
            return embeddedViewAt(fixture, address, start, unloadObject(fixture, start, factory, instance_id, access),
                                  factory, instance_id);
        }
        shared_py_object object = unloadObject(fixture, start, cls, lang_type, access, nullptr);
        if (instance_id != 0 && !isHitFor(object.get(), instance_id)) {
            missing();
        }
        return object;
    }

    PyObject *PyToolkit::unloadStoredObject(Fixture &fixture, Address address, ClassFactory &factory,
                                            PyTypeObject *lang_type, std::uint16_t instance_id, AccessFlags access)
    {
        // a hit needs no look at the allocator
        if (shared_py_object cached = tryUnloadObjectFromCache(fixture.getLangCacheView(), address, nullptr);
            cached && isHitAt(cached.get(), address, instance_id)) {
            return cached.release();
        }
        const std::optional<Address> start = tryFindAllocationStart(fixture, address);
        if (!start) {
            return nullptr;
        }
        const swine_ptr<Fixture> held = swine_ptr<Fixture>::safe_lock_weak(&fixture);
        if (*start == address) {
            return tryUnloadResolved(held, *start, factory, lang_type, instance_id, access).release();
        }
        shared_py_object root = tryUnloadResolved(held, *start, factory, nullptr, instance_id, access);
        return root ? embeddedViewAt(held, address, *start, std::move(root), factory, instance_id).release() : nullptr;
    }

    shared_py_object PyToolkit::unloadEmbeddedObject(const swine_ptr<Fixture> &fixture, Address address,
                                                     const ClassFactory &factory, std::uint16_t instance_id,
                                                     AccessFlags access)
    {
        const Address start = allocationStartOf(*fixture, address);
        shared_py_object root = tryUnloadResolved(fixture, start, factory, nullptr, instance_id, access);
        if (!root) {
            missing();
        }
        return embeddedViewAt(fixture, address, start, std::move(root), factory, instance_id);
    }

    shared_py_object PyToolkit::unloadExpiredRef(const swine_ptr<Fixture> &fixture, Address address,
                                                 std::uint64_t prefix_uuid, UniqueAddress unique_address)
    {
        LangCacheView &cache = fixture->getLangCacheView();
        if (shared_py_object cached = tryUnloadObjectFromCache(cache, address, nullptr)) {
            if (isPlaceholderOf(cached.get(), prefix_uuid, unique_address) ||
                (prefix_uuid == fixture->getUUID() && liveMemoAddress(cached.get()) == unique_address)) {
                return cached;
            }
            // another object took the address: it keeps its entry
            return newPlaceholder(prefix_uuid, unique_address);
        }
        shared_py_object expired = newPlaceholder(prefix_uuid, unique_address);
        cache.add(address, expired.get());
        return expired;
    }

    bool PyToolkit::isExistingObject(const swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id)
    {
        if (shared_py_object cached = tryUnloadObjectFromCache(fixture->getLangCacheView(), address, nullptr);
            cached && isHitFor(cached.get(), instance_id)) {
            // Python code holds it (beyond this lookup's reference), or the store refers to it
            bool referenced = hasAnyLangRefs(cached.get(), getExtRefcount(cached.get()) + 1);
            withLiveCore(cached.get(), [&](auto &core) { referenced = referenced || core.hasRefs(); });
            return referenced;
        }
        std::optional<StoredRecord> record = tryMapRecord(fixture, address, AccessFlags());
        if (!record) {
            return false;
        }
        const bool referenced = record->head->hasAnyRefs();
        // the record walked inside its allocation, as its unload would
        const bool found = record->isImmutable()
                               ? record->take<ImmutableCore::handle_type>(instance_id).has_value()
                               : record->take<MutableCore::handle_type>(instance_id).has_value();
        return found && referenced;
    }

    shared_py_object PyToolkit::tryUnloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const ClassFactory &factory, std::uint16_t instance_id,
                                                AccessFlags access)
    {
        return tryUnloadResolved(fixture, address, factory, nullptr, instance_id, access);
    }

    shared_py_object PyToolkit::unloadObject(const swine_ptr<Fixture> &fixture, Address address,
                                             const ClassFactory &factory, std::uint16_t instance_id,
                                             AccessFlags access)
    {
        return unloadObject(fixture, address, factory, nullptr, instance_id, access);
    }

    shared_py_object PyToolkit::unloadAnyObject(const swine_ptr<Fixture> &fixture, Address address,
                                                const ClassFactory &factory, std::uint16_t instance_id,
                                                AccessFlags access)
    {
        return unloadAnyObject(fixture, address, factory, nullptr, instance_id, access);
    }

    shared_py_object PyToolkit::unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                       const object_model::o_tuple_item &item)
    {
        const StorageClass kind = item.itemKind();
        switch (kind) {
        case StorageClass::NONE:
            return shared_py_object::fromBorrowed(Py_None);
        case StorageClass::STRING_REF:
        case StorageClass::EMBEDDED_STRING: {
            const std::string_view text = item.stringValue();
            return converted(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                             "Failed to convert embedded string");
        }
        case StorageClass::INT64:
            return converted(PyLong_FromLongLong(item.intValue()), "Failed to convert embedded value");
        case StorageClass::PTIME64:
            return converted(PyLong_FromUnsignedLongLong(item.uint64Value()), "Failed to convert embedded value");
        case StorageClass::FP_NUMERIC64:
            return converted(PyFloat_FromDouble(item.doubleValue()), "Failed to convert embedded value");
        case StorageClass::DATE:
            return convertedWord(uint64ToPyDate, item.uint64Value());
        case StorageClass::DATETIME:
            return convertedWord(uint64ToPyDatetime, item.uint64Value());
        case StorageClass::DATETIME_TZ:
            return convertedWord(uint64ToPyDatetimeWithTZ, item.uint64Value());
        case StorageClass::TIME:
            return convertedWord(uint64ToPyTime, item.uint64Value());
        case StorageClass::TIME_TZ:
            return convertedWord(uint64ToPyTimeWithTz, item.uint64Value());
        case StorageClass::DECIMAL:
            return convertedWord(uint64ToPyDecimal, item.uint64Value());
        case StorageClass::BYTES:
        case StorageClass::EMBEDDED_BYTES:
            return converted(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(item.blobData()),
                                                       static_cast<Py_ssize_t>(item.blobSize())),
                             "Failed to convert embedded bytes");
        case StorageClass::BOOLEAN:
            return shared_py_object::fromBorrowed(item.boolValue() ? Py_True : Py_False);
        case StorageClass::PACKED_INT32:
            return converted(PyLong_FromLongLong(item.intValue()), "Failed to convert embedded value");
        case StorageClass::EMBEDDED_TUPLE:
            if (!root) {
                THROWF(InputException) << "Embedded tuple retrieval requires a root memo object";
            }
            return requireView(makeEmbeddedTuple(root, object_model::o_py_tuple::__const_ref(item.blobData())));
        case StorageClass::EMBEDDED_SET:
            if (!root) {
                THROWF(InputException) << "Embedded set retrieval requires a root memo object";
            }
            return requireView(makeEmbeddedSet(root, object_model::o_py_set::__const_ref(item.blobData())));
        case StorageClass::EMBEDDED_DICT:
            if (!root) {
                THROWF(InputException) << "Embedded dict retrieval requires a root memo object";
            }
            return requireView(makeEmbeddedDict(root, object_model::o_py_dict::__const_ref(item.blobData())));
        case StorageClass::EMBEDDED_OBJECT:
            if (!root) {
                THROWF(InputException) << "Embedded object retrieval requires a root memo object";
            }
            return ImmutableCore::makeEmbeddedObjectView(
                fixture, root, object_model::o_embedded_object::__const_ref(item.blobData()));
        default:
            THROWF_COLD(InputException, "Unsupported embedded immutable member storage class: ",
                        static_cast<unsigned>(kind));
        }
    }

}
