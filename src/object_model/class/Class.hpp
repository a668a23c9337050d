// object_model::Class: the stored description of one memo type in one prefix: its names, options
// and base class, the members its instances have ever been given with the slot each member
// occupies in object records, the per-member type statistics (Schema), the singleton link, for
// protected fields the FieldSafe with every account's rights and, for an intern class, the
// ContentIndex of its stored objects (opened or created on demand, owned by the class).
// A member name owns up to two slots: a packed one (fidelity 2, a 3-bit value inside a PACK_2
// value shared by up to 21 names) and a regular one (fidelity 0). Slots are the cells of the
// members matrix (row = field index, column = offset) and never move; renames keep them.
// Created and opened by the class factory only, which holds each class by shared_ptr while its
// fixture is open. A Class registers with the fixture's collector from construction to
// destruction; its record's object header counts the factory's reference, one per stored
// instance and one per stored value referring to the class.
// Thread-safety: none of its own; callers hold the API lock, mutating calls a fixture lock.
// Invariants: every name with a regular slot has a packed slot, listed first in its MemberID;
// no two names share a cell; the member map agrees with the member cache, which agrees with the
// matrix once refreshed; the key cache agrees with the member map and the init variables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/collections/vector/LimitedMatrixCache.hpp>
#include <core/collections/vector/VLimitedMatrix.hpp>
#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/MemoOptions.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/class/ClassOptions.hpp>
#include <object_model/class/FieldID.hpp>
#include <object_model/class/FieldMaskOptions.hpp>
#include <object_model/class/FieldSafe.hpp>
#include <object_model/class/MemberID.hpp>
#include <object_model/class/MemberKeyCache.hpp>
#include <object_model/class/Schema.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/class/o_class.hpp>
#include <object_model/class/o_field.hpp>
#include <object_model/value/ObjectId.hpp>
#include <object_model/value/StorageClass.hpp>
#include <object_model/value/XValue.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    // The slot the fixture's class records are allocated in.
    inline constexpr std::uint32_t c_type_slot = 2;

    // [begin, end) of the type slot.
    using TypeSlotRange = std::pair<Address, Address>;

    class Class;
    class ContentIndex;

    using ClassHandle = v_object<o_class, c_type_slot>;

    class Class : public ObjectBase<Class, ClassHandle, StorageClass::HVK_CLASS, false>
    {
        using base_type = ObjectBase<Class, ClassHandle, StorageClass::HVK_CLASS, false>;

    public:
        // One member slot.
        struct Member
        {
            FieldID m_field_id;
            std::uint32_t m_fidelity = 0;
            std::string m_name;

            std::uint32_t getLongIndex() const { return m_field_id.getLongIndex(); }
            bool operator==(const Member &) const = default;
        };

        // (field index, offset) of a slot.
        using Location = std::pair<std::uint32_t, std::uint32_t>;
        // A member's slots, and whether its name is one of the init variables.
        using MemberLoc = std::pair<MemberID, bool>;
        using Members = std::unordered_map<std::string, MemberID>;
        // Hashes names for lookups by string_view.
        struct NameHash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
        };
        using InitVars = std::unordered_set<std::string, NameHash, std::equal_to<>>;
        using Matrix = VLimitedMatrix<o_field>;
        // One item per packed row: (fidelity, field index).
        using MemberIndex = v_bvector<std::pair<std::uint8_t, std::uint32_t>>;
        // A schema entry of a member: name, primary type, all types.
        using SchemaCallback =
            std::function<void(const std::string &, SchemaTypeId, const std::vector<SchemaTypeId> &)>;

        // Turns a stored cell into a Member.
        class MemberAdapter
        {
        public:
            explicit MemberAdapter(const Class &owner) : m_class(&owner) {}
            Member operator()(Location location, const o_field &field) const;

        private:
            const Class *m_class;
        };

        using MemberCache = LimitedMatrixCache<o_field, Member, MemberAdapter>;

        // A new class in the fixture: matrix, member index, schema and record, registered with
        // the collector as created. Requires: a writable fixture held under a fixture lock.
        Class(const swine_ptr<Fixture> &fixture, const std::string &name, const std::optional<std::string> &module,
              const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
              ClassFlags options, std::shared_ptr<Class> base_class);
        // The class stored at the address; its base is resolved through the class factory.
        Class(const swine_ptr<Fixture> &fixture, Address address);
        Class(const Class &) = delete;
        Class &operator=(const Class &) = delete;
        ~Class();

        // Identity and names.
        const std::string &getName() const { return m_name; }
        const std::string &getTypeName() const { return m_name; }
        std::optional<std::string> tryGetModuleName() const;
        // InternalException "Module name not found for class " + type name without one.
        std::string getModuleName() const;
        std::optional<std::string> getTypeId() const;
        std::uint32_t getClassRef() const { return m_uid + 1; }
        // {prefix UUID, unique address, HVK_CLASS}.
        ObjectId getClassId() const;
        // Address of the record relative to the type slot (classRef - 1).
        std::uint32_t getUID() const { return m_uid; }
        const TypeSlotRange &getTypeSlotRange() const { return m_type_slot; }
        bool operator==(const Class &other) const;
        bool operator!=(const Class &other) const { return !(*this == other); }

        // Options: the record's bits.
        ClassFlags getClassFlags() const;
        bool isSingleton() const { return getClassFlags()[ClassOptions::SINGLETON]; }
        bool isNoDefaultTags() const { return getClassFlags()[ClassOptions::NO_DEFAULT_TAGS]; }
        bool assignDefaultTags() const { return !isNoDefaultTags(); }
        bool isImmutable() const { return getClassFlags()[ClassOptions::IMMUTABLE]; }
        bool isIntern() const { return getClassFlags()[ClassOptions::INTERN]; }
        // no_cache (value 2) sets the no-cache flag; access_control (32) marks the class and
        // every base as access-controlled.
        void setRuntimeFlags(MemoFlags flags);
        bool isNoCache() const { return m_no_cache; }

        // Members.
        // The name's slots and declared flag; a null MemberID for a name without slots, with
        // true as flag when the name is an init variable. Refreshes a stale cache first. A name
        // found is remembered by the address of its text, which finds it again without hashing.
        MemberLoc findField(std::string_view name) const
        {
            if (!m_member_cache->isRefreshPending()) {
                if (const MemberLoc *cached = m_key_cache.tryGet(name)) {
                    return *cached;
                }
            }
            return lookupField(name);
        }
        // Adds a slot of the fidelity (a fidelity-0 slot brings the name's packed slot first);
        // the name's MemberID after it. Requires: the name has no slot of that fidelity (look it
        // up first).
        MemberID addField(const std::string &name, std::uint32_t fidelity);
        // Renames every slot of the old name; nothing when the old name is gone and the new
        // one present. InputException "Field " + old + " not found in class " + name when
        // both are absent, "Field " + new + " already exists in class " + name when both are
        // present; nothing is written then.
        void renameField(const std::string &old_name, const std::string &new_name);
        // Whether either of the name's slots has the fidelity; refreshes once on a miss.
        bool hasSlot(std::string_view name, std::uint32_t fidelity) const;
        // InputException "Member slot not found: " + field index.
        Member getMember(FieldID field_id) const
        {
            if (!field_id.isNull()) {
                if (const Member *member = m_member_cache->tryGet(field_id.getIndexAndOffset())) {
                    return *member;
                }
            }
            throwSlotNotFound(field_id);
        }
        // InputException "Member slot not found: " + index + "@" + offset.
        Member getMember(Location location) const;
        // InputException "Field " + name + " not found in class " + class name.
        Member getMember(std::string_view name) const;
        std::optional<Member> tryGetMember(FieldID field_id) const;
        std::optional<Member> tryGetMember(Location location) const;
        // From the member map, without refreshing.
        std::optional<Member> tryGetMember(std::string_view name) const;
        // Refreshes first.
        Members getMembers() const;
        // Entries of the member map as it stood after its last refresh.
        std::size_t getMemberMapSize() const { return m_member_map.size(); }
        const Matrix &getMembersMatrix() const { return m_members; }
        const MemberIndex &getMemberIndex() const { return m_member_index; }
        // The fidelity of a field index's row: its member-index item's, else 0.
        std::uint32_t getFidelity(std::uint32_t field_index) const;
        // The schema key of a field index's value slot.
        FieldID getPrimaryKey(std::uint32_t field_index) const;
        const InitVars &getInitVars() const { return m_init_vars; }
        // Adds the names and marks the member map entries of init variables as declared.
        void setInitVars(const std::vector<std::string> &names);

        // Schema routing: packed slots count under their own FieldID, regular slots under the
        // primary key of their field index.
        void addToSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId type);
        void removeFromSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId type);
        void updateSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId old_type, SchemaTypeId new_type);
        void addToSchema(const XValue &value);
        void addToSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value);
        void removeFromSchema(const XValue &value);
        void removeFromSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value);
        // A positional value table from the first index. Requires: as many values as storage
        // classes.
        void updateSchema(std::uint32_t first_index, const std::vector<StorageClass> &storage_classes,
                          const std::vector<std::uint64_t> &values, bool add);
        void updateSchema(const XValue *begin, const XValue *end, bool add);
        Schema &getSchema() { return m_schema; }
        // Each member's name, primary type and all types (0 and none when the schema refuses
        // the member with InputException).
        void getSchema(const SchemaCallback &callback);
        // The record's object references minus the factory's one, read afresh.
        std::function<std::uint32_t()> getTotalFunc() const;

        // Base classes.
        std::shared_ptr<Class> tryGetBaseClass() const { return m_base_class; }
        Class *getBaseClassPtr() const { return m_base_class.get(); }
        std::uint32_t getNumBases() const;
        // Whether the other class is this one or on this one's base chain.
        bool isBaseClass(const Class &other) const;

        // Singletons.
        bool isExistingSingleton() const;
        // The same for the class of this class's language type in the prefix of the UUID;
        // InputException "Prefix: " + UUID + " not found" without such a prefix.
        bool isExistingSingleton(std::uint64_t prefix_uuid) const;
        Address getSingletonAddress() const;
        // {prefix UUID, the stored unique address, OBJECT_REF}; InternalException "Singleton
        // object not found for class " + type name when the class is no singleton or has none.
        ObjectId getSingletonObjectId() const;
        void unlinkSingleton();
        // Builds in memory an ObjectT over the stored singleton's record, with the record's
        // class from the class factory; false, memory untouched, when none is stored.
        // InputException "Invalid UUID or object has been deleted" when no record is there.
        // Requires: memory for an ObjectT; the caller destroys what was built.
        template <typename ObjectT> bool unloadSingleton(void *memory) const
        {
            const swine_ptr<Fixture> fixture = getFixture();
            if (record().getSingleton() == 0) {
                return false;
            }
            auto handle = ObjectT::unloadStem(fixture, getSingletonAddress());
            std::shared_ptr<Class> type = ObjectT::getTypeWithHint(*fixture, handle->getClassRef(), nullptr);
            new (memory) ObjectT(fixture, std::move(handle), std::move(type));
            return true;
        }
        // The same for the class of this class's language type in the prefix of the UUID;
        // false when that prefix has no such class. InputException "Prefix: " + UUID + " not
        // found" without such a prefix.
        template <typename ObjectT> bool unloadSingleton(void *memory, std::uint64_t prefix_uuid) const
        {
            const std::shared_ptr<Class> other = tryGetSameTypeIn(prefix_uuid);
            return other && other->template unloadSingleton<ObjectT>(memory);
        }

        // Content index.
        bool hasContentIndex() const;
        // The open index, else the recorded one opened, else a new one whose address goes into
        // the record. InputException "Class version too low to support ContentIndex. Current
        // is: " + version + ", for minimum support you need 1" for a version-0 record.
        // Requires: a fixture lock when none is recorded.
        ContentIndex &getContentIndex();
        // The open or recorded index; InputException "ContentIndex is not initialized for class "
        // + name without one, the version text for a version-0 record.
        const ContentIndex &getContentIndex() const;
        // Opens the recorded index unless it is open (an open one the record no longer names,
        // after a detach, is dropped first). The version text for a version-0 record.
        void openContentIndex() const;

        // Protected fields and access control.
        // Own or inherited protection (cached).
        bool isProtectFields() const;
        bool hasOwnProtectFields() const { return getClassFlags()[ClassOptions::PROTECT_FIELDS]; }
        void setProtectFields();
        // InputException "Cannot disable protected fields on class " + name + " because it
        // inherits from a protect_fields base class" under a protected base. The FieldSafe and
        // the rights stay.
        void resetProtectFields();
        bool hasFieldSafe() const;
        // InputException "Class version too low to support protected fields. Current is: " +
        // version + ", for minimum support you need 1" for a version-0 record.
        FieldSafe &ensureFieldSafe();
        // InputException "FieldSafe is not initialized for class " + name without one open.
        FieldSafe &getFieldSafe();
        const FieldSafe &getFieldSafe() const;
        // 0 without an open FieldSafe.
        std::uint32_t getFieldOffsetRange() const;
        // Replaces the accounts' rights on the fields. InputException "Class " + name + " does
        // not have protected fields enabled", "At least one account ID is required", "At least
        // one field name is required", all before anything is written.
        void setFieldAccess(const std::vector<std::uint64_t> &account_ids, FieldMaskFlags options,
                            const std::vector<std::string> &field_names);
        // The fields with an assigned nibble in the account's mask, in no particular order.
        std::vector<std::pair<std::string, FieldMaskFlags>> getFieldAccess(std::uint64_t account_id) const;
        // Empty rights in a class never decide: they fall through to the protected bases.
        std::optional<FieldMaskFlags> tryGetFieldAccess(std::uint64_t account_id, std::string_view name) const;
        std::optional<FieldMaskFlags> tryGetFieldAccessByName(std::uint64_t account_id, std::string_view name) const;
        std::optional<FieldMaskFlags> tryGetFieldAccessByMember(std::uint64_t account_id, const Member &member) const;
        std::optional<FieldMaskFlags> tryGetFieldAccessByMemberLoc(std::uint64_t account_id,
                                                                   const MemberLoc &location) const;
        bool hasOwnAccessControl() const { return getClassFlags()[ClassOptions::ACCESS_CONTROL]; }
        // Stores ACCESS_CONTROL, then setAccessControl.
        void setOwnAccessControl();
        // Marks this class and every base (in memory only).
        void setAccessControl();
        bool isAccessControl() const { return m_access_control; }

        // Life cycle (the collector's commit and detach call these too).
        // The matrix, the member index, the schema (flushed), the FieldSafe, the open content
        // index, then the record.
        void commit();
        // Forgets the mappings (the open content index's too, its queue kept); the member cache
        // turns stale, the protection answer is asked again and the open FieldSafe is checked
        // against the record at its next use.
        void detach() const;
        // The schema, then the open content index's queue applied.
        void flush();
        // The schema's changes and the open content index's queue dropped.
        void rollback();

    private:
        friend class MemberAdapter;

        struct MemberEntry
        {
            MemberID m_member_id;
            bool m_declared = false;
        };

        using MemberMap = std::unordered_map<std::string, MemberEntry, NameHash, std::equal_to<>>;

        const o_class &record() const { return *getHandle().getData(); }
        o_class &modifyRecord();
        void setClassFlags(ClassFlags flags);
        // A new member cache over the matrix, filling the member map.
        void initMembers() const;
        // Loads the cells added since (all of them after a detach).
        void refreshMembers() const;
        void onMemberLoaded(const Member &member) const;
        void onMemberIDUpdated(const MemberID &member_id) const;
        Location assignSlot(std::uint32_t fidelity);
        void writeSlot(const std::string &name, Location location);
        FieldID schemaKey(FieldID field_id, std::uint32_t fidelity) const;
        void changeSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value, bool add);
        bool isInitVar(std::string_view name) const;
        void openFieldSafe() const;
        // After a detach: the open FieldSafe made the one the record names.
        void syncFieldSafe() const;
        // The FieldSafe the record names, opened; null without one.
        const FieldSafe *tryGetOwnFieldSafe() const;
        void resetProtectFieldsCache();
        // The class of this class's language type in the prefix of the UUID, when it has one
        // there; InputException "Prefix: " + UUID + " not found" without such a prefix.
        std::shared_ptr<Class> tryGetSameTypeIn(std::uint64_t prefix_uuid) const;
        [[noreturn]] void throwNotFound(std::string_view name) const;
        // findField past the key cache: refreshes a stale cache, then asks the member map.
        MemberLoc lookupField(std::string_view name) const;
        [[noreturn]] void throwSlotNotFound(FieldID field_id) const;

        std::string m_name;
        TypeSlotRange m_type_slot;
        std::uint32_t m_uid = 0;
        Matrix m_members;
        MemberIndex m_member_index;
        Schema m_schema;
        std::shared_ptr<Class> m_base_class;
        mutable std::unique_ptr<FieldSafe> m_field_safe;
        mutable std::unique_ptr<ContentIndex> m_content_index;
        mutable MemberMap m_member_map;
        mutable std::vector<FieldID> m_primary_keys;
        InitVars m_init_vars;
        mutable std::unique_ptr<MemberCache> m_member_cache;
        // Member map hits by the address of the name's text; cleared with every change of the
        // member map or the init variables.
        mutable MemberKeyCache<MemberLoc> m_key_cache;
        mutable bool m_protect_fields = false;
        mutable bool m_protect_fields_valid = false;
        mutable bool m_field_safe_stale = false;
        bool m_access_control = false;
        bool m_no_cache = false;
    };

    // The type slot's range of the fixture (slot 2 of its allocator).
    TypeSlotRange getTypeSlotAddrRange(const Fixture &fixture);
    // address - begin + 1; BadAddressException "Invalid address accessed" outside the range.
    std::uint32_t classRef(Address address, const TypeSlotRange &range);
    std::uint32_t classRef(const Class &type, const TypeSlotRange &range);
    Address classRefToAddress(std::uint32_t ref, const TypeSlotRange &range);

}
