// Member dispatch: the three tables that move a member value between its language form and its
// stored form, a StorageClass and a 64-bit Value. createMember (by language type id) makes what
// the value needs (a string record, a blob, a persistent collection from a plain one, a long
// weak reference) and takes the references the stored value holds; unloadMember (by storage
// class) gives the language object back; unrefMember (by storage class) releases what the value
// holds: it frees the records the value owns and drops a referenced object or collection that
// nothing refers to any more; retainMember (by storage class) makes one more holder of a stored
// value (one more reference of what it references, a copy of a record it owns).
// MemberDispatch<LangToolkit> holds the tables and the helpers the object layer shares; the
// tables are filled on first use (a thread-safe static) and never change.
// Thread-safety: callers hold the API lock and the interpreter's global lock, and a fixture lock
// to create or release; the memo type and pending immutable rows and the cached unref paths
// take their own fixture lock.
// Invariant: a failed create leaves nothing allocated and no count changed (every conversion
// runs before the first allocation); a value owns its string, blob and long weak ref records.
//
// The toolkit (static members; every call but the type names requires the global lock):
//   types ObjectPtr, ObjectSharedPtr (an owning holder made from a new reference, fromBorrowed),
//     MemoObject, MemoImmutableObject (memo handles: getFixture, getAddress, getUniqueAddress,
//     incRef(tag), decRef(tag), hasRefs, beginModify(object), dropInstance(FixtureLock &), an
//     opening constructor (fixture, address) that registers with the collector, c_realm),
//     List, Dict, Set, Tuple, WeakSet, ByteArray, Index (collection handles: the same but
//     dropInstance, and moveTo(fixture));
//   conversions, each raising its clear error with no language error left pending: getInt64,
//     getDouble, getString (all the UTF-8 bytes, valid while the object lives), getBytes (data
//     and size), isTrue, extractUInt64 (the packing of a date, time or decimal),
//     getFullyQualifiedName, serializeObjectIterable(object, bytes);
//   makers, null with no language error pending when the language refuses: makeInt64,
//     makeDouble, makeString(data, size), makeBytes(data, size), makePacked(storage class, u64),
//     getLangConstant(code), getLangObject(type), getFunctionFromFullyQualifiedName(data, size),
//     deserializeObjectIterable(fixture, bytes);
//   the store's language objects: tryMake_HVKList, tryMake_HVKDict, tryMake_HVKSet,
//     tryMake_HVKTuple (fixture, plain object, access; null when the constructor fails),
//     extractMutable<Collection>, extractMutableObject, extractImmutableObject, extractObject (a
//     weak proxy's target too; "Expected a memo object" otherwise), extractEnumValue,
//     extractEnumValueRepr, isMemoObject, isMemoImmutableObject, isMaterialized, isEmbeddedMemo,
//     getEmbeddedMemoFixture, getEmbeddedMemoUniqueAddress, incEmbeddedMemoRef(object, tag),
//     getTypeObject(object), getPrefixName(type), getTypeName(type), getTypeName(object),
//     hasAnyLangRefs, getExtRefcount, decExtRef; unloadObject, unloadAnyObject, tryUnloadObject,
//     unloadEmbeddedObject (fixture, address, class factory, instance id, access),
//     unloadExpiredRef(fixture, address, prefix UUID, unique address),
//     unloadCollection<Collection>(fixture, address, access), releaseCollection(object) (the
//     wrapper lets its handle go and is left defunct), postInit(lock, object) (writes a pending
//     memo object: the unique address of an equal stored object an interning class found, else
//     none), isNoCache(object).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <bindings/python/TypeId.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/object/MemoRecordHead.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/value/LongWeakRef.hpp>
#include <object_model/value/MemberRecords.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>
#include <workspace/LangCacheView.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    // The type id of the only serialised member kind: a query iterable.
    inline constexpr std::uint16_t c_serialized_iterable = 13;

    // Whether a value of the class is whole in its word (a number, a constant, a packed date,
    // time or decimal): its unload row never reads the fixture, which may then be empty.
    inline constexpr bool unloadsWithoutFixture(StorageClass storage_class)
    {
        switch (storage_class) {
        case StorageClass::NONE:
        case StorageClass::INT64:
        case StorageClass::FP_NUMERIC64:
        case StorageClass::DATE:
        case StorageClass::DATETIME:
        case StorageClass::DATETIME_TZ:
        case StorageClass::TIME:
        case StorageClass::TIME_TZ:
        case StorageClass::DECIMAL:
        case StorageClass::BOOLEAN:
        case StorageClass::PACK_2:
            return true;
        default:
            return false;
        }
    }

    template <typename LangToolkit> class MemberDispatch
    {
    public:
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using TypeId = bindings::TypeId;

        // The value of the language object as the storage class (chosen beforehand) keeps it.
        // InternalException "Value of TypeID: " + id + " cannot be converted to a member" for a
        // type id without an entry.
        static Value createMember(const swine_ptr<Fixture> &fixture, TypeId type_id, StorageClass storage_class,
                                  ObjectPtr object, AccessFlags access_mode)
        {
            const auto slot = static_cast<std::size_t>(type_id);
            const CreateFunc func = slot < bindings::TYPE_ID_SLOTS ? createTable()[slot] : nullptr;
            if (!func) {
                THROWF(InternalException) << "Value of TypeID: " << slot << " cannot be converted to a member";
            }
            return func(fixture, object, storage_class, access_mode);
        }

        // The language object of a stored value; offset: the slot of a PACK_2 value. An
        // InternalException "Unable to unload storage class: " + code for a class no member
        // value has. The fixture may be empty for a class that unloadsWithoutFixture.
        static ObjectSharedPtr unloadMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value,
                                            unsigned offset, AccessFlags access_mode)
        {
            const UnloadFunc func = unloadTable()[static_cast<std::uint8_t>(storage_class)];
            if (!func) {
                THROWF(InternalException) << "Unable to unload storage class: "
                                          << static_cast<unsigned>(storage_class);
            }
            return func(fixture, value, offset, access_mode);
        }

        // Whether a stored value of the class holds anything for unrefMember to release.
        static bool holdsAnything(StorageClass storage_class)
        {
            return unrefTable()[static_cast<std::uint8_t>(storage_class)] != nullptr;
        }

        // Releases what the stored value holds; nothing for plain values.
        static void unrefMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
        {
            if (const UnrefFunc func = unrefTable()[static_cast<std::uint8_t>(storage_class)]) {
                func(fixture, value);
            }
        }

        // One more holder of the stored value, as a further stored copy of a record holding it
        // is: what the value references counts one more reference, a record it owns is copied.
        // The value the new holder keeps: the same, or the copy's address; plain values as they
        // are. Releasing it (unrefMember) undoes it.
        static Value retainMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
        {
            if (const RetainFunc func = retainTable()[static_cast<std::uint8_t>(storage_class)]) {
                return func(fixture, value);
            }
            return value;
        }

        // The member value of an object of the store (a memo object or a persistent
        // collection) for the fixture: one more object reference and its address in the same
        // prefix. In another prefix, a collection (allow_move) that is unreferenced there moves
        // in first; a referenced one is refused with InputException "Unable to create a
        // reference to a collection from a different prefix: " + type name; a memo object is
        // stored as a weak reference (a long one for OBJECT_LONG_WEAK_REF), taking no reference.
        template <typename ObjectT>
        static Value resolveForFixture(const swine_ptr<Fixture> &fixture, ObjectT &object, ObjectPtr lang_object,
                                       StorageClass storage_class, bool allow_move)
        {
            const swine_ptr<Fixture> own = object.getFixture();
            if (own->getUUID() != fixture->getUUID()) {
                if (!allow_move) {
                    return weakReferenceTo(fixture, object, storage_class);
                }
                if (object.hasRefs()) {
                    THROWF(InputException) << "Unable to create a reference to a collection from a different prefix: "
                                           << LangToolkit::getTypeName(lang_object);
                }
                FixtureLock source_lock(own);
                object.moveTo(fixture);
            }
            object.beginModify(lang_object);
            object.incRef(false);
            return object.getAddress();
        }

        // A memo object: its record's address with one more reference, or a (long) weak
        // reference from another prefix.
        template <typename ObjectT>
        static Value createObjectMember(const swine_ptr<Fixture> &fixture, ObjectT &object, ObjectPtr lang_object,
                                        StorageClass storage_class)
        {
            return resolveForFixture(fixture, object, lang_object, storage_class, false);
        }

        // An immutable memo object or an embedded view of one. InputException "Embedded immutable
        // object references cannot cross prefixes" for a view of another prefix; a pending
        // object is materialised first (an interning class may give an equal stored object,
        // which is the one stored).
        static Value createMemoImmutableObjectMember(const swine_ptr<Fixture> &fixture, ObjectPtr object,
                                                     StorageClass storage_class, AccessFlags access_mode)
        {
            if (LangToolkit::isEmbeddedMemo(object)) {
                if (LangToolkit::getEmbeddedMemoFixture(object)->getUUID() != fixture->getUUID()) {
                    THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
                }
                LangToolkit::incEmbeddedMemoRef(object, false);
                return LangToolkit::getEmbeddedMemoUniqueAddress(object).getValue();
            }
            if (LangToolkit::isMaterialized(object)) {
                return createObjectMember(fixture, LangToolkit::extractImmutableObject(object), object, storage_class);
            }
            FixtureLock lock(fixture);
            const ObjectSharedPtr stored = materializedMember(fixture, lock, object, access_mode);
            return createObjectMember(fixture, LangToolkit::extractImmutableObject(stored.get()), stored.get(),
                                      storage_class);
        }

        // A new blob of the bytes in the fixture; its address.
        static Value createBytesMember(const swine_ptr<Fixture> &fixture, const void *bytes, std::uint32_t size,
                                       AccessFlags access_mode)
        {
            return createBytesRecord(*fixture, bytes, size, access_mode);
        }

        // The stored form of an immutable memo object: the object itself once written, or an
        // equal stored one an interning class found. InputException "Unable to materialize
        // non-immutable memo object" for any other object. Requires: lock holds the fixture.
        static ObjectSharedPtr materializedMember(const swine_ptr<Fixture> &fixture, FixtureLock &lock,
                                                  ObjectPtr object, AccessFlags access_mode)
        {
            if (!LangToolkit::isMemoImmutableObject(object)) {
                THROWF(InputException) << "Unable to materialize non-immutable memo object";
            }
            if (LangToolkit::isMaterialized(object)) {
                return ObjectSharedPtr::fromBorrowed(object);
            }
            const std::optional<UniqueAddress> equal = LangToolkit::postInit(lock, object);
            if (equal) {
                fixture->onUpdated();
                return LangToolkit::unloadAnyObject(fixture, equal->getAddress(), classFactoryOf(*fixture),
                                                    equal->getInstanceId(), access_mode);
            }
            if (!LangToolkit::isNoCache(object)) {
                fixture->onUpdated();
                fixture->getLangCacheView().add(LangToolkit::extractImmutableObject(object).getAddress(), object);
            }
            return ObjectSharedPtr::fromBorrowed(object);
        }

        // Writes a pending memo object (mutable or immutable); a stored one is left alone.
        // InputException "Unable to materialize non-memo object" for any other object.
        static void materialize(FixtureLock &lock, ObjectPtr object)
        {
            if (!LangToolkit::isMemoObject(object) && !LangToolkit::isMemoImmutableObject(object)) {
                THROWF(InputException) << "Unable to materialize non-memo object";
            }
            if (!LangToolkit::isMaterialized(object)) {
                LangToolkit::postInit(lock, object);
            }
        }

        // False only for a memo object whose record does not exist yet.
        static bool isMaterialized(ObjectPtr object) { return LangToolkit::isMaterialized(object); }

        // Releases one object reference of the memo object whose record is at the address.
        static void unrefMemoObject(const swine_ptr<Fixture> &fixture, Address address)
        {
            const bool immutable = isImmutableRecord(*fixture, address);
            if (const ObjectSharedPtr cached = fromCache(*fixture, address)) {
                immutable ? unrefCachedMemoObject<MemoImmutable>(fixture, cached.get(), false)
                          : unrefCachedMemoObject<Memo>(fixture, cached.get(), false);
            } else {
                immutable ? unrefUncachedMemoObject<MemoImmutable>(fixture, address, false)
                          : unrefUncachedMemoObject<Memo>(fixture, address, false);
            }
        }

        // Releases one reference of an embedded object: on the immutable object whose record
        // holds it.
        static void unrefAnyMemoObject(const swine_ptr<Fixture> &fixture, UniqueAddress address)
        {
            const Address root = fixture->findAllocation(address.getAddress(), MemoImmutable::c_realm).first;
            if (const ObjectSharedPtr cached = fromCache(*fixture, root)) {
                LangToolkit::isMemoImmutableObject(cached.get())
                    ? unrefCachedMemoObject<MemoImmutable>(fixture, cached.get(), false)
                    : unrefCachedMemoObject<Memo>(fixture, cached.get(), false);
            } else {
                isImmutableRecord(*fixture, root) ? unrefUncachedMemoObject<MemoImmutable>(fixture, root, false)
                                                  : unrefUncachedMemoObject<Memo>(fixture, root, false);
            }
        }

        // One reference (tag or object) less; an object left with none, that the language
        // holds no more, is dropped and leaves the language cache. Inside another drop it only
        // leaves the cache: the language object goes with the caller's reference, and the
        // collector queues the drop of its record.
        template <typename ObjectT>
        static void unrefCachedMemoObject(const swine_ptr<Fixture> &fixture, ObjectPtr object, bool tag)
        {
            FixtureLock lock(fixture);
            ObjectT &memo = extractMemo<ObjectT>(object);
            memo.beginModify(object);
            memo.decRef(tag);
            if (!memo.hasRefs() && !heldBeyondLookup(object)) {
                const Address address = memo.getAddress();
                if (const GC0 *gc0 = fixture->tryGetGC0(); !gc0 || !gc0->isDropping()) {
                    memo.dropInstance(lock);
                }
                fixture->getLangCacheView().erase(address);
            }
        }

        // The same for an object no language object stands for: opened (so registered with
        // the collector) and released, which lets the collector drop it when unreferenced.
        template <typename ObjectT>
        static void unrefUncachedMemoObject(const swine_ptr<Fixture> &fixture, Address address, bool tag)
        {
            ObjectT memo(fixture, address);
            memo.decRef(tag);
        }

        // One object reference less of a persistent collection; an unreferenced one goes.
        template <typename CollectionT> static void unrefObjectBase(const swine_ptr<Fixture> &fixture, Address address)
        {
            if (const ObjectSharedPtr cached = fromCache(*fixture, address)) {
                FixtureLock lock(fixture);
                CollectionT &collection = LangToolkit::template extractMutable<CollectionT>(cached.get());
                collection.beginModify(cached.get());
                collection.decRef(false);
                if (!collection.hasRefs() && !heldBeyondLookup(cached.get())) {
                    LangToolkit::releaseCollection(cached.get());
                    fixture->getLangCacheView().erase(address);
                }
                return;
            }
            CollectionT collection(fixture, address);
            collection.decRef(false);
        }

    private:
        using Memo = typename LangToolkit::MemoObject;
        using MemoImmutable = typename LangToolkit::MemoImmutableObject;
        using CreateFunc = Value (*)(const swine_ptr<Fixture> &, ObjectPtr, StorageClass, AccessFlags);
        using UnloadFunc = ObjectSharedPtr (*)(const swine_ptr<Fixture> &, Value, unsigned, AccessFlags);
        using UnrefFunc = void (*)(const swine_ptr<Fixture> &, Value);
        using RetainFunc = Value (*)(const swine_ptr<Fixture> &, Value);
        using CreateTable = std::array<CreateFunc, bindings::TYPE_ID_SLOTS>;
        using UnloadTable = std::array<UnloadFunc, 255>;
        using UnrefTable = std::array<UnrefFunc, 255>;
        using RetainTable = std::array<RetainFunc, 255>;

        static ClassFactory &classFactoryOf(Fixture &fixture)
        {
            return fixture.getResourceManager().select<ClassFactory>();
        }
        static EnumFactory &enumFactoryOf(Fixture &fixture) { return fixture.getResourceManager().select<EnumFactory>(); }

        // The cached language object of the address (its external count given back), or empty.
        static ObjectSharedPtr fromCache(Fixture &fixture, Address address)
        {
            ObjectSharedPtr cached(fixture.getLangCacheView().get(address));
            if (cached) {
                LangToolkit::decExtRef(cached.get());
            }
            return cached;
        }

        // Whether the language holds an object that fromCache gave, beyond the module's own
        // references and the one that lookup took.
        static bool heldBeyondLookup(ObjectPtr object)
        {
            return LangToolkit::hasAnyLangRefs(object, Py_ssize_t(LangToolkit::getExtRefcount(object)) + 1);
        }

        template <typename ObjectT> static ObjectT &extractMemo(ObjectPtr object)
        {
            if constexpr (std::is_same_v<ObjectT, MemoImmutable>) {
                return LangToolkit::extractImmutableObject(object);
            } else {
                return LangToolkit::extractMutableObject(object);
            }
        }

        // The immutable flag of the memo record at the address, read within its allocation.
        static bool isImmutableRecord(Fixture &fixture, Address address)
        {
            return openMemoRecordHead<Memo::c_realm>(fixture, address)->isImmutable();
        }

        template <typename ObjectT>
        static Value weakReferenceTo(const swine_ptr<Fixture> &fixture, const ObjectT &object,
                                     StorageClass storage_class)
        {
            if (storage_class != StorageClass::OBJECT_LONG_WEAK_REF) {
                return object.getUniqueAddress().getValue();
            }
            return ownRecord(*fixture, LongWeakRef(*fixture, object).getAddress());
        }

        // Create rows.
        static Value createNone(const swine_ptr<Fixture> &, ObjectPtr, StorageClass, AccessFlags) { return 0; }

        static Value createInt(const swine_ptr<Fixture> &, ObjectPtr object, StorageClass, AccessFlags)
        {
            return static_cast<Value>(LangToolkit::getInt64(object));
        }

        static Value createFloat(const swine_ptr<Fixture> &, ObjectPtr object, StorageClass, AccessFlags)
        {
            return std::bit_cast<Value>(LangToolkit::getDouble(object));
        }

        static Value createString(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass,
                                  AccessFlags access_mode)
        {
            return createStringRecord(*fixture, LangToolkit::getString(object), access_mode);
        }

        static Value createPacked(const swine_ptr<Fixture> &, ObjectPtr object, StorageClass, AccessFlags)
        {
            return LangToolkit::extractUInt64(object);
        }

        static Value createBool(const swine_ptr<Fixture> &, ObjectPtr object, StorageClass, AccessFlags)
        {
            return LangToolkit::isTrue(object) ? 2 : 1;
        }

        static Value createBytes(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass,
                                 AccessFlags access_mode)
        {
            const auto [data, size] = LangToolkit::getBytes(object);
            return createBytesMember(fixture, data, static_cast<std::uint32_t>(size), access_mode);
        }

        static Value createIterable(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass,
                                    AccessFlags access_mode)
        {
            std::vector<std::uint8_t> bytes{std::uint8_t(c_serialized_iterable), std::uint8_t(0)};
            LangToolkit::serializeObjectIterable(object, bytes);
            return createBytesMember(fixture, bytes.data(), static_cast<std::uint32_t>(bytes.size()), access_mode);
        }

        static Value createCallable(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass,
                                    AccessFlags access_mode)
        {
            return createStringRecord(*fixture, LangToolkit::getFullyQualifiedName(object), access_mode);
        }

        // A new persistent collection filled from the plain one, referenced by the member.
        template <auto MAKE, auto EXTRACT>
        static Value createFromPlain(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass storage_class,
                                     AccessFlags access_mode, const char *failed)
        {
            const ObjectSharedPtr made = MAKE(fixture, object, access_mode);
            if (!made) {
                THROWF(InputException) << failed;
            }
            return resolveForFixture(fixture, EXTRACT(made.get()), made.get(), storage_class, true);
        }

        template <typename CollectionT>
        static Value createCollection(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass storage_class,
                                      AccessFlags)
        {
            return resolveForFixture(fixture, LangToolkit::template extractMutable<CollectionT>(object), object,
                                     storage_class, true);
        }

        static Value createMemo(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass storage_class,
                                AccessFlags)
        {
            return createObjectMember(fixture, LangToolkit::extractMutableObject(object), object, storage_class);
        }

        static Value createImmutableMemo(const swine_ptr<Fixture> &fixture, ObjectPtr object,
                                         StorageClass storage_class, AccessFlags access_mode)
        {
            return createMemoImmutableObjectMember(fixture, object, storage_class, access_mode);
        }

        static Value createWeakProxy(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass storage_class,
                                     AccessFlags)
        {
            return weakReferenceTo(fixture, LangToolkit::extractObject(object), storage_class);
        }

        static Value createEnumValue(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass, AccessFlags)
        {
            const EnumValue &value = LangToolkit::extractEnumValue(object);
            EnumFactory &factory = enumFactoryOf(*fixture);
            if (factory.isMigrateRequired(value)) {
                return factory.migrateEnumValue(value).getUID().asULong();
            }
            return value.getUID().asULong();
        }

        static Value createEnumValueRepr(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass,
                                         AccessFlags)
        {
            return enumFactoryOf(*fixture).getEnumValue(LangToolkit::extractEnumValueRepr(object)).getUID().asULong();
        }

        static Value createMemoType(const swine_ptr<Fixture> &fixture, ObjectPtr object, StorageClass, AccessFlags)
        {
            PyTypeObject *type = LangToolkit::getTypeObject(object);
            if (const char *scope = LangToolkit::getPrefixName(type)) {
                const PrefixName name = fixture->tryGetPrefixName();
                if (!name.isValid() || name.get() != scope) {
                    THROWF(InputException) << "Unable to create a reference to a scoped type from a different prefix: "
                                           << LangToolkit::getTypeName(type);
                }
            }
            ClassFactory &factory = classFactoryOf(*fixture);
            std::shared_ptr<Class> type_class = factory.tryGetExistingType(type);
            if (!type_class) {
                FixtureLock lock(fixture);
                type_class = factory.getOrCreateType(type);
            }
            type_class->getHandle().modify()->getHeader().incRef(false);
            return type_class->getUniqueAddress().getValue();
        }

        static CreateTable makeCreateTable()
        {
            CreateTable table{};
            const auto set = [&table](TypeId id, CreateFunc func) { table[static_cast<std::size_t>(id)] = func; };
            set(TypeId::NONE, createNone);
            set(TypeId::INTEGER, createInt);
            set(TypeId::FLOAT, createFloat);
            set(TypeId::STRING, createString);
            set(TypeId::LIST, [](const swine_ptr<Fixture> &f, ObjectPtr o, StorageClass sc, AccessFlags a) {
                return createFromPlain<LangToolkit::tryMake_HVKList, LangToolkit::template extractMutable<List>>(
                    f, o, sc, a, "Failed to create list");
            });
            set(TypeId::DICT, [](const swine_ptr<Fixture> &f, ObjectPtr o, StorageClass sc, AccessFlags a) {
                return createFromPlain<LangToolkit::tryMake_HVKDict, LangToolkit::template extractMutable<Dict>>(
                    f, o, sc, a, "Failed to create dict");
            });
            set(TypeId::SET, [](const swine_ptr<Fixture> &f, ObjectPtr o, StorageClass sc, AccessFlags a) {
                return createFromPlain<LangToolkit::tryMake_HVKSet, LangToolkit::template extractMutable<Set>>(
                    f, o, sc, a, "Failed to create set");
            });
            set(TypeId::TUPLE, [](const swine_ptr<Fixture> &f, ObjectPtr o, StorageClass sc, AccessFlags a) {
                return createFromPlain<LangToolkit::tryMake_HVKTuple, LangToolkit::template extractMutable<Tuple>>(
                    f, o, sc, a, "Failed to create tuple");
            });
            for (const TypeId id : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::DATE, TypeId::TIME, TypeId::TIME_TZ,
                                    TypeId::DECIMAL}) {
                set(id, createPacked);
            }
            set(TypeId::OBJECT_ITERABLE, createIterable);
            set(TypeId::BYTES, createBytes);
            set(TypeId::BOOLEAN, createBool);
            set(TypeId::FUNCTION, createCallable);
            set(TypeId::MEMO_OBJECT, createMemo);
            set(TypeId::HVK_LIST, createCollection<List>);
            set(TypeId::HVK_DICT, createCollection<Dict>);
            set(TypeId::HVK_TUPLE, createCollection<Tuple>);
            set(TypeId::HVK_SET, createCollection<Set>);
            set(TypeId::HVK_BYTEARRAY, createCollection<ByteArray>);
            set(TypeId::HVK_WEAK_SET, createCollection<WeakSet>);
            set(TypeId::HVK_INDEX, createCollection<Index>);
            set(TypeId::HVK_ENUM_VALUE, createEnumValue);
            set(TypeId::HVK_ENUM_VALUE_REPR, createEnumValueRepr);
            set(TypeId::HVK_WEAK_PROXY, createWeakProxy);
            set(TypeId::MEMO_TYPE, createMemoType);
            set(TypeId::MEMO_IMMUTABLE_OBJECT, createImmutableMemo);
            return table;
        }

        static const CreateTable &createTable()
        {
            static const CreateTable table = makeCreateTable();
            return table;
        }

        // Unload rows.
        static ObjectSharedPtr checked(ObjectSharedPtr object, const char *failed)
        {
            if (!object) {
                THROWF(InputException) << failed;
            }
            return object;
        }

        static ObjectSharedPtr unloadNone(const swine_ptr<Fixture> &, Value, unsigned, AccessFlags)
        {
            return LangToolkit::getLangConstant(0);
        }

        static ObjectSharedPtr unloadString(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                            AccessFlags access_mode)
        {
            const StringRecord record = openStringRecord(*fixture, value, access_mode);
            const std::string_view text = textOf(record);
            return checked(LangToolkit::makeString(text.data(), text.size()), "Failed to convert to string");
        }

        static ObjectSharedPtr unloadInt(const swine_ptr<Fixture> &, Value value, unsigned, AccessFlags)
        {
            return LangToolkit::makeInt64(static_cast<std::int64_t>(value));
        }

        static ObjectSharedPtr unloadFloat(const swine_ptr<Fixture> &, Value value, unsigned, AccessFlags)
        {
            return LangToolkit::makeDouble(std::bit_cast<double>(value));
        }

        template <StorageClass SC>
        static ObjectSharedPtr unloadPacked(const swine_ptr<Fixture> &, Value value, unsigned, AccessFlags)
        {
            return checked(LangToolkit::makePacked(SC, value), packedFailure(SC));
        }

        static const char *packedFailure(StorageClass storage_class)
        {
            switch (storage_class) {
            case StorageClass::DATE:
                return "Failed to convert to Date";
            case StorageClass::DATETIME:
                return "Failed to convert to Datetime";
            case StorageClass::DATETIME_TZ:
                return "Failed to convert to Datetime with TZ";
            case StorageClass::TIME:
                return "Failed to convert to Time";
            case StorageClass::TIME_TZ:
                return "Failed to convert to Time with TZ";
            default:
                return "Failed to convert to Decimal";
            }
        }

        static ObjectSharedPtr unloadObjectRef(const swine_ptr<Fixture> &fixture, Value value, unsigned, AccessFlags)
        {
            const Address address(value);
            if (const auto head = openMemoRecordHead<Memo::c_realm>(*fixture, address); head->isImmutable()) {
                return LangToolkit::unloadAnyObject(fixture, address, classFactoryOf(*fixture), head->getInstanceId(),
                                                    AccessFlags());
            }
            return LangToolkit::unloadObject(fixture, address, classFactoryOf(*fixture), 0, AccessFlags());
        }

        template <typename CollectionT>
        static ObjectSharedPtr unloadCollection(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                                AccessFlags access_mode)
        {
            return LangToolkit::template unloadCollection<CollectionT>(fixture, Address(value), access_mode);
        }

        static ObjectSharedPtr unloadClass(const swine_ptr<Fixture> &fixture, Value value, unsigned, AccessFlags)
        {
            const ClassFactory &factory = classFactoryOf(*fixture);
            const auto item = factory.getTypeByAddr(UniqueAddress::fromValue(value).getAddress());
            return LangToolkit::getLangObject(factory.getLangType(item).get());
        }

        static ObjectSharedPtr unloadBytes(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                           AccessFlags access_mode)
        {
            const BytesRecord record = openBytesRecord(*fixture, value, access_mode);
            return checked(LangToolkit::makeBytes(record->getBuffer(), record->size()), "Failed to convert to bytes");
        }

        static ObjectSharedPtr unloadSerialized(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                                AccessFlags access_mode)
        {
            std::vector<std::uint8_t> bytes;
            {
                const BytesRecord record = openBytesRecord(*fixture, value, access_mode);
                bytes.assign(record->getBuffer(), record->getBuffer() + record->size());
            }
            const std::uint16_t type_id = bytes.size() < 2 ? 0 : std::uint16_t(bytes[0] | (bytes[1] << 8));
            if (type_id != c_serialized_iterable) {
                THROWF(InputException) << "Unsupported serialized type id: " << type_id;
            }
            bytes.erase(bytes.begin(), bytes.begin() + 2);
            return LangToolkit::deserializeObjectIterable(fixture, bytes);
        }

        static ObjectSharedPtr unloadEnumValue(const swine_ptr<Fixture> &fixture, Value value, unsigned, AccessFlags)
        {
            const EnumValue_UID uid(value);
            return ObjectSharedPtr(enumFactoryOf(*fixture).getEnumByUID(uid)->getLangValue(uid));
        }

        static ObjectSharedPtr unloadBool(const swine_ptr<Fixture> &, Value value, unsigned, AccessFlags)
        {
            return LangToolkit::getLangConstant(value == 2 ? 2 : 1);
        }

        static ObjectSharedPtr unloadPack2(const swine_ptr<Fixture> &, Value value, unsigned offset, AccessFlags)
        {
            const unsigned code = static_cast<unsigned>(value >> (3 * offset)) & 3u;
            if (code == 3) {
                THROWF(InputException) << "Invalid value code: " << code;
            }
            return LangToolkit::getLangConstant(code);
        }

        static ObjectSharedPtr unloadWeakRef(const swine_ptr<Fixture> &fixture, Value value, unsigned, AccessFlags)
        {
            const UniqueAddress address = UniqueAddress::fromValue(value);
            if (ObjectSharedPtr object = LangToolkit::tryUnloadObject(
                    fixture, address.getAddress(), classFactoryOf(*fixture), address.getInstanceId(), AccessFlags())) {
                return object;
            }
            return LangToolkit::unloadExpiredRef(fixture, address.getAddress(), fixture->getUUID(), address);
        }

        static ObjectSharedPtr unloadCallable(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                              AccessFlags access_mode)
        {
            const StringRecord record = openStringRecord(*fixture, value, access_mode);
            const std::string_view name = textOf(record);
            return LangToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size());
        }

        static ObjectSharedPtr unloadEmbedded(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                              AccessFlags access_mode)
        {
            const UniqueAddress address = UniqueAddress::fromValue(value);
            return LangToolkit::unloadEmbeddedObject(fixture, address.getAddress(), classFactoryOf(*fixture),
                                                     address.getInstanceId(), access_mode);
        }

        static ObjectSharedPtr unloadLongWeakRef(const swine_ptr<Fixture> &fixture, Value value, unsigned,
                                                 AccessFlags)
        {
            const LongWeakRef ref(*fixture, Address(value));
            const std::uint64_t prefix_uuid = ref.getPrefixUUID();
            const UniqueAddress target = ref.getTargetAddress();
            const swine_ptr<Fixture> target_fixture = fixture->getWorkspace().getFixture(prefix_uuid);
            if (ObjectSharedPtr object =
                    LangToolkit::tryUnloadObject(target_fixture, target.getAddress(), classFactoryOf(*target_fixture),
                                                 target.getInstanceId(), AccessFlags())) {
                return object;
            }
            return LangToolkit::unloadExpiredRef(fixture, Address(value), prefix_uuid, target);
        }

        static UnloadTable makeUnloadTable()
        {
            UnloadTable table{};
            const auto set = [&table](StorageClass sc, UnloadFunc func) { table[static_cast<std::uint8_t>(sc)] = func; };
            set(StorageClass::NONE, unloadNone);
            set(StorageClass::STRING_REF, unloadString);
            set(StorageClass::INT64, unloadInt);
            set(StorageClass::FP_NUMERIC64, unloadFloat);
            set(StorageClass::DATE, unloadPacked<StorageClass::DATE>);
            set(StorageClass::DATETIME, unloadPacked<StorageClass::DATETIME>);
            set(StorageClass::DATETIME_TZ, unloadPacked<StorageClass::DATETIME_TZ>);
            set(StorageClass::TIME, unloadPacked<StorageClass::TIME>);
            set(StorageClass::TIME_TZ, unloadPacked<StorageClass::TIME_TZ>);
            set(StorageClass::DECIMAL, unloadPacked<StorageClass::DECIMAL>);
            set(StorageClass::OBJECT_REF, unloadObjectRef);
            set(StorageClass::HVK_LIST, unloadCollection<List>);
            set(StorageClass::HVK_DICT, unloadCollection<Dict>);
            set(StorageClass::HVK_SET, unloadCollection<Set>);
            set(StorageClass::HVK_TUPLE, unloadCollection<Tuple>);
            set(StorageClass::HVK_WEAK_SET, unloadCollection<WeakSet>);
            set(StorageClass::HVK_INDEX, unloadCollection<Index>);
            set(StorageClass::BYTES_ARRAY, unloadCollection<ByteArray>);
            set(StorageClass::HVK_CLASS, unloadClass);
            set(StorageClass::BYTES, unloadBytes);
            set(StorageClass::HVK_SERIALIZED, unloadSerialized);
            set(StorageClass::HVK_ENUM_VALUE, unloadEnumValue);
            set(StorageClass::BOOLEAN, unloadBool);
            set(StorageClass::PACK_2, unloadPack2);
            set(StorageClass::OBJECT_WEAK_REF, unloadWeakRef);
            set(StorageClass::CALLABLE, unloadCallable);
            set(StorageClass::EMBEDDED_OBJECT_REF, unloadEmbedded);
            set(StorageClass::OBJECT_LONG_WEAK_REF, unloadLongWeakRef);
            return table;
        }

        static const UnloadTable &unloadTable()
        {
            static const UnloadTable table = makeUnloadTable();
            return table;
        }

        // Unref rows.
        static void unrefOwnedRecord(const swine_ptr<Fixture> &fixture, Value value)
        {
            freeMemberRecord(*fixture, Address(value));
        }

        static void unrefObjectRef(const swine_ptr<Fixture> &fixture, Value value)
        {
            unrefMemoObject(fixture, Address(value));
        }

        static void unrefEmbedded(const swine_ptr<Fixture> &fixture, Value value)
        {
            unrefAnyMemoObject(fixture, UniqueAddress::fromValue(value));
        }

        template <typename CollectionT> static void unrefCollection(const swine_ptr<Fixture> &fixture, Value value)
        {
            unrefObjectBase<CollectionT>(fixture, Address(value));
        }

        // The class stays, whatever its count: classes are never dropped here.
        static void unrefClass(const swine_ptr<Fixture> &fixture, Value value)
        {
            const auto item = classFactoryOf(*fixture).getTypeByAddr(UniqueAddress::fromValue(value).getAddress());
            item.m_class->getHandle().modify()->getHeader().decRef(false);
        }

        static UnrefTable makeUnrefTable()
        {
            UnrefTable table{};
            const auto set = [&table](StorageClass sc, UnrefFunc func) { table[static_cast<std::uint8_t>(sc)] = func; };
            set(StorageClass::OBJECT_REF, unrefObjectRef);
            set(StorageClass::EMBEDDED_OBJECT_REF, unrefEmbedded);
            set(StorageClass::HVK_LIST, unrefCollection<List>);
            set(StorageClass::HVK_DICT, unrefCollection<Dict>);
            set(StorageClass::HVK_SET, unrefCollection<Set>);
            set(StorageClass::HVK_TUPLE, unrefCollection<Tuple>);
            set(StorageClass::HVK_WEAK_SET, unrefCollection<WeakSet>);
            set(StorageClass::HVK_INDEX, unrefCollection<Index>);
            set(StorageClass::BYTES_ARRAY, unrefCollection<ByteArray>);
            set(StorageClass::HVK_CLASS, unrefClass);
            for (const StorageClass sc : {StorageClass::STRING_REF, StorageClass::BYTES, StorageClass::HVK_SERIALIZED,
                                          StorageClass::CALLABLE, StorageClass::OBJECT_LONG_WEAK_REF}) {
                set(sc, unrefOwnedRecord);
            }
            return table;
        }

        static const UnrefTable &unrefTable()
        {
            static const UnrefTable table = makeUnrefTable();
            return table;
        }

        // Retain rows, one for each unref row.
        // One more object reference of the store's object at the address, through the language
        // object cached for it when there is one.
        template <typename ObjectT, auto EXTRACT> static void addObjectRef(const swine_ptr<Fixture> &fixture, Address address)
        {
            if (const ObjectSharedPtr cached = fromCache(*fixture, address)) {
                ObjectT &object = EXTRACT(cached.get());
                object.beginModify(cached.get());
                object.incRef(false);
                return;
            }
            ObjectT object(fixture, address);
            object.incRef(false);
        }
        static void addMemoObjectRef(const swine_ptr<Fixture> &fixture, Address address)
        {
            isImmutableRecord(*fixture, address) ? addObjectRef<MemoImmutable, extractMemo<MemoImmutable>>(fixture, address)
                                                 : addObjectRef<Memo, extractMemo<Memo>>(fixture, address);
        }

        static Value retainObjectRef(const swine_ptr<Fixture> &fixture, Value value)
        {
            addMemoObjectRef(fixture, Address(value));
            return value;
        }

        // On the immutable object whose record holds the embedded one.
        static Value retainEmbedded(const swine_ptr<Fixture> &fixture, Value value)
        {
            addMemoObjectRef(fixture,
                             fixture->findAllocation(UniqueAddress::fromValue(value).getAddress(), MemoImmutable::c_realm).first);
            return value;
        }

        template <typename CollectionT> static Value retainCollection(const swine_ptr<Fixture> &fixture, Value value)
        {
            addObjectRef<CollectionT, LangToolkit::template extractMutable<CollectionT>>(fixture, Address(value));
            return value;
        }

        static Value retainClass(const swine_ptr<Fixture> &fixture, Value value)
        {
            const auto item = classFactoryOf(*fixture).getTypeByAddr(UniqueAddress::fromValue(value).getAddress());
            item.m_class->getHandle().modify()->getHeader().incRef(false);
            return value;
        }

        static Value copyStringRecord(const swine_ptr<Fixture> &fixture, Value value)
        {
            const StringRecord record = openStringRecord(*fixture, Address(value));
            return createStringRecord(*fixture, textOf(record));
        }

        static Value copyBytesRecord(const swine_ptr<Fixture> &fixture, Value value)
        {
            const BytesRecord record = openBytesRecord(*fixture, Address(value));
            return createBytesRecord(*fixture, record->getBuffer(), record->size());
        }

        static Value copyLongWeakRef(const swine_ptr<Fixture> &fixture, Value value)
        {
            const LongWeakRef ref(*fixture, Address(value));
            return ownRecord(*fixture,
                             v_object<o_long_weak_ref>(*fixture, ref.getPrefixUUID(), ref.getTargetAddress()).getAddress());
        }

        static RetainTable makeRetainTable()
        {
            RetainTable table{};
            const auto set = [&table](StorageClass sc, RetainFunc func) { table[static_cast<std::uint8_t>(sc)] = func; };
            set(StorageClass::OBJECT_REF, retainObjectRef);
            set(StorageClass::EMBEDDED_OBJECT_REF, retainEmbedded);
            set(StorageClass::HVK_LIST, retainCollection<List>);
            set(StorageClass::HVK_DICT, retainCollection<Dict>);
            set(StorageClass::HVK_SET, retainCollection<Set>);
            set(StorageClass::HVK_TUPLE, retainCollection<Tuple>);
            set(StorageClass::HVK_WEAK_SET, retainCollection<WeakSet>);
            set(StorageClass::HVK_INDEX, retainCollection<Index>);
            set(StorageClass::BYTES_ARRAY, retainCollection<ByteArray>);
            set(StorageClass::HVK_CLASS, retainClass);
            set(StorageClass::STRING_REF, copyStringRecord);
            set(StorageClass::CALLABLE, copyStringRecord);
            set(StorageClass::BYTES, copyBytesRecord);
            set(StorageClass::HVK_SERIALIZED, copyBytesRecord);
            set(StorageClass::OBJECT_LONG_WEAK_REF, copyLongWeakRef);
            return table;
        }

        static const RetainTable &retainTable()
        {
            static const RetainTable table = makeRetainTable();
            return table;
        }

        using List = typename LangToolkit::List;
        using Dict = typename LangToolkit::Dict;
        using Set = typename LangToolkit::Set;
        using Tuple = typename LangToolkit::Tuple;
        using WeakSet = typename LangToolkit::WeakSet;
        using ByteArray = typename LangToolkit::ByteArray;
        using Index = typename LangToolkit::Index;
    };

    // The three dispatchers of the toolkit's instantiation.
    template <typename LangToolkit>
    Value createMember(const swine_ptr<Fixture> &fixture, bindings::TypeId type_id, StorageClass storage_class,
                       typename LangToolkit::ObjectPtr object, AccessFlags access_mode)
    {
        return MemberDispatch<LangToolkit>::createMember(fixture, type_id, storage_class, object, access_mode);
    }

    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class,
                                                       Value value, unsigned offset, AccessFlags access_mode)
    {
        return MemberDispatch<LangToolkit>::unloadMember(fixture, storage_class, value, offset, access_mode);
    }

    template <typename LangToolkit>
    void unrefMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
    {
        MemberDispatch<LangToolkit>::unrefMember(fixture, storage_class, value);
    }

    template <typename LangToolkit>
    Value retainMember(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
    {
        return MemberDispatch<LangToolkit>::retainMember(fixture, storage_class, value);
    }

}
