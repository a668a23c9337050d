// object_model::ObjectImplBase<R, ImplT>: the life cycle of a memo object of record layout R
// implemented by ImplT (which passes itself), over the object base: created pending (its
// members collected by its initializer), materialised into one stored record (postInit), opened
// again by address (the record size-walked inside its allocation), given its class by the
// record's class reference, committed and detached with its fixture, and deleted with the
// member values, type tags and class reference the record holds (destroy).
// Member values are made and released by the member dispatch of ImplT::LangToolkit; a pending
// value that is superseded, removed or never stored is released. ImplT provides
// dropMembers(fixture, class) over its own tables (calling this part first); its destructor
// leaves the collector first (unregister) and releases what is pending (releasePending).
// Thread-safety: none of its own; callers hold the API lock, and a FixtureLock to mutate.
// Invariants: a materialised handle's record lives in its fixture's object realm, with a class
// reference naming a class of that fixture; the class record counts one object reference per
// stored object of the class.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <bindings/python/TypeId.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/class/FieldID.hpp>
#include <object_model/class/MemberID.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ObjectAnyBase.hpp>
#include <object_model/object/ObjectInitializer.hpp>
#include <object_model/object/PosVT.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/StorageClassMapper.hpp>
#include <object_model/value/XValue.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>

namespace hvk::object_model
{

    // Selects the opening and adopting constructors that check a class hint.
    struct with_type_hint
    {
    };
    // Selects the adopting constructor that leaves the collector out.
    struct tag_no_gc
    {
    };

    // The initializer kind a pending ImplT collects its members in: ImplT::initializer_type when
    // it names one, else ObjectInitializer.
    template <typename ImplT> struct initializer_of
    {
        using type = ObjectInitializer;
    };
    template <typename ImplT>
        requires requires { typename ImplT::initializer_type; }
    struct initializer_of<ImplT>
    {
        using type = typename ImplT::initializer_type;
    };

    template <typename R, typename ImplT> class ObjectImplBase : public ObjectAnyBase<R, ImplT>
    {
        using base_type = ObjectAnyBase<R, ImplT>;

    public:
        using handle_type = typename base_type::handle_type;
        using ClassResolver = ObjectInitializer::ClassResolver;

        // The realm of object records.
        static constexpr std::uint8_t c_object_realm = 1;

        // The record handle at the address, mapped with the options and size-walked inside its
        // allocation (BadAddressException "Invalid address access" when it does not fit); none
        // when the address is no live allocation of the object realm, or when the instance id
        // is not 0 and differs from the record's.
        static std::optional<handle_type> tryUnloadStem(const swine_ptr<Fixture> &fixture, Address address,
                                                        std::uint16_t instance_id = 0, AccessFlags access_mode = {})
        {
            std::uint64_t size = 0;
            if (!isLiveAllocation(*fixture, address, c_object_realm, size)) {
                return std::nullopt;
            }
            handle_type handle(mptr(*fixture, address, access_mode));
            const R &record = *handle.safeConstRef(static_cast<std::uint32_t>(size));
            if (instance_id != 0 && instance_id != baseOf(record).getInstanceId()) {
                return std::nullopt;
            }
            return handle;
        }
        // The same; InputException "Invalid UUID or object has been deleted" for none.
        static handle_type unloadStem(const swine_ptr<Fixture> &fixture, Address address,
                                      std::uint16_t instance_id = 0, AccessFlags access_mode = {})
        {
            std::optional<handle_type> handle = tryUnloadStem(fixture, address, instance_id, access_mode);
            if (!handle) {
                THROWF(InputException) << "Invalid UUID or object has been deleted";
            }
            return std::move(*handle);
        }

        // The hint when it is the class of the reference (matched true), else the fixture's
        // class of the reference (matched false).
        static std::shared_ptr<Class> getTypeWithHint(Fixture &fixture, std::uint32_t class_ref,
                                                      const std::shared_ptr<Class> &hint, bool *matched = nullptr)
        {
            const bool is_hint = hint && hint->getClassRef() == class_ref;
            if (matched) {
                *matched = is_hint;
            }
            return is_hint ? hint : getClassFactory(fixture).getTypeByClassRef(class_ref).m_class;
        }

        // Type.
        // Takes the class when it is the record's (true), else the record's class (false).
        bool setTypeWithHint(const std::shared_ptr<Class> &cls)
        {
            if (cls && cls->getClassRef() == recordClassRef()) {
                this->m_class = cls;
                return true;
            }
            unloadType();
            return false;
        }
        // The record's class from the fixture's class factory.
        void unloadType() { this->m_class = getTypeWithHint(*this->getFixture(), recordClassRef(), nullptr); }
        void setType(std::shared_ptr<Class> cls) { this->m_class = std::move(cls); }
        // False only for a record whose class reference is not its class's.
        bool hasValidClassRef() const
        {
            return !this->hasRecord() || !this->m_class || this->m_class->getClassRef() == recordClassRef();
        }

        // The initializer while the class is unset (InternalException "Initializer not found"
        // when there is none), else null.
        ObjectInitializer *tryGetInitializer() const
        {
            return this->m_class ? nullptr : &this->getInitializer();
        }

        // Pending members, through ImplT::LangToolkit's member dispatch.
        // Records a member value (a null value removes the member): a None or bool in its
        // packed slot, anything else as a regular value, the member's other slot emptied. The
        // new value is made first; the value it supersedes is then released.
        // Requires: a pending handle; a FixtureLock on the initializer's fixture.
        template <typename ObjectPtr> void setPreInit(std::string_view name, ObjectPtr value)
        {
            if (!value) {
                removePreInit(name);
                return;
            }
            setPreInit(name, ImplT::LangToolkit::getTypeManager().getTypeId(value), value);
        }
        template <typename ObjectPtr> void setPreInit(std::string_view name, bindings::TypeId type_id, ObjectPtr value)
        {
            if (!value) {
                removePreInit(name);
                return;
            }
            ObjectInitializer &initializer = this->getInitializer();
            const swine_ptr<Fixture> fixture = initializer.getFixture();
            Class &cls = initializer.getClass();
            const StorageClass storage_class = recognizeType(fixture, type_id, value);
            const std::uint32_t fidelity = storage_class == StorageClass::PACK_2 ? 2 : 0;
            MemberID member_id = cls.findField(name).first;
            if (member_id.isNull() || !member_id.tryGet(fidelity)) {
                member_id = cls.addField(std::string(name), fidelity);
            }
            const FieldID regular = member_id.tryGet(0);
            const FieldID packed = member_id.tryGet(2);
            const std::optional<XValue> superseded = pendingAt(initializer, regular);
            if (fidelity != 0) {
                const Value code = createValue(fixture, type_id, storage_class, value, AccessFlags());
                if (regular) {
                    initializer.remove(locationOf(regular), 0);
                }
                const std::uint32_t k = packed.getOffset();
                initializer.set(locationOf(packed), StorageClass::PACK_2, ((code & 3) | 4) << (3 * k), slotMask(k));
            } else {
                const Value created = createValue(fixture, type_id, storage_class, value, accessOf(cls));
                try {
                    if (packed) {
                        initializer.remove(locationOf(packed), slotMask(packed.getOffset()));
                    }
                    initializer.set(locationOf(regular), storage_class, created, 0);
                } catch (...) {
                    releaseValue(fixture, storage_class, created);
                    throw;
                }
            }
            if (superseded) {
                releaseValue(fixture, superseded->getStorageClass(), std::uint64_t(superseded->m_value));
            }
        }
        // Records the member as deleted (its packed slot with the deleted code, its regular
        // value as DELETED) and releases the value it had. InputException "Attribute not found: "
        // + name for a name the class does not know. Requires: a pending handle.
        void removePreInit(std::string_view name)
        {
            ObjectInitializer &initializer = this->getInitializer();
            const MemberID member_id = initializer.getClass().findField(name).first;
            if (member_id.isNull()) {
                THROWF(InputException) << "Attribute not found: " << name;
            }
            const FieldID regular = member_id.tryGet(0);
            const std::optional<XValue> removed = pendingAt(initializer, regular);
            for (const auto &[field_id, fidelity] : member_id) {
                if (fidelity != 0) {
                    if (regular) {
                        initializer.remove(locationOf(regular), 0);
                    }
                    const std::uint32_t k = field_id.getOffset();
                    initializer.set(locationOf(field_id), StorageClass::PACK_2, std::uint64_t(7) << (3 * k),
                                    slotMask(k));
                } else {
                    initializer.set(locationOf(field_id), StorageClass::DELETED, 0, 0);
                }
            }
            if (removed) {
                releaseValue(initializer.getFixture(), removed->getStorageClass(), std::uint64_t(removed->m_value));
            }
        }
        // The storage class a member keeps the value as (None and bool packed).
        template <typename ObjectPtr>
        static StorageClass recognizeType(const swine_ptr<Fixture> &, bindings::TypeId type_id, ObjectPtr)
        {
            return StorageClassMapper::instance().getPreStorageClass(type_id, true);
        }

        // Member reads, on pending and stored objects.
        using MemberLoc = std::pair<MemberID, bool>;
        // (member slot, fidelity)
        using FieldLoc = std::pair<FieldID, std::uint32_t>;
        // (has value, deleted)
        using SlotState = std::pair<bool, bool>;

        // The name's slots in the class and whether it is a declared variable; InputException
        // "Object does not exist" for a dropped handle.
        MemberLoc findField(std::string_view name) const
        {
            if (this->isDropped()) {
                THROWF(InputException) << "Object does not exist";
            }
            return this->getType().findField(name);
        }

        // Slot k of a PACK_2 value: present with a value, or present and deleted.
        static SlotState hasValueAt(std::uint64_t value, std::uint32_t, std::uint32_t k)
        {
            const std::uint64_t bits = value >> (3 * k);
            const bool present = (bits & 4) != 0;
            return {present && (bits & 3) != 3, present && (bits & 3) == 3};
        }

        // Whether the tables (or the pending initializer) have an entry for the slot: its class
        // and value in out, what it holds in state. A pending object always answers found; a
        // pending value removed, or a packed slot with the deleted code, holds no value.
        bool tryFindMemberAt(FieldLoc location, std::pair<StorageClass, Value> &out, SlotState &state)
        {
            state = {false, false};
            const auto [field_id, fidelity] = location;
            if (!field_id) {
                return true;
            }
            if (!this->hasRecord()) {
                ObjectInitializer *initializer = this->isPending() ? &this->getInitializer() : nullptr;
                if (initializer && initializer->tryGetAt(locationOf(field_id), out)) {
                    state = stateOf(out, fidelity, field_id.getOffset());
                }
                return true;
            }
            const R &record = *this->getHandle();
            if (!record.pos_vt().find(field_id.getIndex(), out) && !record.index_vt().find(field_id.getIndex(), out)) {
                return false;
            }
            state = stateOf(out, fidelity, field_id.getOffset());
            return true;
        }

        // The member's value as a language object, from the first of its slots holding one; a
        // declared member without one reads None (declared true), a removed or undeclared one
        // reads null.
        auto tryGet(const MemberLoc &location, bool *declared = nullptr)
        {
            std::pair<StorageClass, Value> value;
            const FieldID field_id = tryGetMember(location, value, declared);
            if (!field_id && value.first != StorageClass::NONE) {
                return typename ImplT::LangToolkit::ObjectSharedPtr();
            }
            return unloadMember<typename ImplT::LangToolkit>(this->getFixture(), value.first, value.second,
                                                            field_id.maybeOffset(), valueAccess());
        }
        auto tryGet(std::string_view name, bool *declared = nullptr)
        {
            return tryGet(findField(name), declared);
        }
        // tryGet; a null result raises InputException "Object is no longer accessible" for a
        // dropped handle, else "Attribute not found: " + name.
        auto get(std::string_view name)
        {
            if (this->isDropped()) {
                THROWF(InputException) << "Object is no longer accessible";
            }
            auto object = tryGet(name);
            if (!object) {
                THROWF(InputException) << "Attribute not found: " << name;
            }
            return object;
        }
        // The slot holding the member's value (its class and value in out), else null with out
        // (NONE, 0) for a declared member never set, (DELETED, 0) for a removed declared one.
        FieldID tryGetMember(const MemberLoc &location, std::pair<StorageClass, Value> &out, bool *declared = nullptr)
        {
            if (declared) {
                *declared = false;
            }
            const auto &[member_id, is_declared] = location;
            bool deleted = false;
            if (!member_id.isNull()) {
                for (const auto &entry : member_id) {
                    SlotState state;
                    if (self().tryFindMemberAt(entry, out, state)) {
                        if (state.first) {
                            return entry.first;
                        }
                        deleted = deleted || state.second;
                    }
                }
            }
            out = {StorageClass::UNDEFINED, 0};
            if (is_declared) {
                if (declared) {
                    *declared = true;
                }
                out.first = deleted ? StorageClass::DELETED : StorageClass::NONE;
            }
            return FieldID();
        }
        // The member as a stored entry; a declared member never set is {first slot's index,
        // NONE, 0}; none for a removed or undeclared one.
        std::optional<XValue> tryGetX(const MemberLoc &location)
        {
            std::pair<StorageClass, Value> value;
            const FieldID field_id = tryGetMember(location, value);
            if (field_id) {
                return XValue(field_id.getIndex(), static_cast<std::uint8_t>(value.first), value.second);
            }
            if (value.first != StorageClass::NONE) {
                return std::nullopt;
            }
            return XValue(location.first.primary().getIndex(), static_cast<std::uint8_t>(StorageClass::NONE), 0);
        }

        // Materialisation: writes the record from the pending members and counts (nothing for
        // a handle that has a record). InputException "Too many base classes" for a class of
        // 255 bases or more; nothing is stored then, and on any failure the handle stays
        // pending. Requires: the lock is on the initializer's fixture.
        void postInit(FixtureLock &lock)
        {
            if (this->hasRecord()) {
                return;
            }
            ObjectInitializer &initializer = this->getInitializer();
            const std::shared_ptr<Class> cls = initializer.getClassPtr();
            const std::uint32_t num_bases = cls->getNumBases();
            if (num_bases >= 255) {
                THROWF(InputException) << "Too many base classes";
            }
            PosVT::Data data;
            std::uint32_t first_index = 0;
            const auto [begin, end] = initializer.getData(data, first_index);
            const swine_ptr<Fixture> fixture = cls->getFixture();
            assert(&*lock == fixture.get());
            lock->onUpdated();
            const AccessFlags access_mode = accessOf(*cls);
            this->unregister(false);
            this->initNew(fixture, cls->getClassRef(), initializer.getRefCounts(),
                          static_cast<std::uint8_t>(num_bases + 1), data, first_index, begin, end, access_mode);
            try {
                cls->getHandle().modify()->getHeader().incRef(false);
            } catch (...) {
                this->getHandle().destroy();
                throw;
            }
            this->m_class = cls;
            this->gcRegister(true);
            cls->updateSchema(first_index, data.m_types, data.m_values, true);
            cls->updateSchema(begin, end, true);
            if (cls->isSingleton()) {
                baseOf(*this->getHandle().modify()).incRef(false);
                cls->getHandle().modify()->setSingleton(this->getUniqueAddress().getValue());
            }
            initializer.close();
        }

        // The stored references that keep the object alive (type tags aside).
        // Requires: a record.
        bool hasRefs() const { return this->getHandle()->hasRefs(); }

        // Deletes the stored object: its type tags, member values and class reference, then
        // its record; the handle is left without a record. References are the caller's to
        // test. Requires: a FixtureLock on the object's fixture.
        void destroy()
        {
            this->unregister(true);
            if (!this->hasRecord()) {
                return;
            }
            if (!this->m_class) {
                unloadType();
            }
            const std::shared_ptr<Class> cls = this->m_class;
            const swine_ptr<Fixture> fixture = this->getFixture();
            dropTags(*cls);
            self().dropMembers(fixture, *cls);
            cls->getHandle().modify()->getHeader().decRef(false);
            this->getHandle().destroy();
        }

        // One removal of a type tag per class of the base chain, when the record counts tag
        // references.
        void dropTags(const Class &cls) const
        {
            if (baseOf(*this->getHandle()).getHeader().getTagRefs() == 0) {
                return;
            }
            TagIndex &tag_index = this->getFixture()->getResourceManager().template select<TagIndex>();
            const UniqueAddress unique_address = this->getUniqueAddress();
            for (const Class *type = &cls; type; type = type->getBaseClassPtr()) {
                tag_index.removeTypeTag(unique_address, type->getAddress());
            }
        }

        // Commit and detach.
        void commit()
        {
            if (this->m_class) {
                this->m_class->commit();
            }
            base_type::commit();
            this->clearTouched();
        }
        void detach()
        {
            if (this->m_class) {
                this->m_class->detach();
            }
            base_type::detach();
        }

        // std::runtime_error "Not implemented".
        [[noreturn]] void moveTo(const swine_ptr<Fixture> &) { throw std::runtime_error("Not implemented"); }

    protected:
        // Pending: an initializer registered for the handle with the class, or with the resolver
        // that gives the class once the initializer has a fixture.
        explicit ObjectImplBase(const std::shared_ptr<Class> &cls)
        {
            ObjectInitializerManager::instance().addInitializerFor<typename initializer_of<ImplT>::type>(
                this->identity(), cls);
        }
        explicit ObjectImplBase(ClassResolver resolver)
        {
            ObjectInitializerManager::instance().addInitializerFor<typename initializer_of<ImplT>::type>(
                this->identity(), std::move(resolver));
        }
        // Opens the record at the address (verified; class unset), registered with the
        // fixture's collector when it has one.
        ObjectImplBase(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode)
            : base_type(fixture, address, access_mode)
        {
            this->gcRegister(false);
        }
        // The same, then the class from the hint when it is the record's (matched true).
        ObjectImplBase(const swine_ptr<Fixture> &fixture, Address address, const std::shared_ptr<Class> &hint,
                       with_type_hint, AccessFlags access_mode, bool *matched)
            : ObjectImplBase(fixture, address, access_mode)
        {
            const bool is_hint = setTypeWithHint(hint);
            if (matched) {
                *matched = is_hint;
            }
        }
        // Takes over the record handle with its class, registered with the collector as an
        // existing object when the fixture has one (unless no_gc).
        ObjectImplBase(const swine_ptr<Fixture> &fixture, handle_type &&handle, std::shared_ptr<Class> cls,
                       bool register_gc = true)
            : base_type(fixture, std::move(handle))
        {
            this->m_class = std::move(cls);
            if (register_gc) {
                this->gcRegister(false);
            }
        }
        // The same with the record's class, the hint when it is that (matched true).
        ObjectImplBase(const swine_ptr<Fixture> &fixture, handle_type &&handle, const std::shared_ptr<Class> &hint,
                       with_type_hint, bool *matched)
            : ObjectImplBase(fixture, std::move(handle),
                             getTypeWithHint(*fixture, handle->getClassRef(), hint, matched))
        {
        }
        using base_type::base_type;

        // Every member value of the tables released, and uncounted in the class schema.
        void dropMembers(const swine_ptr<Fixture> &fixture, Class &cls)
        {
            const R &record = *this->getHandle();
            const PosVT &pos_vt = record.pos_vt();
            const std::uint32_t first_index = pos_vt.offset();
            for (std::uint32_t index = first_index; index - first_index < pos_vt.size(); ++index) {
                std::pair<StorageClass, std::uint64_t> slot;
                pos_vt.find(index, slot);
                if (slot.first != StorageClass::UNDEFINED && slot.first != StorageClass::DELETED) {
                    releaseValue(fixture, slot.first, slot.second);
                    cls.removeFromSchema(index, slot.first, slot.second);
                }
            }
            for (const XValue &entry : record.index_vt()) {
                if (entry.getStorageClass() != StorageClass::UNDEFINED &&
                    entry.getStorageClass() != StorageClass::DELETED) {
                    releaseValue(fixture, entry.getStorageClass(), std::uint64_t(entry.m_value));
                    cls.removeFromSchema(entry);
                }
            }
        }

        // Releases what a member value holds, through the member dispatch.
        static void releaseValue(const swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
        {
            unrefMember<typename ImplT::LangToolkit>(fixture, storage_class, value);
        }

        // Releases every value pending in the handle's initializer, if it has one (a pending
        // object that is never stored). Never throws.
        void releasePending() noexcept
        {
            try {
                if (!this->mayHaveInitializer()) {
                    return;
                }
                ObjectInitializer *initializer = ObjectInitializerManager::instance().findInitializer(this->identity());
                const swine_ptr<Fixture> fixture = initializer ? initializer->tryGetFixture() : swine_ptr<Fixture>();
                if (!fixture || fixture->getAccessType() != AccessType::READ_WRITE) {
                    return;
                }
                PosVT::Data data;
                std::uint32_t first_index = 0;
                const auto [begin, end] = initializer->getData(data, first_index);
                FixtureLock lock(fixture);
                for (std::size_t i = 0; i < data.size(); ++i) {
                    releaseValue(fixture, data.m_types[i], data.m_values[i]);
                }
                for (const XValue *it = begin; it != end; ++it) {
                    releaseValue(fixture, it->getStorageClass(), std::uint64_t(it->m_value));
                }
            } catch (...) {
                // what could not be released stays referenced
            }
        }

        // The state of an entry found for a slot of the fidelity.
        static SlotState stateOf(const std::pair<StorageClass, Value> &entry, std::uint32_t fidelity, std::uint32_t k)
        {
            if (entry.first == StorageClass::DELETED) {
                return {false, true};
            }
            if (fidelity != 0) {
                return entry.first == StorageClass::PACK_2 ? hasValueAt(entry.second, fidelity, k)
                                                           : SlotState{false, false};
            }
            return {entry.first != StorageClass::UNDEFINED, false};
        }
        // The access options member values are unloaded with: the handle's no-cache option.
        AccessFlags valueAccess() const
        {
            return this->getHandle().getAccessMode()[AccessOptions::no_cache] ? AccessFlags(AccessOptions::no_cache)
                                                                             : AccessFlags();
        }

    private:
        ImplT &self() { return static_cast<ImplT &>(*this); }
        static ObjectInitializer::Location locationOf(FieldID field_id) { return field_id.getIndexAndOffset(); }
        static std::uint64_t slotMask(std::uint32_t k) { return std::uint64_t(7) << (3 * k); }
        static AccessFlags accessOf(const Class &cls)
        {
            return cls.isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
        }
        template <typename ObjectPtr>
        static Value createValue(const swine_ptr<Fixture> &fixture, bindings::TypeId type_id,
                                 StorageClass storage_class, ObjectPtr value, AccessFlags access_mode)
        {
            return createMember<typename ImplT::LangToolkit>(fixture, type_id, storage_class, value, access_mode);
        }
        // The regular value pending at the member's regular slot, if any.
        static std::optional<XValue> pendingAt(const ObjectInitializer &initializer, FieldID regular)
        {
            std::pair<StorageClass, std::uint64_t> out;
            if (!regular || !initializer.tryGetAt(locationOf(regular), out) || out.first == StorageClass::DELETED) {
                return std::nullopt;
            }
            return XValue(regular.getIndex(), static_cast<std::uint8_t>(out.first), out.second);
        }
        std::uint32_t recordClassRef() const { return this->getHandle()->getClassRef(); }
        static const o_object_base &baseOf(const R &record) { return reinterpret_cast<const o_object_base &>(record); }
        static o_object_base &baseOf(R &record) { return reinterpret_cast<o_object_base &>(record); }
    };

}
