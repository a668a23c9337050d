// object_model::ObjectImplBase<R, ImplT>: the life cycle of a memo object of record layout R
// implemented by ImplT (which passes itself), over the object base: created pending (its
// members collected by its initializer), materialised into one stored record (postInit), opened
// again by address (the record size-walked inside its allocation), given its class by the
// record's class reference, committed and detached with its fixture, and deleted with the
// member values, type tags and class reference the record holds (destroy). Members are read,
// listed, walked and compared on pending and stored objects; a stored object's table slots are
// found and written in place (ImplT adds the slots of its own, MemberTable::none).
// Member values are made and released by the member dispatch of ImplT::LangToolkit; a pending
// value that is superseded, removed or never stored is released. ImplT provides
// dropMembers(fixture, class) over its own tables (calling this part first); its destructor
// leaves the collector first (unregister) and releases what is pending (releasePending).
// Thread-safety: none of its own; callers hold the API lock, and a FixtureLock to mutate.
// Invariants: a materialised handle's record lives in its fixture's object realm, with a class
// reference naming a class of that fixture; the class record counts one object reference per
// stored object of the class.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/object/FieldLayout.hpp>
#include <object_model/object/IndexVT.hpp>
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
            return tryUnloadStemIn(fixture, {address, size}, instance_id, access_mode);
        }
        // The same over a live allocation of the realm already found: (start, size).
        static std::optional<handle_type> tryUnloadStemIn(const swine_ptr<Fixture> &fixture,
                                                          std::pair<Address, std::uint64_t> allocation,
                                                          std::uint16_t instance_id = 0, AccessFlags access_mode = {})
        {
            handle_type handle(mptr(*fixture, allocation.first, access_mode));
            const R &record = *handle.safeConstRef(static_cast<std::uint32_t>(allocation.second));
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
            setPreInitIn(initializer, fixture, name, type_id, recognizeType(fixture, type_id, value), value);
        }
        // The same with the pending state at hand: the initializer, its fixture and the storage
        // class recognizeType gives.
        template <typename ObjectPtr>
        void setPreInitIn(ObjectInitializer &initializer, const swine_ptr<Fixture> &fixture, std::string_view name,
                          bindings::TypeId type_id, StorageClass storage_class, ObjectPtr value)
        {
            Class &cls = initializer.getClass();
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
        // The storage class a member keeps the value as (None and bool packed); a reference
        // takes the toolkit's final class (another prefix, an embedded view).
        template <typename ObjectPtr>
        static StorageClass recognizeType(const swine_ptr<Fixture> &fixture, bindings::TypeId type_id, ObjectPtr value)
        {
            const StorageClass pre = StorageClassMapper::instance().getPreStorageClass(type_id, true);
            if (pre == StorageClass::OBJECT_REF || pre == StorageClass::OBJECT_WEAK_REF) {
                return ImplT::LangToolkit::getStorageClass(pre, fixture, value);
            }
            return pre;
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
            if (this->hasRecord()) {
                // the fixture is there before the record is read
                this->requireFixture();
            }
            std::pair<StorageClass, Value> value;
            const FieldID field_id = tryGetMember(location, value, declared);
            if (!field_id && value.first != StorageClass::NONE) {
                return typename ImplT::LangToolkit::ObjectSharedPtr();
            }
            return unloadValue(value.first, value.second, field_id.maybeOffset());
        }
        auto tryGet(std::string_view name, bool *declared = nullptr)
        {
            return tryGet(findField(name), declared);
        }
        // The kind's tryGet; a null result raises InputException "Object is no longer
        // accessible" for a dropped handle, else "Attribute not found: " + name.
        auto get(std::string_view name)
        {
            if (this->isDropped()) {
                THROWF(InputException) << "Object is no longer accessible";
            }
            auto object = static_cast<ImplT &>(*this).tryGet(name);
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
        // its record; the handle is left without a record. The objects its members held last
        // are dropped after it, by the collector. References are the caller's to test.
        // Requires: a FixtureLock on the object's fixture.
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
            const auto drop = [&] {
                dropTags(*cls);
                self().dropMembers(fixture, *cls);
                cls->getHandle().modify()->getHeader().decRef(false);
                this->getHandle().destroy();
            };
            if (GC0 *gc0 = fixture->tryGetGC0()) {
                gc0->runDrop(drop);
            } else {
                drop();
            }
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

        // Member slots of a stored object, where writes go.
        // The table a slot lies in: the record's PosVT or IndexVT, or neither (ImplT's own).
        enum class MemberTable : std::uint8_t
        {
            none,
            pos_vt,
            index_vt,
        };
        // A member entry that has a slot, and the slot's table.
        using SlotRef = std::pair<FieldLoc, MemberTable>;

        // The presence bit of sub-slot k of a PACK_2 value.
        static bool slotExists(std::uint64_t value, std::uint32_t, std::uint32_t k)
        {
            return ((value >> (3 * k)) & 4) != 0;
        }

        // Whether one of the record's tables covers the entry's field index (its position in
        // pos); slot is set when the slot counts: a regular entry whatever it holds, a packed
        // one with its presence bit set. Requires: a record.
        bool tryFindMemberSlot(FieldLoc location, std::uint32_t &pos, std::optional<SlotRef> &slot) const
        {
            std::pair<StorageClass, std::uint64_t> entry;
            const MemberTable table = findInTables(*this->getHandle(), location.first.getIndex(), pos, entry);
            if (table == MemberTable::none) {
                return false;
            }
            if (location.second == 0 ||
                (entry.first == StorageClass::PACK_2 && slotExists(entry.second, location.second, location.first.getOffset()))) {
                slot = SlotRef(location, table);
            }
            return true;
        }
        // The first of the member's entries that has a slot, in slot with its position in pos;
        // false, slot empty, when no entry has one. Requires: a record.
        // unheld, when given, learns the last entry searched whose field index no table holds
        // (left alone when there is none), so that a write there need not search again.
        // (An out parameter: the optional returned whole would be read back across the stores
        // of its parts, which stalls the hot write.)
        bool tryGetMemberSlot(const MemberID &member_id, std::uint32_t &pos, std::optional<SlotRef> &slot,
                              FieldID *unheld = nullptr)
        {
            slot.reset();
            if (!member_id.isNull()) {
                for (const auto &entry : member_id) {
                    if (!self().tryFindMemberSlot(entry, pos, slot)) {
                        if (unheld) {
                            *unheld = entry.first;
                        }
                    } else if (slot) {
                        return true;
                    }
                }
            }
            return false;
        }
        // Where a new value of the slot goes: the table covering its field index and the
        // position there, else (none, 0). Requires: a record.
        std::pair<MemberTable, std::uint32_t> tryGetLoc(FieldID field_id) const
        {
            std::uint32_t pos = 0;
            std::pair<StorageClass, std::uint64_t> entry;
            const MemberTable table = findInTables(*this->getHandle(), field_id.getIndex(), pos, entry);
            return {table, table == MemberTable::none ? 0 : pos};
        }

        // In-place writes to the record's tables.
        // Writes a member's value into its slot: a packed member's code into its sub-slot (the
        // other sub-slots kept), a regular value over the slot's, whose old value is released.
        // The class schema follows. Requires: a record, a table, a FixtureLock.
        void setInTable(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                        std::uint32_t pos, std::uint32_t fidelity, StorageClass storage_class, Value value)
        {
            R &record = *this->getHandle().modify();
            const auto [old_class, old_value] = slotAt(record, table, pos);
            if (fidelity != 0) {
                const std::uint32_t k = field_id.getOffset();
                const std::uint64_t word = old_class == StorageClass::PACK_2 ? old_value : 0;
                retypeAround(field_id, fidelity, packedType(word, k), getSchemaTypeId(StorageClass::PACK_2, value & 3),
                             [&] { writeAt(record, table, pos, StorageClass::PACK_2, packSlot(word, k, value)); });
                return;
            }
            lock->onUpdated();
            retypeAround(field_id, 0, typeOf(old_class), getSchemaTypeId(storage_class), [&] {
                if (holdsValue(old_class)) {
                    releaseValue(fixture, old_class, old_value);
                }
                writeAt(record, table, pos, storage_class, value);
            });
        }
        // Takes a member out of its slot: a packed sub-slot marked deleted (replacement DELETED)
        // or emptied (when present), a regular value released and the slot left as
        // (replacement, 0). Requires: a record, a table, a FixtureLock.
        void unrefInTable(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                          std::uint32_t pos, StorageClass replacement, std::uint32_t fidelity)
        {
            R &record = *this->getHandle().modify();
            const auto [old_class, old_value] = slotAt(record, table, pos);
            if (fidelity != 0) {
                const std::uint32_t k = field_id.getOffset();
                const std::uint64_t word = old_class == StorageClass::PACK_2 ? old_value : 0;
                if (replacement != StorageClass::DELETED && !slotExists(word, fidelity, k)) {
                    return;
                }
                retypeAround(field_id, fidelity, packedType(word, k), c_schema_undefined, [&] {
                    writeAt(record, table, pos, StorageClass::PACK_2, unpackSlot(word, k, replacement));
                });
                return;
            }
            lock->onUpdated();
            retypeAround(field_id, 0, typeOf(old_class), c_schema_undefined, [&] {
                if (holdsValue(old_class)) {
                    releaseValue(fixture, old_class, old_value);
                }
                writeAt(record, table, pos, replacement, 0);
            });
        }
        // unrefInTable for a slot of the record's tables (true); false for any other.
        bool tryUnrefWithLoc(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                             std::uint32_t pos, StorageClass replacement, std::uint32_t fidelity)
        {
            if (table == MemberTable::none) {
                return false;
            }
            unrefInTable(lock, fixture, field_id, table, pos, replacement, fidelity);
            return true;
        }
        void unrefWithLoc(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                          std::uint32_t pos, StorageClass replacement, std::uint32_t fidelity)
        {
            self().tryUnrefWithLoc(lock, fixture, field_id, table, pos, replacement, fidelity);
        }

        // Sub-slot k of a packed word set to the code, present; the other sub-slots kept.
        static std::uint64_t packSlot(std::uint64_t word, std::uint32_t k, Value code)
        {
            return (word & ~slotMask(k)) | (((code & 3) | 4) << (3 * k));
        }
        // Sub-slot k of a packed word marked deleted (replacement DELETED) or emptied.
        static std::uint64_t unpackSlot(std::uint64_t word, std::uint32_t k, StorageClass replacement)
        {
            return replacement == StorageClass::DELETED ? word | slotMask(k) : word & ~slotMask(k);
        }
        // The schema type sub-slot k of a packed word counts as: none when empty or deleted.
        static SchemaTypeId packedType(std::uint64_t word, std::uint32_t k)
        {
            const SlotState state = hasValueAt(word, 2, k);
            return state.first ? getSchemaTypeId(StorageClass::PACK_2, (word >> (3 * k)) & 3) : c_schema_undefined;
        }
        // Whether an entry of the class holds a value (neither UNDEFINED nor DELETED).
        static bool holdsValue(StorageClass storage_class)
        {
            return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
        }
        // The schema type a regular entry of the class counts as: none without a value.
        static SchemaTypeId typeOf(StorageClass storage_class)
        {
            return holdsValue(storage_class) ? getSchemaTypeId(storage_class) : c_schema_undefined;
        }
        // The class schema counts the new type, then write changes the slot; when write fails
        // the schema is put back. The schema changes first, as it may allocate.
        template <typename F>
        void retypeAround(FieldID field_id, std::uint32_t fidelity, SchemaTypeId old_type, SchemaTypeId new_type,
                          F &&write)
        {
            retype(field_id, fidelity, old_type, new_type);
            try {
                write();
            } catch (...) {
                retype(field_id, fidelity, new_type, old_type);
                throw;
            }
        }
        // The class schema moves the slot from the old type to the new one; none is not counted.
        void retype(FieldID field_id, std::uint32_t fidelity, SchemaTypeId old_type, SchemaTypeId new_type)
        {
            if (old_type == new_type) {
                return;
            }
            if (old_type != c_schema_undefined) {
                this->m_class->removeFromSchema(field_id, fidelity, old_type);
            }
            if (new_type != c_schema_undefined) {
                this->m_class->addToSchema(field_id, fidelity, new_type);
            }
        }

        // Enumeration, on pending and stored objects.
        // The names of the members with a value, in no particular order of meaning: regular
        // entries by their index, packed values by their present sub-slots (removed ones too,
        // once stored), then ImplT's own entries. A pending object lists its pending values.
        std::set<std::string> getMembers()
        {
            std::set<std::string> names;
            self().getMembersImpl(names);
            return names;
        }
        void getMembersImpl(std::set<std::string> &names)
        {
            forEachTableEntry([&](const XValue &entry) {
                addNames(entry, names);
                return true;
            });
        }
        // The names of one entry: none without a value, a PACK_2 value's present sub-slots
        // (removed ones too, once stored), else the entry's regular member.
        void addNames(const XValue &entry, std::set<std::string> &names)
        {
            forEntry(entry, [&](const std::string &name, const XValue &, std::uint32_t) {
                names.insert(name);
                return true;
            });
        }

        // What the tables hold, slot by slot; empty for a pending object.
        FieldLayout getFieldLayout()
        {
            FieldLayout layout;
            if (this->hasRecord()) {
                self().getFieldLayoutImpl(layout);
            }
            return layout;
        }
        void getFieldLayoutImpl(FieldLayout &layout) const
        {
            const R &record = *this->getHandle();
            const PosVT &pos_vt = record.pos_vt();
            for (std::uint32_t index = pos_vt.offset(); index - pos_vt.offset() < pos_vt.size(); ++index) {
                std::pair<StorageClass, std::uint64_t> slot;
                pos_vt.find(index, slot);
                layout.m_pos_vt.push_back(slot.first);
            }
            for (const XValue &entry : record.index_vt()) {
                layout.m_index_vt.emplace_back(entry.getIndex(), entry.getStorageClass());
            }
        }

        // Visits the members with a value until fn (name, entry, sub-slot) answers false: the
        // PosVT slots, the IndexVT entries, then ImplT's own; a PACK_2 value by its present
        // sub-slots (removed ones too, once stored). False when fn stopped the walk.
        template <typename F> bool forAll(F &&fn) { return self().forAllImpl(fn); }
        template <typename F> bool forAllImpl(F &fn)
        {
            return forEachTableEntry([&](const XValue &entry) { return forEntry(entry, fn); });
        }
        // The same with each value unloaded as a language object: fn (name, object); a removed
        // packed member, which has no value, is not visited.
        template <typename F> bool forAllValues(F &&fn)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const AccessFlags access_mode = valueAccess();
            return forAll([&](const std::string &name, const XValue &entry, std::uint32_t k) {
                if (entry.getStorageClass() == StorageClass::PACK_2 && !hasValueAt(entry.m_value, 2, k).first) {
                    return true;
                }
                return fn(name, unloadMember<typename ImplT::LangToolkit>(fixture, entry.getStorageClass(),
                                                                         std::uint64_t(entry.m_value), k, access_mode));
            });
        }
        // The packed walk of one entry: fn (name, entry, k) for every present sub-slot k of a
        // PACK_2 value (removed ones too, once stored), fn (name, entry, 0) for a regular value,
        // nothing without one. False when fn stopped it.
        template <typename F> bool forEntry(const XValue &entry, F &&fn)
        {
            const StorageClass storage_class = entry.getStorageClass();
            if (!holdsValue(storage_class)) {
                return true;
            }
            const Class &cls = this->getType();
            if (storage_class != StorageClass::PACK_2) {
                return fn(cls.getMember(FieldID::fromIndexAndOffset(entry.getIndex(), 0)).m_name, entry, 0u);
            }
            const std::uint64_t word = entry.m_value;
            for (std::uint32_t k = 0; k < c_packed_slots; ++k) {
                const SlotState state = hasValueAt(word, 2, k);
                if ((state.first || (state.second && this->hasRecord())) &&
                    !fn(cls.getMember(FieldID::fromIndexAndOffset(entry.getIndex(), k)).m_name, entry, k)) {
                    return false;
                }
            }
            return true;
        }

        // Equality of member values. InputException "Object does not exist" when either handle
        // is dropped or defunct, "Object not initialized" when either is pending. Objects of
        // different classes differ; two states of one object differ when their tables do, and
        // ImplT may decide on its own members; otherwise every member of each must read equal
        // in the other.
        bool equalTo(ImplT &other)
        {
            bool result = false;
            if (self().tryEqualToImpl(other, result)) {
                return result;
            }
            return membersFoundIn(self(), other) && membersFoundIn(other, self());
        }
        // Whether decided (then the answer in result): see equalTo.
        bool tryEqualToImpl(ImplT &other, bool &result)
        {
            if (this->isDead() || other.isDead()) {
                THROWF(InputException) << "Object does not exist";
            }
            if (!this->hasRecord() || !other.hasRecord()) {
                THROWF(InputException) << "Object not initialized";
            }
            result = false;
            if (recordClassRef() != other.recordClassRef()) {
                return true;
            }
            if (this->getFixture()->getUUID() != other.getFixture()->getUUID() ||
                this->getUniqueAddress() != other.getUniqueAddress()) {
                return false;
            }
            const R &record = *this->getHandle();
            const R &other_record = *other.getHandle();
            return !(record.pos_vt() == other_record.pos_vt()) || !(record.index_vt() == other_record.index_vt());
        }

        // The language object of a member read as the language type: an object reference
        // unloaded as that type, any other value as tryGet reads it.
        template <typename TypeT> auto tryGetAs(const MemberLoc &location, TypeT type)
        {
            using LangToolkit = typename ImplT::LangToolkit;
            std::pair<StorageClass, Value> value;
            const FieldID field_id = tryGetMember(location, value);
            if (!field_id && value.first != StorageClass::NONE) {
                return typename LangToolkit::ObjectSharedPtr();
            }
            const swine_ptr<Fixture> fixture = this->getFixture();
            if (value.first == StorageClass::OBJECT_REF) {
                return LangToolkit::unloadObject(fixture, Address(value.second), getClassFactory(*fixture), type, 0,
                                                 valueAccess());
            }
            return unloadMember<LangToolkit>(fixture, value.first, value.second, field_id.maybeOffset(),
                                             valueAccess());
        }
        template <typename TypeT> auto tryGetAs(std::string_view name, TypeT type)
        {
            return tryGetAs(findField(name), type);
        }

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
        // object that is never stored); plain values need neither the fixture nor its lock.
        // Never throws.
        void releasePending() noexcept
        {
            try {
                if (!this->mayHaveInitializer()) {
                    return;
                }
                ObjectInitializer *initializer = ObjectInitializerManager::instance().findInitializer(this->identity());
                if (!initializer) {
                    return;
                }
                const auto [begin, end] = initializer->getValues();
                const XValue *held = std::find_if(begin, end, [](const XValue &value) {
                    return MemberDispatch<typename ImplT::LangToolkit>::holdsAnything(value.getStorageClass());
                });
                if (held == end) {
                    return;
                }
                const swine_ptr<Fixture> fixture = initializer->tryGetFixture();
                if (!fixture || fixture->getAccessType() != AccessType::READ_WRITE) {
                    return;
                }
                FixtureLock lock(fixture);
                for (const XValue *it = held; it != end; ++it) {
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
        // A member value as a language object, one whole in its word without a reference to the
        // fixture (which must still be there: tryGet found it for a stored object).
        auto unloadValue(StorageClass storage_class, Value value, unsigned offset)
        {
            using LangToolkit = typename ImplT::LangToolkit;
            if (unloadsWithoutFixture(storage_class)) {
                if (!this->hasRecord()) {
                    this->requireFixture();
                }
                return unloadMember<LangToolkit>(swine_ptr<Fixture>(), storage_class, value, offset, AccessFlags());
            }
            return unloadMember<LangToolkit>(this->getFixture(), storage_class, value, offset, valueAccess());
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
        // Sub-slots in one PACK_2 value.
        static constexpr std::uint32_t c_packed_slots = 21;

        // The table covering the field index, with the position and what it holds there.
        static MemberTable findInTables(const R &record, std::uint32_t index, std::uint32_t &pos,
                                        std::pair<StorageClass, std::uint64_t> &entry)
        {
            const PosVT &pos_vt = record.pos_vt();
            if (pos_vt.find(index, entry)) {
                pos = index - pos_vt.offset();
                return MemberTable::pos_vt;
            }
            const IndexVT &index_vt = record.index_vt();
            if (index_vt.find(index, pos)) {
                const XValue &found = index_vt.begin()[pos];
                entry = {found.getStorageClass(), std::uint64_t(found.m_value)};
                return MemberTable::index_vt;
            }
            return MemberTable::none;
        }
        static std::pair<StorageClass, std::uint64_t> slotAt(const R &record, MemberTable table, std::uint32_t pos)
        {
            if (table == MemberTable::pos_vt) {
                std::pair<StorageClass, std::uint64_t> slot;
                record.pos_vt().find(record.pos_vt().offset() + pos, slot);
                return slot;
            }
            const XValue &entry = record.index_vt().begin()[pos];
            return {entry.getStorageClass(), std::uint64_t(entry.m_value)};
        }
        static void writeAt(R &record, MemberTable table, std::uint32_t pos, StorageClass storage_class,
                            std::uint64_t value)
        {
            if (table == MemberTable::pos_vt) {
                record.pos_vt().set(pos, storage_class, value);
            } else {
                record.index_vt().set(pos, storage_class, value);
            }
        }
        // fn (entry) for each PosVT slot and IndexVT entry, of the record or of the pending
        // initializer's values; false when fn stopped.
        template <typename F> bool forEachTableEntry(F &&fn)
        {
            if (!this->hasRecord()) {
                PosVT::Data data;
                std::uint32_t first_index = 0;
                const auto [begin, end] = this->getInitializer().getData(data, first_index);
                for (std::size_t i = 0; i < data.size(); ++i) {
                    if (!fn(XValue(first_index + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(data.m_types[i]),
                                   data.m_values[i]))) {
                        return false;
                    }
                }
                return std::all_of(begin, end, fn);
            }
            const R &record = *this->getHandle();
            const PosVT &pos_vt = record.pos_vt();
            for (std::uint32_t index = pos_vt.offset(); index - pos_vt.offset() < pos_vt.size(); ++index) {
                std::pair<StorageClass, std::uint64_t> slot;
                pos_vt.find(index, slot);
                if (!fn(XValue(index, static_cast<std::uint8_t>(slot.first), slot.second))) {
                    return false;
                }
            }
            return std::all_of(record.index_vt().begin(), record.index_vt().end(), fn);
        }
        // Whether every member of a reads equal in b (a removed packed member: absent there).
        static bool membersFoundIn(ImplT &a, ImplT &b)
        {
            return a.forAll([&](const std::string &name, const XValue &x, std::uint32_t k) {
                const std::optional<XValue> y = b.tryGetX(b.findField(name));
                if (x.getStorageClass() == StorageClass::PACK_2 && !hasValueAt(x.m_value, 2, k).first) {
                    return !y;
                }
                return y && (x.equalTo(*y, k) || sameContent(a, x, b, *y));
            });
        }
        // Whether two entries of one string or bytes class, stored apart, hold equal content.
        static bool sameContent(ImplT &a, const XValue &x, ImplT &b, const XValue &y)
        {
            const StorageClass storage_class = x.getStorageClass();
            if (x.getIndex() != y.getIndex() || storage_class != y.getStorageClass() ||
                (storage_class != StorageClass::STRING_REF && storage_class != StorageClass::BYTES)) {
                return false;
            }
            using LangToolkit = typename ImplT::LangToolkit;
            const auto x_value = unloadMember<LangToolkit>(a.getFixture(), storage_class, std::uint64_t(x.m_value), 0,
                                                           a.valueAccess());
            const auto y_value = unloadMember<LangToolkit>(b.getFixture(), storage_class, std::uint64_t(y.m_value), 0,
                                                           b.valueAccess());
            return LangToolkit::compare(x_value.get(), y_value.get());
        }
        static const o_object_base &baseOf(const R &record) { return reinterpret_cast<const o_object_base &>(record); }
        static o_object_base &baseOf(R &record) { return reinterpret_cast<o_object_base &>(record); }
    };

}
