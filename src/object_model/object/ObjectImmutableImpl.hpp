// object_model::ObjectImmutableImpl<LangToolkitT>: the immutable memo object, the object life
// cycle over the o_immutable_object record, whose member values move through the member
// dispatch of the language toolkit it is built with. While pending, its members are collected
// in an ImmutableObjectInitializer: values worth embedding (shouldEmbedValue) stay language
// objects, embedded into the one record postInit writes, nested pending objects included;
// other values become members at once. Stored, its embedded members read back as views onto
// the record, and its nested objects, addressed by their offsets, carry their own type tags and
// content-index entries. An intern class hands out the stored object of equal content instead
// of writing a new one (postInit answers its address).
// It holds a borrowed pointer to the language object that wraps it, which views are built from.
// LangToolkitT adds to the member dispatch's toolkit: unloadEmbeddedInstance(fixture, root,
// item), transformEmbeddedObject / Tuple / Dict / Set(fixture, root, pending value, stored
// layout), makeEmbeddedMemoObject(root, object, class, type), makeEmbeddedObject(root, object,
// class), isEmbeddedMemo, getEmbeddedMemoFixture and getMemoType.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and a FixtureLock to mutate.
// Invariants: a pending handle has an active ImmutableObjectInitializer; each nested copy in a
// record holds its own references, and every reference the record holds is released once when
// it is destroyed; the language object is never owned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <object_model/object/EmbeddingDecision.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/InternContent.hpp>
#include <object_model/object/InternReferences.hpp>
#include <object_model/object/ObjectImplBase.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_immutable_object.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/StorageClassMapper.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    // The storage classes whose values setPreInit may keep as language objects to embed.
    constexpr bool canStorePreInitEmbeddedValue(StorageClass storage_class)
    {
        switch (storage_class) {
        case StorageClass::STRING_REF:
        case StorageClass::POOLED_STRING:
        case StorageClass::OBJECT_REF:
        case StorageClass::HVK_LIST:
        case StorageClass::HVK_DICT:
        case StorageClass::HVK_SET:
        case StorageClass::HVK_TUPLE:
        case StorageClass::STR64:
        case StorageClass::BYTES:
        case StorageClass::BYTES_ARRAY:
            return true;
        default:
            return false;
        }
    }

    // Whether setPreInit keeps the value as a language object to embed.
    inline bool shouldEmbedd(bindings::TypeId type_id, StorageClass storage_class, PyObject *value)
    {
        return canStorePreInitEmbeddedValue(storage_class) && shouldEmbedValue(type_id, storage_class, value);
    }

    // The type-tag count of a record; InputException "Too many base classes" past 255.
    inline std::uint8_t safeNumTypeTags(std::uint64_t count)
    {
        if (count > 255) {
            THROWF(InputException) << "Too many base classes";
        }
        return static_cast<std::uint8_t>(count);
    }

    template <typename LangToolkitT>
    class ObjectImmutableImpl : public ObjectImplBase<o_immutable_object, ObjectImmutableImpl<LangToolkitT>>
    {
        using base_type = ObjectImplBase<o_immutable_object, ObjectImmutableImpl<LangToolkitT>>;

    public:
        using LangToolkit = LangToolkitT;
        using ObjectPtr = typename LangToolkitT::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkitT::ObjectSharedPtr;
        using ClassResolver = typename base_type::ClassResolver;
        using handle_type = typename base_type::handle_type;
        using MemberLoc = typename base_type::MemberLoc;
        using FieldLoc = typename base_type::FieldLoc;
        using initializer_type = ImmutableObjectInitializer;

        static constexpr bool c_immutable_records = true;

        // Pending, with an ImmutableObjectInitializer for the class or its resolver.
        explicit ObjectImmutableImpl(const std::shared_ptr<Class> &cls) : base_type(cls) {}
        explicit ObjectImmutableImpl(ClassResolver resolver) : base_type(std::move(resolver)) {}
        // The stored object at the address (class unset), registered with the collector.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }
        // The same, with the class from the hint when it is the record's (matched true), else the
        // record's own.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, Address address, const std::shared_ptr<Class> &hint,
                            with_type_hint tag, AccessFlags access_mode = {}, bool *matched = nullptr)
            : base_type(fixture, address, hint, tag, access_mode, matched)
        {
        }
        ObjectImmutableImpl(tag_as_dropped tag, UniqueAddress unique_address, std::uint32_t ext_refs)
            : base_type(tag, unique_address, ext_refs)
        {
        }
        // Over an opened record handle of the class, registered with the fixture's collector.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, typename base_type::handle_type &&handle,
                            std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls))
        {
        }

        // Leaves the collector and releases what a never stored object had pending.
        ~ObjectImmutableImpl()
        {
            this->unregister(false);
            this->releasePending();
        }

        void setLangObject(ObjectPtr object) { m_lang_object = object; }
        ObjectPtr getLangObject() const { return m_lang_object; }

        // Pending members.
        // Records a member value (a null value removes it). An intern class first validates
        // the references the value holds (nothing changes when that fails). A value worth
        // embedding is kept as the language object; any other is stored as the template does.
        // Requires: a pending handle; a FixtureLock on the initializer's fixture.
        void setPreInit(std::string_view name, ObjectPtr value)
        {
            if (!value) {
                this->removePreInit(name);
                return;
            }
            setPreInit(name, LangToolkit::getTypeManager().getTypeId(value), value);
        }
        void setPreInit(std::string_view name, bindings::TypeId type_id, ObjectPtr value)
        {
            if (!value) {
                this->removePreInit(name);
                return;
            }
            ImmutableObjectInitializer &initializer = immutableInitializer();
            const swine_ptr<Fixture> fixture = initializer.getFixture();
            Class &cls = initializer.getClass();
            const StorageClass pre_storage_class = base_type::recognizeType(fixture, type_id, value);
            StorageClass storage_class = pre_storage_class;
            if (storage_class == StorageClass::OBJECT_WEAK_REF || storage_class == StorageClass::OBJECT_REF) {
                storage_class = LangToolkit::getStorageClass(storage_class, fixture, value);
            }
            if (cls.isIntern()) {
                validateInternMemoReference<LangToolkit>(fixture, value);
            }
            if (!shouldEmbedd(type_id, storage_class, value)) {
                this->setPreInitIn(initializer, fixture, name, type_id, pre_storage_class, value);
                return;
            }
            MemberID member_id = cls.findField(name).first;
            if (member_id.isNull() || !member_id.tryGet(0)) {
                member_id = cls.addField(std::string(name), 0);
            }
            const FieldID regular = member_id.tryGet(0);
            const FieldID packed = member_id.tryGet(2);
            std::pair<StorageClass, std::uint64_t> superseded{StorageClass::UNDEFINED, 0};
            const bool had_fixed = initializer.tryGetAt(regular.getIndexAndOffset(), superseded) &&
                                   superseded.first != StorageClass::DELETED;
            if (packed) {
                initializer.remove(packed.getIndexAndOffset(), std::uint64_t(7) << (3 * packed.getOffset()));
            }
            initializer.remove(regular.getIndexAndOffset(), 0);
            initializer.setObject(regular.getIndexAndOffset(),
                                  storage_class == StorageClass::OBJECT_REF ? StorageClass::EMBEDDED_OBJECT : storage_class,
                                  0, python::shared_py_object::fromBorrowed(value), 0);
            if (had_fixed) {
                this->releaseValue(fixture, superseded.first, superseded.second);
            }
        }

        // Materialisation.
        // Writes the record from the pending members, nested pending objects embedded, and
        // closes the initializer: empty. For an intern class whose content is stored already,
        // nothing is written, what the pending members hold is released, the initializer is
        // closed and the stored object's address is returned. A failure before the record is
        // written leaves the object pending; once it is written the initializer closes on
        // every path, and a record left behind by a failure is the collector's to dispose of.
        // Requires: the lock is on the initializer's fixture.
        std::optional<UniqueAddress> postInit(FixtureLock &lock)
        {
            if (this->hasRecord()) {
                return std::nullopt;
            }
            ImmutableObjectInitializer &initializer = immutableInitializer();
            const std::shared_ptr<Class> cls = initializer.getClassPtr();
            const swine_ptr<Fixture> fixture = cls->getFixture();
            if (cls->isIntern()) {
                if (const std::optional<UniqueAddress> equal = findEqual(fixture, *cls, initializer)) {
                    // what createMember made for the pending members is not stored
                    this->releasePending();
                    initializer.close();
                    return equal;
                }
            }
            const std::uint8_t type_tags = safeNumTypeTags(std::uint64_t(cls->getNumBases()) + 1);
            lock->onUpdated();
            this->unregister(false);
            this->initNew(fixture, cls->getClassRef(), initializer.getRefCounts(), type_tags, initializer,
                          cls->isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags());
            try {
                retainNestedValues(fixture);
            } catch (...) {
                this->getHandle().destroy();
                throw;
            }
            try {
                cls->getHandle().modify()->getHeader().incRef(false);
            } catch (...) {
                releaseNestedValues(fixture, ~std::uint64_t(0));
                this->getHandle().destroy();
                throw;
            }
            this->m_class = cls;
            try {
                this->gcRegister(true);
                registerStored(lock, *cls, initializer);
            } catch (...) {
                initializer.close();
                throw;
            }
            initializer.close();
            return std::nullopt;
        }

        // The pending object was embedded into records that took their own hold of what its
        // values reference: what it holds itself is released and the initializer closes.
        // Nothing for a handle without one.
        void closeInitializer()
        {
            if (!this->mayHaveInitializer()) {
                return;
            }
            this->releasePending();
            if (ObjectInitializer *initializer = ObjectInitializerManager::instance().findInitializer(this->identity())) {
                initializer->close();
            }
        }

        // Switches each pending language value of the initializer to a view onto its copy in the
        // stored embedded object, through the language layer's transforms.
        static void transformPendingValues(const swine_ptr<Fixture> &fixture, ObjectPtr root,
                                           ImmutableObjectInitializer &initializer, const o_embedded_object &stored)
        {
            for (const ImmutableObjectInitializer::ObjectValue &entry : initializer.objects()) {
                const o_tuple_item *item = stored.variableValue(entry.m_location.first);
                if (!item || !entry.m_object) {
                    continue;
                }
                ObjectPtr value = entry.m_object.get();
                switch (entry.m_storage_class) {
                case StorageClass::OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT:
                    LangToolkit::transformEmbeddedObject(fixture, root, value,
                                                         o_embedded_object::__const_ref(item->blobData()));
                    break;
                case StorageClass::HVK_LIST:
                case StorageClass::HVK_TUPLE:
                    LangToolkit::transformEmbeddedTuple(fixture, root, value, o_py_tuple::__const_ref(item->blobData()));
                    break;
                case StorageClass::HVK_DICT:
                    LangToolkit::transformEmbeddedDict(fixture, root, value, o_py_dict::__const_ref(item->blobData()));
                    break;
                case StorageClass::HVK_SET:
                    LangToolkit::transformEmbeddedSet(fixture, root, value, o_py_set::__const_ref(item->blobData()));
                    break;
                default:
                    break;
                }
            }
        }

        // Member reads, on pending and stored objects.
        // The fixed value of the member, else its first embedded one; a declared member without
        // either reads None. deleted (when given) tells a removed member from an unknown one.
        ObjectSharedPtr tryGet(const MemberLoc &location, bool *deleted = nullptr)
        {
            std::pair<StorageClass, Value> value;
            bool declared = false;
            const FieldID field_id = this->tryGetMember(location, value, &declared);
            if (!field_id) {
                if (ObjectSharedPtr embedded = tryGetInlineMember(location)) {
                    if (deleted) {
                        *deleted = false;
                    }
                    return embedded;
                }
            }
            if (deleted) {
                *deleted = !field_id && value.first == StorageClass::DELETED;
            }
            if (!field_id && value.first != StorageClass::NONE) {
                return ObjectSharedPtr();
            }
            return unloadMember<LangToolkit>(this->getFixture(), value.first, value.second, field_id.maybeOffset(),
                                             this->valueAccess());
        }
        ObjectSharedPtr tryGet(std::string_view name, bool *deleted = nullptr)
        {
            return tryGet(this->findField(name), deleted);
        }

        // The member read as the language type: an object reference unloaded as that type, a
        // member held inline in the record (an embedded object, a string, a container) as tryGet
        // reads it.
        template <typename TypeT> ObjectSharedPtr tryGetAs(const MemberLoc &location, TypeT type)
        {
            std::pair<StorageClass, Value> value;
            if (!this->tryGetMember(location, value)) {
                if (ObjectSharedPtr embedded = tryGetInlineMember(location)) {
                    return embedded;
                }
            }
            return base_type::tryGetAs(location, type);
        }

        // The first of the member's variable-size values found, null for none.
        ObjectSharedPtr tryGetInlineMember(const MemberLoc &location)
        {
            if (!location.first.isNull()) {
                for (const FieldLoc &entry : location.first) {
                    if (ObjectSharedPtr embedded = tryGetEmbeddedField(entry)) {
                        return embedded;
                    }
                }
            }
            return ObjectSharedPtr();
        }

        // One variable-size member: the record's field-map item unloaded (a view onto the
        // record for a container or object), or the pending language object; null for none.
        ObjectSharedPtr tryGetEmbeddedField(FieldLoc location)
        {
            const auto [field_id, fidelity] = location;
            if (!field_id || fidelity != 0) {
                return ObjectSharedPtr();
            }
            if (!this->hasRecord()) {
                python::shared_py_object pending;
                auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(
                    ObjectInitializerManager::instance().findInitializer(this->identity()));
                if (!initializer || !initializer->tryGetObjectAt(field_id.getIndexAndOffset(), pending)) {
                    return ObjectSharedPtr();
                }
                return pending;
            }
            const o_tuple_item *item = this->getHandle()->variableValue(field_id.getIndex());
            if (!item) {
                return ObjectSharedPtr();
            }
            const swine_ptr<Fixture> fixture = this->getFixture();
            return LangToolkit::unloadEmbeddedInstance(fixture, rootObject(*fixture).get(), *item);
        }

        // One member of any embedded object inside a record (for the views): its fixed value
        // (a nested bool as the value the member dispatch reads), else its field-map item.
        static ObjectSharedPtr tryGetEmbeddedField(const swine_ptr<Fixture> &fixture, ObjectPtr root,
                                                   const o_embedded_object &object, FieldLoc location,
                                                   AccessFlags access_mode)
        {
            const auto [field_id, fidelity] = location;
            if (!field_id) {
                return ObjectSharedPtr();
            }
            if (const std::optional<FixedValue> fixed = object.fixedValue(field_id.getIndex(), field_id.getOffset())) {
                // the unpacked False and True read 0 and 1, the dispatch's BOOLEAN 1 and 2
                const std::uint64_t value = fixed->getStorageClass() == StorageClass::BOOLEAN ? fixed->getValue() + 1
                                                                                              : fixed->getValue();
                return unloadMember<LangToolkit>(fixture, fixed->getStorageClass(), value, 0, access_mode);
            }
            if (fidelity == 0) {
                if (const o_tuple_item *item = object.variableValue(field_id.getIndex())) {
                    return LangToolkit::unloadEmbeddedInstance(fixture, root, *item);
                }
            }
            return ObjectSharedPtr();
        }

        // The template's names, then those of the field map (stored) or of the pending objects.
        void getMembersImpl(std::set<std::string> &names)
        {
            base_type::getMembersImpl(names);
            if (this->hasRecord()) {
                const Class &cls = this->getType();
                for (const o_dict_pair &pair : this->getHandle()->field_map()) {
                    const auto index = static_cast<std::uint32_t>(pair.key().intValue());
                    names.insert(cls.getMember(FieldID::fromIndexAndOffset(index, 0)).m_name);
                }
                return;
            }
            auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(
                ObjectInitializerManager::instance().findInitializer(this->identity()));
            if (!initializer) {
                return;
            }
            const Class &cls = initializer->getClass();
            for (const ImmutableObjectInitializer::ObjectValue &entry : initializer->objects()) {
                if (entry.m_location.second == 0) {
                    names.insert(cls.getMember(FieldID::fromIndexAndOffset(entry.m_location.first, 0)).m_name);
                }
            }
        }

        // Nested embedded objects by their offset in the record.
        // BadAddressException "Invalid embedded immutable object offset: " + offset for an
        // offset the offset index does not list, or without a record.
        const o_embedded_object &getEmbeddedObjectAtOffset(std::uint64_t offset) const
        {
            if (!this->hasRecord() || !this->getHandle()->getOffsetIndex().contains(offset)) {
                THROWF(BadAddressException) << "Invalid embedded immutable object offset: " << offset;
            }
            return o_embedded_object::__const_ref(reinterpret_cast<const std::uint8_t *>(&*this->getHandle()) + offset);
        }
        ObjectSharedPtr getEmbeddedInstanceAtOffset(std::uint64_t offset) const
        {
            const o_embedded_object &object = getEmbeddedObjectAtOffset(offset);
            return makeEmbeddedObjectView(this->getFixture(), m_lang_object, object);
        }

        // A view of the embedded object, kept alive by the root: of the class's language type
        // when it has one, else a generic one. InternalException "Embedded object retrieval
        // requires an initialized root language object" without a root.
        static ObjectSharedPtr makeEmbeddedObjectView(const swine_ptr<Fixture> &fixture, ObjectPtr root,
                                                      const o_embedded_object &object)
        {
            if (!root) {
                THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object";
            }
            const ClassFactory &factory = classFactoryOf(*fixture);
            const std::shared_ptr<Class> cls = factory.getTypeByClassRef(object.getClassRef()).m_class;
            if (factory.hasLangType(*cls)) {
                return LangToolkit::makeEmbeddedMemoObject(root, object, cls, factory.getLangType(*cls));
            }
            return LangToolkit::makeEmbeddedObject(root, object, cls);
        }

        // Deletion.
        // The content-index entries of the object and its nested intern objects go; then the
        // template's release of the root's fixed values, then what the field map holds.
        void dropMembers(const swine_ptr<Fixture> &fixture, Class &cls)
        {
            const o_immutable_object &record = *this->getHandle();
            if (cls.isIntern() && cls.hasContentIndex()) {
                cls.getContentIndex().remove(intern_hash(fixture, record.getObject()), this->getUniqueAddress());
            }
            forEachNestedIntern(*fixture, [&](Class &nested_class, const o_embedded_object &nested, UniqueAddress address) {
                if (nested_class.hasContentIndex()) {
                    nested_class.getContentIndex().remove(intern_hash(fixture, nested), address);
                }
            });
            base_type::dropMembers(fixture, cls);
            for (const o_dict_pair &pair : this->getHandle()->field_map()) {
                unrefEmbeddedItem(fixture, pair.value());
            }
        }
        // Releases what an embedded item holds: the fixed values of the objects inside it.
        static void unrefEmbeddedItem(const swine_ptr<Fixture> &fixture, const o_tuple_item &item)
        {
            switch (item.itemKind()) {
            case StorageClass::EMBEDDED_TUPLE:
                for (const o_tuple_item &element : o_py_tuple::__const_ref(item.blobData())) {
                    unrefEmbeddedItem(fixture, element);
                }
                break;
            case StorageClass::EMBEDDED_SET:
                for (const o_tuple_item &element : o_py_set::__const_ref(item.blobData())) {
                    unrefEmbeddedItem(fixture, element);
                }
                break;
            case StorageClass::EMBEDDED_DICT:
                for (const o_dict_pair &pair : o_py_dict::__const_ref(item.blobData())) {
                    unrefEmbeddedItem(fixture, pair.key());
                    unrefEmbeddedItem(fixture, pair.value());
                }
                break;
            case StorageClass::EMBEDDED_OBJECT:
                unrefEmbeddedObject(fixture, o_embedded_object::__const_ref(item.blobData()));
                break;
            default:
                break;
            }
        }
        static void unrefEmbeddedObject(const swine_ptr<Fixture> &fixture, const o_embedded_object &object)
        {
            forEachFixedValue(object, [&](const auto &, std::uint32_t, StorageClass storage_class, std::uint64_t value) {
                base_type::releaseValue(fixture, storage_class, value);
            });
            for (const o_dict_pair &pair : object.field_map()) {
                unrefEmbeddedItem(fixture, pair.value());
            }
        }

        // Deletes the stored object: the type tags of its nested objects too, then as the
        // template does. The handle is left without a record and without language object.
        void destroy()
        {
            m_lang_object = nullptr;
            if (this->hasRecord()) {
                dropNestedTags();
            }
            base_type::destroy();
        }
        // destroy, leaving the handle as the placeholder of the deleted object.
        void dropInstance(FixtureLock &)
        {
            const UniqueAddress unique_address = this->getUniqueAddress();
            const std::uint32_t ext_refs = this->getExtRefs();
            destroy();
            this->becomeDropped(unique_address, ext_refs);
        }

    private:
        ObjectPtr m_lang_object = nullptr;

        static ClassFactory &classFactoryOf(Fixture &fixture)
        {
            return fixture.getResourceManager().template select<ClassFactory>();
        }
        static bool holdsReference(StorageClass storage_class)
        {
            return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
        }

        // fn (table, position, storage class, value) for each value of the object's positional
        // and indexed tables whose class is neither UNDEFINED nor DELETED.
        template <typename F> static void forEachFixedValue(const o_embedded_object &object, F &&fn)
        {
            const PosVT &pos_vt = object.pos_vt();
            for (std::uint32_t pos = 0; pos < pos_vt.size(); ++pos) {
                std::pair<StorageClass, std::uint64_t> slot;
                pos_vt.find(pos_vt.offset() + pos, slot);
                if (holdsReference(slot.first)) {
                    fn(pos_vt, pos, slot.first, slot.second);
                }
            }
            const IndexVT &index_vt = object.index_vt();
            for (std::uint32_t pos = 0; pos < index_vt.size(); ++pos) {
                const XValue &entry = index_vt.begin()[pos];
                if (holdsReference(entry.getStorageClass())) {
                    fn(index_vt, pos, entry.getStorageClass(), std::uint64_t(entry.m_value));
                }
            }
        }
        // fn (table, position, storage class, value) for each fixed value of the nested objects
        // of the record, in the offset index's order.
        template <typename F> static void forEachNestedFixedValue(const o_immutable_object &record, F &&fn)
        {
            const auto *start = reinterpret_cast<const std::uint8_t *>(&record);
            for (const std::uint64_t offset : record.getOffsetIndex()) {
                forEachFixedValue(o_embedded_object::__const_ref(start + offset), fn);
            }
        }

        // Each nested copy in the record just written takes its own hold of what its fixed
        // values reference (an owned record is copied into its slot), as the pending object it
        // was written from keeps its own, however many copies were made of it. All or nothing.
        void retainNestedValues(const swine_ptr<Fixture> &fixture)
        {
            const o_packed_offset_index &offsets = this->getHandle()->getOffsetIndex();
            if (offsets.begin() == offsets.end()) {
                return;
            }
            // the record is written and not yet seen by anyone: its tables are patched in place
            o_immutable_object &record = *this->getHandle().modify();
            std::uint64_t taken = 0;
            try {
                forEachNestedFixedValue(record, [&](const auto &table, std::uint32_t pos, StorageClass storage_class,
                                                    std::uint64_t value) {
                    const Value kept = retainMember<LangToolkit>(fixture, storage_class, value);
                    if (kept != value) {
                        const_cast<std::remove_cvref_t<decltype(table)> &>(table).set(pos, storage_class, kept);
                    }
                    ++taken;
                });
            } catch (...) {
                releaseNestedValues(fixture, taken);
                throw;
            }
        }
        // Releases the holds of the first count nested fixed values that retainNestedValues took.
        void releaseNestedValues(const swine_ptr<Fixture> &fixture, std::uint64_t count)
        {
            forEachNestedFixedValue(*this->getHandle(), [&](const auto &, std::uint32_t, StorageClass storage_class,
                                                            std::uint64_t value) {
                if (count > 0) {
                    --count;
                    base_type::releaseValue(fixture, storage_class, value);
                }
            });
        }

        ImmutableObjectInitializer &immutableInitializer() const
        {
            return static_cast<ImmutableObjectInitializer &>(this->getInitializer());
        }

        // The root a view keeps alive: the language object, else the cached one of the record.
        ObjectSharedPtr rootObject(Fixture &fixture) const
        {
            if (m_lang_object) {
                return ObjectSharedPtr::fromBorrowed(m_lang_object);
            }
            return ObjectSharedPtr(fixture.getLangCacheView().get(this->getAddress().m_value));
        }

        // The stored object of the class with the pending object's content, if any.
        std::optional<UniqueAddress> findEqual(const swine_ptr<Fixture> &fixture, Class &cls,
                                               ImmutableObjectInitializer &initializer) const
        {
            if (!cls.hasContentIndex()) {
                return std::nullopt;
            }
            const ContentIndex &index = cls.getContentIndex();
            return index.lookup(intern_hash(fixture, initializer), [&](UniqueAddress candidate) {
                // the allocation found is live: the stem needs no second look-up
                std::optional<handle_type> record = base_type::tryUnloadStemIn(
                    fixture, fixture->findAllocation(candidate.getAddress(), base_type::c_object_realm),
                    candidate.getInstanceId());
                if (!record) {
                    return false;
                }
                const std::uint64_t offset = candidate.getAddress() - record->getAddress();
                const auto *start = reinterpret_cast<const std::uint8_t *>(&**record);
                if (offset != 0 && !(*record)->getOffsetIndex().contains(offset)) {
                    return false;
                }
                const o_embedded_object &stored =
                    offset == 0 ? (*record)->getObject() : o_embedded_object::__const_ref(start + offset);
                return intern_compare(fixture, initializer, stored) == 0;
            });
        }

        // fn (class, object, unique address) for each nested object of an intern class.
        template <typename F> void forEachNestedIntern(Fixture &fixture, F &&fn) const
        {
            const o_immutable_object &record = *this->getHandle();
            const ClassFactory &factory = classFactoryOf(fixture);
            for (const std::uint64_t offset : record.getOffsetIndex()) {
                const o_embedded_object &nested = getEmbeddedObjectAtOffset(offset);
                const std::shared_ptr<Class> cls = factory.getTypeByClassRef(nested.getClassRef()).m_class;
                if (cls->isIntern()) {
                    fn(*cls, nested, record.embeddedUniqueAddress(this->getAddress(), offset));
                }
            }
        }

        // What a written record registers: the class's schema and count, the singleton, and,
        // with a language object, the views of the pending values and the nested objects'
        // content-index entries and type tags; an intern object's own entry last.
        void registerStored(FixtureLock &lock, Class &cls, ImmutableObjectInitializer &initializer)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            for (const ImmutableObjectInitializer::ObjectValue &entry : initializer.objects()) {
                cls.addToSchema(entry.m_location.first, entry.m_storage_class, 0);
            }
            PosVT::Data data;
            std::uint32_t first_index = 0;
            const auto [begin, end] = initializer.getData(data, first_index);
            cls.updateSchema(first_index, data.m_types, data.m_values, true);
            cls.updateSchema(begin, end, true);
            if (cls.isSingleton()) {
                this->incRef(false);
                cls.getHandle().modify()->setSingleton(this->getUniqueAddress().getValue());
            }
            lock->onUpdated();
            if (m_lang_object) {
                transformPendingValues(fixture, m_lang_object, initializer, this->getHandle()->getObject());
                processEmbeddedObjects(lock, *fixture);
            }
            if (cls.isIntern()) {
                cls.getContentIndex().insert(intern_hash(fixture, this->getHandle()->getObject()),
                                             this->getUniqueAddress());
            }
        }

        // Each nested embedded object of an intern class gets its content-index entry, and one
        // whose class assigns default tags the type tags of its class and bases, which the
        // record counts.
        void processEmbeddedObjects(FixtureLock &lock, Fixture &fixture)
        {
            const o_immutable_object &record = *this->getHandle();
            const std::uint64_t first_count = record.getNumTypeTags();
            lock->onUpdated();
            std::uint64_t added = 0;
            const ClassFactory &factory = classFactoryOf(fixture);
            TagIndex &tag_index = fixture.getResourceManager().template select<TagIndex>();
            for (const std::uint64_t offset : record.getOffsetIndex()) {
                const o_embedded_object &nested = getEmbeddedObjectAtOffset(offset);
                const std::shared_ptr<Class> cls = factory.getTypeByClassRef(nested.getClassRef()).m_class;
                if (cls->isIntern()) {
                    cls->getContentIndex().insert(intern_hash(this->getFixture(), nested),
                                                  record.embeddedUniqueAddress(this->getAddress(), offset));
                }
                if (!cls->assignDefaultTags()) {
                    continue;
                }
                const ObjectSharedPtr view = makeEmbeddedObjectView(this->getFixture(), m_lang_object, nested);
                for (const Class *type = cls.get(); type; type = type->getBaseClassPtr()) {
                    tag_index.addTag(view.get(), type->getAddress(), true);
                    ++added;
                }
            }
            this->getHandle().modify()->setNumTypeTags(safeNumTypeTags(first_count + added));
        }

        // One removal of a type tag per class and base of each nested object whose class assigns
        // default tags, when the record counts tag references (as the template's for the root).
        void dropNestedTags() const
        {
            const o_immutable_object &record = *this->getHandle();
            if (record.base().getHeader().getTagRefs() == 0) {
                return;
            }
            const swine_ptr<Fixture> fixture = this->getFixture();
            const ClassFactory &factory = classFactoryOf(*fixture);
            TagIndex &tag_index = fixture->getResourceManager().template select<TagIndex>();
            for (const std::uint64_t offset : record.getOffsetIndex()) {
                const o_embedded_object &nested = getEmbeddedObjectAtOffset(offset);
                const std::shared_ptr<Class> cls = factory.getTypeByClassRef(nested.getClassRef()).m_class;
                if (!cls->assignDefaultTags()) {
                    continue;
                }
                const UniqueAddress address = record.embeddedUniqueAddress(this->getAddress(), offset);
                for (const Class *type = cls.get(); type; type = type->getBaseClassPtr()) {
                    tag_index.removeTypeTag(address, type->getAddress());
                }
            }
        }
    };

}
