// object_model::Object<LangToolkitT>: the mutable memo object, the object life cycle over the
// o_object record, whose member values move through the member dispatch of the language toolkit
// it is built with. Beside the record's two tables it has a key-value member index (KV_Index)
// named by the record's KV_Address and type byte; an opened index is cached in the handle until
// the next detach, and its entries' values are released, and its storage freed, with the
// object. A stored object's members are written in place (set, remove): an existing slot is
// overwritten, a new member goes to the table covering its field index or else to the index,
// whose first entry lives in the record's KV_Address; removals leave DELETED markers. A failed
// write leaves the member, the tables, the index and the class schema as they were.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and a FixtureLock to mutate.
// Invariants: a cached index of any form but the one-item form has the record's KV_Address; the
// handle is registered with the fixture's collector from materialisation or opening on, until
// its destruction, deletion or markDead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <bindings/python/TypeId.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/object/FieldLayout.hpp>
#include <object_model/object/KV_Index.hpp>
#include <object_model/object/ObjectImplBase.hpp>
#include <object_model/object/o_object.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/StorageClass.hpp>
#include <object_model/value/XValue.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkitT> class Object : public ObjectImplBase<o_object, Object<LangToolkitT>>
    {
        using base_type = ObjectImplBase<o_object, Object<LangToolkitT>>;

    public:
        using LangToolkit = LangToolkitT;
        using handle_type = typename base_type::handle_type;
        using ClassResolver = typename base_type::ClassResolver;

        explicit Object(const std::shared_ptr<Class> &cls) : base_type(cls) {}
        explicit Object(ClassResolver resolver) : base_type(std::move(resolver)) {}
        Object(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }
        Object(const swine_ptr<Fixture> &fixture, Address address, const std::shared_ptr<Class> &hint,
               with_type_hint tag, AccessFlags access_mode = {}, bool *matched = nullptr)
            : base_type(fixture, address, hint, tag, access_mode, matched)
        {
        }
        Object(const swine_ptr<Fixture> &fixture, handle_type &&handle, std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls))
        {
        }
        Object(const swine_ptr<Fixture> &fixture, handle_type &&handle, const std::shared_ptr<Class> &hint,
               with_type_hint tag, bool *matched = nullptr)
            : base_type(fixture, std::move(handle), hint, tag, matched)
        {
        }
        Object(tag_no_gc, const swine_ptr<Fixture> &fixture, handle_type &&handle, std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls), false)
        {
        }
        Object(tag_as_dropped tag, UniqueAddress unique_address, std::uint32_t ext_refs)
            : base_type(tag, unique_address, ext_refs)
        {
        }

        // Leaves the collector (which may drop an unreferenced record through this handle),
        // forgets the cached index and releases what a never stored object had pending.
        ~Object()
        {
            this->unregister(false);
            m_kv_index.reset();
            this->releasePending();
        }

        // The key-value index: the cached one while it is current, else the one the record
        // names (opened and cached), else the cached one or null.
        KV_Index *tryGetKV_Index()
        {
            const o_object &record = *this->getHandle();
            if (m_kv_index && (m_kv_index->getIndexType() == bindex::type::itty ||
                               m_kv_index->getAddress() == record.getKVAddress())) {
                return m_kv_index.get();
            }
            if (record.getKVAddress()) {
                m_kv_index = std::make_unique<KV_Index>(this->getHandle().getMemspace(), record.getKVAddress(),
                                                        static_cast<bindex::type>(record.getKVType()));
            }
            return m_kv_index.get();
        }
        bool hasKV_Index() const { return m_kv_index || this->getHandle()->getKVAddress(); }

        // The tables' answer, else the key-value index's entry of the slot's field index.
        bool tryFindMemberAt(typename base_type::FieldLoc location, std::pair<StorageClass, Value> &out,
                             typename base_type::SlotState &state)
        {
            if (base_type::tryFindMemberAt(location, out, state)) {
                return true;
            }
            KV_Index *index = tryGetKV_Index();
            XValue entry(location.first.getIndex(), 0, 0);
            if (!index || !index->findOne(entry)) {
                return false;
            }
            out = {entry.getStorageClass(), std::uint64_t(entry.m_value)};
            state = base_type::stateOf(out, location.second, location.first.getOffset());
            return true;
        }

        // The values of the tables and the key-value index released and uncounted, then the
        // index's storage freed.
        void dropMembers(const swine_ptr<Fixture> &fixture, Class &cls)
        {
            base_type::dropMembers(fixture, cls);
            KV_Index *index = tryGetKV_Index();
            if (!index) {
                return;
            }
            for (auto it = index->beginJoin(1); !it.isEnd(); ++it) {
                const XValue entry = *it;
                if (entry.getStorageClass() != StorageClass::UNDEFINED &&
                    entry.getStorageClass() != StorageClass::DELETED) {
                    base_type::releaseValue(fixture, entry.getStorageClass(), std::uint64_t(entry.m_value));
                    cls.removeFromSchema(entry);
                }
            }
            index->destroy();
            m_kv_index.reset();
        }

        // Deletes the stored object (destroy) and leaves the handle as its placeholder, with the
        // unique address and external count it had.
        void dropInstance(FixtureLock &)
        {
            const UniqueAddress unique_address = this->getUniqueAddress();
            const std::uint32_t ext_refs = this->getExtRefs();
            this->destroy();
            m_kv_index.reset();
            this->becomeDropped(unique_address, ext_refs);
        }

        bool isSingleton() const { return this->getType().isSingleton(); }
        // A singleton loses its class's reference (the class forgets it); whether no reference
        // is left. False, nothing changed, for other objects.
        bool unSingleton(FixtureLock &)
        {
            if (!isSingleton()) {
                return false;
            }
            this->getType().unlinkSingleton();
            return this->decRef(false);
        }

        void commit()
        {
            if (m_kv_index) {
                m_kv_index->commit();
            }
            base_type::commit();
        }
        void detach()
        {
            m_kv_index.reset();
            base_type::detach();
        }

        // Member writes on a stored object.
        using MemberTable = typename base_type::MemberTable;
        using SlotRef = typename base_type::SlotRef;

        // Writes the member (see the TypeId form); the value's type id from the type manager.
        template <typename ObjectPtr> void set(FixtureLock &lock, std::string_view name, ObjectPtr value)
        {
            if (!value) {
                remove(lock, name);
                return;
            }
            set(lock, name, LangToolkit::getTypeManager().getTypeId(value), value);
        }
        // Writes the member: a null value removes it; a slot of the value's fidelity that the
        // member has is overwritten in place; else the value goes where its entry's field index
        // lies (a table of the record, or the key-value index) and the member's value of the
        // other fidelity is taken out. The value is made first; on any failure the member keeps
        // its old value. InputException "Object not initialized" without a record (pending or
        // dropped). Requires: the lock on its fixture.
        template <typename ObjectPtr>
        void set(FixtureLock &lock, std::string_view name, bindings::TypeId type_id, ObjectPtr value)
        {
            if (!value) {
                remove(lock, name);
                return;
            }
            requireRecord();
            const swine_ptr<Fixture> &fixture = this->getFixture(lock);
            lock->onUpdated();
            const StorageClass storage_class = this->recognizeType(fixture, type_id, value);
            const std::uint32_t fidelity = getStorageFidelity(storage_class);
            this->touch();
            Class &cls = storedType();
            MemberID member_id = cls.findField(name).first;
            std::uint32_t pos = 0;
            std::optional<SlotRef> slot;
            FieldID unheld;
            this->tryGetMemberSlot(member_id, pos, slot, &unheld);
            FieldID field_id = member_id.isNull() ? FieldID() : member_id.tryGet(fidelity);
            if (!field_id) {
                member_id = cls.addField(std::string(name), fidelity);
                field_id = member_id.tryGet(fidelity);
            }
            const Value created =
                createMember<LangToolkit>(fixture, type_id, storage_class, value, this->valueAccess());
            bool stored = false;
            try {
                if (slot && slot->first.first == field_id) {
                    setWithLoc(lock, fixture, field_id, slot->second, pos, fidelity, storage_class, created);
                    return;
                }
                if (field_id == unheld) {
                    // searched above: no table holds its field index, nor has the key-value index an entry
                    setKVIndexValue(lock, fixture, field_id, fidelity, storage_class, created, true);
                } else {
                    const auto [table, at] = this->tryGetLoc(field_id);
                    setWithLoc(lock, fixture, field_id, table, at, fidelity, storage_class, created);
                }
                stored = true;
                if (slot) {
                    try {
                        this->unrefWithLoc(lock, fixture, slot->first.first, slot->second, pos,
                                           StorageClass::UNDEFINED, slot->first.second);
                    } catch (...) {
                        // the new value goes again, so the member reads as before
                        const auto [table_now, at_now] = this->tryGetLoc(field_id);
                        this->unrefWithLoc(lock, fixture, field_id, table_now, at_now, StorageClass::UNDEFINED,
                                           fidelity);
                        throw;
                    }
                }
            } catch (...) {
                if (!stored && fidelity == 0) {
                    base_type::releaseValue(fixture, storage_class, created);
                }
                throw;
            }
        }
        // Removes the member: its slot marked DELETED (a packed sub-slot marked deleted), its
        // value released. InputException "Attribute not found: " + name for a name the class
        // does not know or a member without a slot; "Object not initialized" without a record.
        // Requires: the lock on its fixture.
        void remove(FixtureLock &lock, std::string_view name)
        {
            requireRecord();
            this->touch();
            const MemberID member_id = storedType().findField(name).first;
            std::uint32_t pos = 0;
            std::optional<SlotRef> slot;
            this->tryGetMemberSlot(member_id, pos, slot);
            if (!slot) {
                THROWF(InputException) << "Attribute not found: " << name;
            }
            this->unrefWithLoc(lock, this->getFixture(lock), slot->first.first, slot->second, pos, StorageClass::DELETED,
                               slot->first.second);
        }

        // A slot's new value: in place in a table of the record, else in the key-value index
        // (a new entry, or the entry of its field index updated).
        void setWithLoc(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                        std::uint32_t pos, std::uint32_t fidelity, StorageClass storage_class, Value value)
        {
            if (table == MemberTable::none) {
                setKVIndexValue(lock, fixture, field_id, fidelity, storage_class, value);
            } else {
                this->setInTable(lock, fixture, field_id, table, pos, fidelity, storage_class, value);
            }
        }
        // Takes a slot's value out, from a table of the record or the key-value index; true.
        bool tryUnrefWithLoc(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id, MemberTable table,
                             std::uint32_t pos, StorageClass replacement, std::uint32_t fidelity)
        {
            if (!base_type::tryUnrefWithLoc(lock, fixture, field_id, table, pos, replacement, fidelity)) {
                unrefKVIndexValue(lock, fixture, field_id, replacement, fidelity);
            }
            return true;
        }

        // The key-value index: new or updated entries. The record is made writable before the
        // index changes, so that it names the index the change leaves.
        // The index (cached or opened from the record); without one, a new one-item index of the
        // entry, named by the record, and null.
        KV_Index *addKV_First(const XValue &entry)
        {
            if (KV_Index *index = tryGetKV_Index()) {
                return index;
            }
            auto index = std::make_unique<KV_Index>(this->getHandle().getMemspace(), entry);
            this->getHandle().modify()->setKVAddress(index->getAddress(), static_cast<std::uint8_t>(index->getIndexType()));
            m_kv_index = std::move(index);
            return nullptr;
        }
        // Writes the index's address and form into the record when they differ from its bytes.
        void syncKVIndexRef(const KV_Index &index)
        {
            const KV_Address address = index.getAddress();
            const auto type = static_cast<std::uint8_t>(index.getIndexType());
            const o_object &record = *this->getHandle();
            if (!(record.getKVAddress() == address) || (address && record.getKVType() != type)) {
                this->getHandle().modify()->setKVAddress(address, type);
            }
        }
        // The slot's value as its key-value entry: a new entry, or merged into the entry of its
        // field index (a packed code into its sub-slot, the others kept; a regular value over
        // the entry's, whose old value is released). The class schema follows. absent: the
        // caller has just found no entry of the field index, so none is looked up.
        void setKVIndexValue(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id,
                             std::uint32_t fidelity, StorageClass storage_class, Value value, bool absent = false)
        {
            this->getHandle().modify();
            const std::uint32_t k = field_id.getOffset();
            XValue entry = fidelity != 0
                               ? XValue(field_id.getIndex(), static_cast<std::uint8_t>(StorageClass::PACK_2),
                                        base_type::packSlot(0, k, value))
                               : XValue(field_id.getIndex(), static_cast<std::uint8_t>(storage_class), value);
            const SchemaTypeId new_type = getSchemaTypeId(entry.getStorageClass(), fidelity != 0 ? value & 3 : value);
            KV_Index *index = absent ? nullptr : tryGetKV_Index();
            XValue old(field_id.getIndex(), 0, 0);
            if (!index || !index->findOne(old)) {
                this->retypeAround(field_id, fidelity, c_schema_undefined, new_type, [&] {
                    if (KV_Index *existing = addKV_First(entry)) {
                        existing->insert(entry);
                        syncKVIndexRef(*existing);
                    }
                });
                return;
            }
            if (fidelity != 0) {
                const std::uint64_t word = old.getStorageClass() == StorageClass::PACK_2 ? std::uint64_t(old.m_value) : 0;
                entry.m_value = base_type::packSlot(word, k, value);
                this->retypeAround(field_id, fidelity, base_type::packedType(word, k), new_type, [&] {
                    index->updateExisting(entry);
                    syncKVIndexRef(*index);
                });
                return;
            }
            lock->onUpdated();
            this->retypeAround(field_id, 0, base_type::typeOf(old.getStorageClass()), new_type, [&] {
                index->updateExisting(entry);
                syncKVIndexRef(*index);
                releaseReplaced(fixture, *index, old);
            });
        }
        // Takes the slot's value out of its key-value entry: a packed sub-slot marked deleted
        // (replacement DELETED) or emptied; a regular entry left as DELETED with its old value
        // word, or erased (UNDEFINED), its value released. InputException "Attribute not found"
        // without an entry.
        void unrefKVIndexValue(FixtureLock &lock, const swine_ptr<Fixture> &fixture, FieldID field_id,
                               StorageClass replacement, std::uint32_t fidelity)
        {
            KV_Index *index = tryGetKV_Index();
            XValue entry(field_id.getIndex(), 0, 0);
            if (!index || !index->findOne(entry)) {
                THROWF(InputException) << "Attribute not found";
            }
            this->getHandle().modify();
            if (fidelity != 0) {
                const std::uint32_t k = field_id.getOffset();
                const std::uint64_t word =
                    entry.getStorageClass() == StorageClass::PACK_2 ? std::uint64_t(entry.m_value) : 0;
                if (replacement != StorageClass::DELETED && !base_type::slotExists(word, fidelity, k)) {
                    return;
                }
                entry.m_storage_class = static_cast<std::uint8_t>(StorageClass::PACK_2);
                entry.m_value = base_type::unpackSlot(word, k, replacement);
                this->retypeAround(field_id, fidelity, base_type::packedType(word, k), c_schema_undefined, [&] {
                    index->updateExisting(entry);
                    syncKVIndexRef(*index);
                });
                return;
            }
            lock->onUpdated();
            const XValue old = entry;
            this->retypeAround(field_id, 0, base_type::typeOf(old.getStorageClass()), c_schema_undefined, [&] {
                if (replacement == StorageClass::DELETED) {
                    entry.m_storage_class = static_cast<std::uint8_t>(StorageClass::DELETED);
                    index->updateExisting(entry);
                } else {
                    index->erase(entry);
                }
                syncKVIndexRef(*index);
                releaseReplaced(fixture, *index, old);
            });
        }

        // Reads and walks over the key-value index.
        // The tables' slot, else the key-value index's entry of the field index (table none).
        bool tryFindMemberSlot(typename base_type::FieldLoc location, std::uint32_t &pos, std::optional<SlotRef> &slot)
        {
            if (base_type::tryFindMemberSlot(location, pos, slot)) {
                return true;
            }
            KV_Index *index = tryGetKV_Index();
            XValue entry(location.first.getIndex(), 0, 0);
            if (!index || !index->findOne(entry)) {
                return false;
            }
            if (location.second == 0 || (entry.getStorageClass() == StorageClass::PACK_2 &&
                                         base_type::slotExists(entry.m_value, location.second, location.first.getOffset()))) {
                slot = SlotRef(location, MemberTable::none);
            }
            return true;
        }
        void getFieldLayoutImpl(FieldLayout &layout)
        {
            base_type::getFieldLayoutImpl(layout);
            forEachKVEntry([&](const XValue &entry) {
                layout.m_kv_index.emplace_back(entry.getIndex(), entry.getStorageClass());
                return true;
            });
        }
        void getMembersImpl(std::set<std::string> &names)
        {
            base_type::getMembersImpl(names);
            forEachKVEntry([&](const XValue &entry) {
                this->addNames(entry, names);
                return true;
            });
        }
        template <typename F> bool forAllImpl(F &fn)
        {
            return base_type::forAllImpl(fn) && forEachKVEntry([&](const XValue &entry) { return this->forEntry(entry, fn); });
        }
        // The tables' decision; two states of one object with equal tables then by their
        // key-value indexes.
        bool tryEqualToImpl(Object &other, bool &result)
        {
            if (base_type::tryEqualToImpl(other, result)) {
                return true;
            }
            if (this->getFixture()->getUUID() != other.getFixture()->getUUID() ||
                this->getUniqueAddress() != other.getUniqueAddress()) {
                return false;
            }
            result = isEqual(hasKV_Index() ? tryGetKV_Index() : nullptr,
                             other.hasKV_Index() ? other.tryGetKV_Index() : nullptr);
            return true;
        }

    private:
        void requireRecord() const
        {
            if (!this->hasRecord()) {
                THROWF(InputException) << "Object not initialized";
            }
        }
        // The record's class, loaded when the handle has none yet.
        Class &storedType()
        {
            if (!this->m_class) {
                this->unloadType();
            }
            return *this->m_class;
        }
        // Releases a key-value entry's replaced value; when that fails, the entry is put back.
        void releaseReplaced(const swine_ptr<Fixture> &fixture, KV_Index &index, const XValue &old)
        {
            if (!base_type::holdsValue(old.getStorageClass())) {
                return;
            }
            try {
                base_type::releaseValue(fixture, old.getStorageClass(), std::uint64_t(old.m_value));
            } catch (...) {
                if (!index.updateExisting(old)) {
                    index.insert(old);
                }
                syncKVIndexRef(index);
                throw;
            }
        }
        // fn (entry) for each key-value entry in index order, on a stored object; false when fn
        // stopped.
        template <typename F> bool forEachKVEntry(F &&fn)
        {
            KV_Index *index = this->hasRecord() ? tryGetKV_Index() : nullptr;
            if (!index) {
                return true;
            }
            for (auto it = index->beginJoin(1); !it.isEnd(); ++it) {
                if (!fn(XValue(*it))) {
                    return false;
                }
            }
            return true;
        }

        std::unique_ptr<KV_Index> m_kv_index;
    };

}
