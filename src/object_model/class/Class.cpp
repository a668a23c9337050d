/*
 * Keeps a class as a stored record together with the structures its addresses lead to: a matrix of
 * field cells, an index of fidelities per matrix row, and a schema of the types recorded per
 * field. Each cell the member cache loads passes through onMemberLoaded, which fills the name map
 * and the primary key table that name lookups and schema updates read. Field changes go the other
 * way: the cell is written first, then reloaded so the maps follow. After detach the cache is
 * marked pending, and the next lookupField or refreshMembers rebuilds the maps from the cells.
 * References to other classes are offsets into the type slot counted from 1, so 0 can mean no
 * class.
 */
#include "Class.hpp"

#include <cassert>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/uuid.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Slots of this fidelity are keyed in the schema by their own row and offset; other slots
        // go through the primary key of their row.
        constexpr std::uint32_t c_packed_fidelity = 2;
        // At 3 bits a slot, 21 slots take 63 of the 64 bits of a value.
        constexpr std::uint32_t c_pack2_slots = 21;
        // Bit 2 of a slot's three bits; when it is clear the slot holds nothing and the schema
        // skips it.
        constexpr std::uint32_t c_pack2_present = 4;
        // Compared with the low two bits only, so a slot reading 7 is present but deleted, and is
        // skipped as well.
        constexpr std::uint32_t c_pack2_deleted = 3;

        // Null text becomes reference 0, which fetchOptional turns back into an empty optional.
        std::uint32_t pooled(pools::RC_LimitedStringPool &pool, const char *text)
        {
            return text ? pool.addRef(text) : 0;
        }

        std::optional<std::string> fetchOptional(Fixture &fixture, std::uint32_t ref)
        {
            if (ref == 0) {
                return std::nullopt;
            }
            return fixture.getStringPool().fetch(ref);
        }
    }

    // A cell stores the name but neither its position nor its fidelity: the id is built from the
    // location and the fidelity is looked up by row, so a row must be in the member index before
    // its cells are loaded.
    Class::Member Class::MemberAdapter::operator()(Location location, const o_field &field) const
    {
        return Member{FieldID::fromIndexAndOffset(location.first, location.second),
                      m_class->getFidelity(location.first),
                      m_class->getFixture()->getStringPool().fetch(field.getName())};
    }

    // The matrix, index and schema are created before the record, because the record stores their
    // addresses. String references are taken only once initNew has made the record that will hold
    // them.
    Class::Class(const swine_ptr<Fixture> &fixture, const std::string &name, const std::optional<std::string> &module,
                 const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
                 ClassFlags options, std::shared_ptr<Class> base_class)
        : m_name(name), m_type_slot(getTypeSlotAddrRange(*fixture)), m_base_class(std::move(base_class))
    {
        Fixture &memspace = *fixture;
        m_members = Matrix(memspace);
        m_member_index = MemberIndex(memspace);
        // The function passed here reads the class record when called, and that record exists only
        // after initNew below.
        m_schema = Schema(memspace, getTotalFunc());
        std::uint32_t base_ref = 0;
        std::uint32_t num_bases = 0;
        if (m_base_class) {
            base_ref = classRef(m_base_class->getAddress(), m_type_slot);
            // Counts the whole chain above this class: a base that itself has 2 bases gives 3
            // here, a class without a base keeps 0.
            num_bases = m_base_class->getNumBases() + 1;
            m_init_vars = m_base_class->m_init_vars;
        }
        m_init_vars.insert(init_vars.begin(), init_vars.end());
        initNew(fixture);
        pools::RC_LimitedStringPool &pool = memspace.getStringPool();
        o_class &stored = modifyRecord();
        stored.setUUID(make_UUID());
        stored.setName(pool.addRef(name));
        stored.setModule(module ? pool.addRef(*module) : 0);
        stored.setTypeId(pooled(pool, type_id));
        stored.setPrefixName(pooled(pool, prefix_name));
        stored.setMembers(m_members.getAddress());
        stored.setMemberIndex(m_member_index.getAddress());
        stored.setSchema(m_schema.getAddress());
        stored.setOptions(options.value());
        stored.setBaseClassRef(base_ref);
        stored.setNumBases(num_bases);
        // The uid is the record's offset in the type slot: with a slot starting at 1000, a record
        // at 1040 has reference 41 and uid 40.
        m_uid = classRef(getAddress(), m_type_slot) - 1;
        initMembers();
        if (isProtectFields()) {
            ensureFieldSafe();
        }
        if (hasOwnAccessControl()) {
            setAccessControl();
        }
        // last: a failed construction leaves no registered instance behind
        gcRegister(true);
    }

    // Opens a stored class. An address outside the type slot is refused with BadAddressException
    // by classRef, before the matrix, index and schema are opened from the record.
    Class::Class(const swine_ptr<Fixture> &fixture, Address address)
        : base_type(tag_from_address(), fixture, address), m_type_slot(getTypeSlotAddrRange(*fixture))
    {
        Fixture &memspace = *fixture;
        const o_class &stored = record();
        m_name = memspace.getStringPool().fetch(stored.getName());
        m_uid = classRef(address, m_type_slot) - 1;
        m_members = Matrix(mptr(memspace, Address(stored.getMembers())));
        m_member_index = MemberIndex(mptr(memspace, Address(stored.getMemberIndex())));
        m_schema = Schema(mptr(memspace, Address(stored.getSchema())), getTotalFunc());
        initMembers();
        openFieldSafe();
        // Reference 0 marks a class without a base; any other value is resolved through the
        // fixture's class factory, so the base is the factory's shared instance.
        if (const std::uint32_t base_ref = stored.getBaseClassRef(); base_ref != 0) {
            m_base_class = getClassFactory(memspace).getTypeByClassRef(base_ref, nullptr).m_class;
        }
        if (hasOwnAccessControl()) {
            setAccessControl();
        }
        gcRegister(false);
    }

    Class::~Class() { unregister(); }

    // Replaces the member cache with a new one whose load callback fills the name map and the key
    // table. It does not empty those maps itself; a full rebuild must clear them first, as
    // refreshMembers does.
    void Class::initMembers() const
    {
        m_member_cache = std::make_unique<MemberCache>(m_members, MemberAdapter(*this),
                                                       [this](const Member &member) { onMemberLoaded(member); });
        m_member_cache->setRefreshPending(false);
    }

    o_class &Class::modifyRecord() { return *getHandle().modify(); }

    std::optional<std::string> Class::tryGetModuleName() const
    {
        return fetchOptional(*getFixture(), record().getModule());
    }

    // For callers that cannot go on without a module: a stored reference of 0 raises
    // InternalException instead of giving an empty result.
    std::string Class::getModuleName() const
    {
        std::optional<std::string> module = tryGetModuleName();
        if (!module) {
            THROWF(InternalException) << "Module name not found for class " << getTypeName();
        }
        return *module;
    }

    std::optional<std::string> Class::getTypeId() const { return fetchOptional(*getFixture(), record().getTypeId()); }

    // Two instances opened on the same stored record are equal. The fixture is compared too, since
    // the same address can occur in different fixtures.
    bool Class::operator==(const Class &other) const
    {
        return this == &other || (getAddress() == other.getAddress() && *getFixture() == *other.getFixture());
    }

    ClassFlags Class::getClassFlags() const { return ClassFlags::fromValue(record().getOptions()); }

    // Overwrites the stored options as a whole; flags absent from the argument are lost.
    void Class::setClassFlags(ClassFlags flags) { modifyRecord().setOptions(flags.value()); }

    // The no-cache setting follows each call in both directions, while access control is only ever
    // switched on here: a call without that flag leaves it as it was.
    void Class::setRuntimeFlags(MemoFlags flags)
    {
        m_no_cache = flags[MemoOptions::NO_CACHE];
        if (flags[MemoOptions::ACCESS_CONTROL]) {
            setAccessControl();
        }
    }

    // Brings the maps up to date: an ordinary call asks the existing cache for what is new, while
    // a call after detach builds everything again.
    void Class::refreshMembers() const
    {
        if (!m_member_cache->isRefreshPending()) {
            m_member_cache->refresh();
            return;
        }
        // After a detach every cell is read again: a rename in another process rewrites cells
        // in place, which leaves the item count alone.
        m_key_cache.clear();
        // The old maps are set aside rather than dropped, so a failed rebuild can put them back.
        // If building the new cache throws, the old cache stays in place with its pending mark,
        // and the next call tries again.
        MemberMap previous_map = std::move(m_member_map);
        std::vector<FieldID> previous_keys = std::move(m_primary_keys);
        // A moved-from container has no guaranteed content, so both are emptied explicitly before
        // the load callback starts to fill them.
        m_member_map.clear();
        m_primary_keys.clear();
        try {
            initMembers();
        } catch (...) {
            m_member_map = std::move(previous_map);
            m_primary_keys = std::move(previous_keys);
            throw;
        }
    }

    bool Class::isInitVar(std::string_view name) const
    {
        return m_init_vars.find(name) != m_init_vars.end();
    }

    // Runs for each cell the cache loads. The first cell of a name creates its entry; a later one,
    // such as the second slot of the same field or a reloaded cell, is merged into the existing
    // id.
    void Class::onMemberLoaded(const Member &member) const
    {
        // Cached locations hold copies of member ids, which this load may be about to change.
        m_key_cache.clear();
        const auto it = m_member_map.find(std::string_view(member.m_name));
        if (it == m_member_map.end()) {
            m_member_map.emplace(member.m_name,
                                 MemberEntry{MemberID(member.m_field_id, member.m_fidelity), isInitVar(member.m_name)});
            return;
        }
        it->second.m_member_id.assign(member.m_field_id, member.m_fidelity);
        onMemberIDUpdated(it->second.m_member_id);
    }

    // For a field with two slots, one of them packed, records which id stands for the second
    // slot's row. With the first slot at row 3 offset 5 and the second in row 7, entry 7 becomes
    // 3@5, so schema changes on row 7 are booked under 3@5.
    void Class::onMemberIDUpdated(const MemberID &member_id) const
    {
        const auto &[first, first_fidelity] = member_id.first();
        const auto &[second, second_fidelity] = member_id.second();
        if (second.isNull() || (first_fidelity != c_packed_fidelity && second_fidelity != c_packed_fidelity)) {
            return;
        }
        const std::uint32_t index = second.getIndex();
        // Grows just far enough: index 7 on a table of 3 makes it 8 long. The entries in between
        // stay null, which getPrimaryKey treats as unknown.
        if (index >= m_primary_keys.size()) {
            m_primary_keys.resize(std::size_t(index) + 1);
        }
        m_primary_keys[index] = first;
    }

    // The pending check must come first, because after a detach both the key cache and the name
    // map may describe old cells. A name that is found is cached for the next call.
    Class::MemberLoc Class::lookupField(std::string_view name) const
    {
        if (m_member_cache->isRefreshPending()) {
            refreshMembers();
        }
        if (const MemberLoc *cached = m_key_cache.tryGet(name)) {
            return *cached;
        }
        if (const auto it = m_member_map.find(name); it != m_member_map.end()) {
            const MemberLoc location{it->second.m_member_id, it->second.m_declared};
            m_key_cache.put(name, it->first, location);
            return location;
        }
        // An unknown name gives a null id, yet still tells whether it is an init variable. The
        // miss is not cached, so a field added later is found.
        return {MemberID(), isInitVar(name)};
    }

    // An unknown name is looked up a second time after a cache refresh, since the field may have
    // been added elsewhere; when the refresh reports nothing new, the search ends at once.
    bool Class::hasSlot(std::string_view name, std::uint32_t fidelity) const
    {
        auto it = m_member_map.find(name);
        if (it == m_member_map.end()) {
            if (!m_member_cache->refresh()) {
                return false;
            }
            it = m_member_map.find(name);
            if (it == m_member_map.end()) {
                return false;
            }
        }
        const MemberID &member_id = it->second.m_member_id;
        return member_id.first().second == fidelity ||
               (!member_id.second().first.isNull() && member_id.second().second == fidelity);
    }

    // Scans the index for the row. Rows of fidelity 0 are not entered there by assignSlot, so a
    // row that is not found has fidelity 0.
    std::uint32_t Class::getFidelity(std::uint32_t field_index) const
    {
        for (std::uint64_t i = 0, count = m_member_index.size(); i < count; ++i) {
            const auto [fidelity, row] = m_member_index.getItem(i);
            if (row == field_index) {
                return fidelity;
            }
        }
        return 0;
    }

    // Picks the cell for a new field without writing it. Fidelity 0 takes a fresh row for itself;
    // other fidelities share rows. With 3 rows, of which row 1 has fidelity 2 and key 4 free, a
    // request for fidelity 2 gives {1, 4}; were row 1 full, it would register row 3 and give {3,
    // 0}.
    Class::Location Class::assignSlot(std::uint32_t fidelity)
    {
        const auto row_count = static_cast<std::uint32_t>(m_members.getRowCount());
        if (fidelity == 0) {
            return {row_count, 0};
        }
        // Walks from the newest entry back to entry 0. The test comes before the decrement, so the
        // unsigned counter ends the loop at 0 and an empty index is skipped.
        for (std::uint64_t i = m_member_index.size(); i-- > 0;) {
            const auto [row_fidelity, row] = m_member_index.getItem(i);
            if (row_fidelity != fidelity) {
                continue;
            }
            if (const std::optional<std::uint32_t> offset = m_members.findUnassignedKey(row)) {
                return {row, *offset};
            }
        }
        // The row is registered before its first cell is written, so that the reload in writeSlot
        // already finds its fidelity.
        m_member_index.setItem(m_member_index.size(), {static_cast<std::uint8_t>(fidelity), row_count});
        return {row_count, 0};
    }

    // Building the cell takes a string pool reference to the name, which must be given back if the
    // matrix refuses the write. The reload then carries the new cell into the name map.
    void Class::writeSlot(const std::string &name, Location location)
    {
        pools::RC_LimitedStringPool &pool = getFixture()->getStringPool();
        const o_field field(pool, name);
        try {
            m_members.set(location, field);
        } catch (...) {
            pool.unRef(field.getName());
            throw;
        }
        m_member_cache->reload(location);
    }

    // A field of fidelity 0 also needs a packed slot. For a new name the packed slot is written
    // first, so the name's entry starts from it, and then the field gets a row of its own; a name
    // that already has a packed slot gets only the latter.
    MemberID Class::addField(const std::string &name, std::uint32_t fidelity)
    {
        if (fidelity == 0 && !hasSlot(name, c_packed_fidelity)) {
            writeSlot(name, assignSlot(c_packed_fidelity));
        }
        writeSlot(name, assignSlot(fidelity));
        // The lookup is not checked because the reload in writeSlot has just entered the name.
        const MemberID member_id = m_member_map.find(std::string_view(name))->second.m_member_id;
        syncFieldSafe();
        if (m_field_safe) {
            m_field_safe->getFieldIDMapper().onFieldIDAssigned(name, member_id.primary());
        }
        return member_id;
    }

    // Rewrites the name inside the existing cells, so the field keeps its ids and values stored
    // under them still belong to it. Renaming to a name in use raises InputException; a missing
    // old name does so only if the new one is missing too.
    void Class::renameField(const std::string &old_name, const std::string &new_name)
    {
        if (&old_name == &new_name || old_name == new_name) {
            return;
        }
        const MemberID old_id = findField(old_name).first;
        const bool new_exists = m_member_map.find(std::string_view(new_name)) != m_member_map.end();
        if (old_id.isNull()) {
            if (new_exists) {
                // renamed already, possibly by another process
                return;
            }
            throwNotFound(old_name);
        }
        if (new_exists) {
            THROWF(InputException) << "Field " << new_name << " already exists in class " << m_name;
        }
        pools::RC_LimitedStringPool &pool = getFixture()->getStringPool();
        for (const auto &[field_id, fidelity] : old_id) {
            // Each slot owns one pool reference to its name, so a field with two slots takes two
            // new references and releases two old ones. The old one goes only after its cell has
            // been changed.
            const std::uint32_t new_ref = pool.addRef(new_name);
            std::uint32_t old_ref = 0;
            try {
                o_field &field = m_members.modifyItem(field_id.getIndexAndOffset());
                old_ref = field.getName();
                field.setName(new_ref);
            } catch (...) {
                pool.unRef(new_ref);
                throw;
            }
            pool.unRef(old_ref);
        }
        // The old entry is removed before the reloads, which then build a new entry under the new
        // name. The ids for those reloads come from old_id, a copy that outlives the erased entry.
        m_member_map.erase(m_member_map.find(std::string_view(old_name)));
        m_key_cache.clear();
        for (const auto &entry : old_id) {
            m_member_cache->reload(entry.first.getIndexAndOffset());
        }
    }

    std::optional<Class::Member> Class::tryGetMember(Location location) const
    {
        if (const Member *member = m_member_cache->tryGet(location)) {
            return *member;
        }
        return std::nullopt;
    }

    std::optional<Class::Member> Class::tryGetMember(FieldID field_id) const
    {
        if (field_id.isNull()) {
            return std::nullopt;
        }
        return tryGetMember(field_id.getIndexAndOffset());
    }

    // Searches only the names already loaded and does not refresh. A name in the map whose cell is
    // not in the cache raises InputException rather than giving an empty result.
    std::optional<Class::Member> Class::tryGetMember(std::string_view name) const
    {
        const auto it = m_member_map.find(name);
        if (it == m_member_map.end()) {
            return std::nullopt;
        }
        return getMember(it->second.m_member_id.primary());
    }

    // A null id is reported as slot 0, so its index is not asked for.
    void Class::throwSlotNotFound(FieldID field_id) const
    {
        THROWF_COLD(InputException, "Member slot not found: ", field_id.isNull() ? 0u : field_id.getIndex());
    }

    Class::Member Class::getMember(Location location) const
    {
        if (const Member *member = m_member_cache->tryGet(location)) {
            return *member;
        }
        THROWF_COLD(InputException, "Member slot not found: ", location.first, "@", location.second);
    }

    Class::Member Class::getMember(std::string_view name) const
    {
        std::optional<Member> member = tryGetMember(name);
        if (!member) {
            throwNotFound(name);
        }
        return std::move(*member);
    }

    void Class::throwNotFound(std::string_view name) const
    {
        THROWF_COLD(InputException, "Field ", name, " not found in class ", m_name);
    }

    Class::Members Class::getMembers() const
    {
        refreshMembers();
        Members result;
        for (const auto &[name, entry] : m_member_map) {
            result.emplace(name, entry.m_member_id);
        }
        return result;
    }

    // Adds to the known init variables and removes none. Entries loaded earlier carry their own
    // declared mark and must be updated here, and cached locations are dropped because they copy
    // that mark.
    void Class::setInitVars(const std::vector<std::string> &names)
    {
        m_init_vars.insert(names.begin(), names.end());
        m_key_cache.clear();
        for (auto &[name, entry] : m_member_map) {
            if (isInitVar(name)) {
                entry.m_declared = true;
            }
        }
    }

    // Finds the id under which a row's types are booked, trying the table, then the table after a
    // refresh, then a scan of the fields. For the field with slots 3@5 and row 7, asking for 7
    // gives 3@5.
    FieldID Class::getPrimaryKey(std::uint32_t field_index) const
    {
        const auto known = [&]() -> FieldID {
            return field_index < m_primary_keys.size() ? m_primary_keys[field_index] : FieldID();
        };
        if (const FieldID key = known()) {
            return key;
        }
        m_member_cache->refresh();
        if (const FieldID key = known()) {
            return key;
        }
        // Covers rows the load callback did not enter, such as those of fields with a single slot.
        // The answer is stored so that the scan is not repeated for this row.
        for (const auto &[name, entry] : m_member_map) {
            const FieldID first = entry.m_member_id.primary();
            const FieldID second = entry.m_member_id.second().first;
            const bool owns = !first.isNull() && (first.getIndex() == field_index ||
                                                  (!second.isNull() && second.getIndex() == field_index));
            if (!owns) {
                continue;
            }
            if (field_index >= m_primary_keys.size()) {
                m_primary_keys.resize(std::size_t(field_index) + 1);
            }
            m_primary_keys[field_index] = first;
            return first;
        }
        // With no owner known, the row stands for itself at offset 0. This is not stored, so a
        // field loaded later can still claim the row.
        return FieldID::fromIndexAndOffset(field_index, 0);
    }

    // Packed slots share a row, so only their own offset tells them apart; the row of another slot
    // is enough to find its key.
    FieldID Class::schemaKey(FieldID field_id, std::uint32_t fidelity) const
    {
        return fidelity == c_packed_fidelity ? field_id : getPrimaryKey(field_id.getIndex());
    }

    void Class::addToSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId type)
    {
        m_schema.add(schemaKey(field_id, fidelity).getLongIndex(), type);
    }

    void Class::removeFromSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId type)
    {
        m_schema.remove(schemaKey(field_id, fidelity).getLongIndex(), type);
    }

    void Class::updateSchema(FieldID field_id, std::uint32_t fidelity, SchemaTypeId old_type, SchemaTypeId new_type)
    {
        if (old_type == new_type) {
            return;
        }
        // The key is worked out once, so the removal and the addition concern the same field.
        const std::uint32_t key = schemaKey(field_id, fidelity).getLongIndex();
        m_schema.remove(key, old_type);
        m_schema.add(key, new_type);
    }

    // Books the types held by one stored value, adding or removing them. An undefined or deleted
    // value has none, a plain value has one under the row's primary key, and a packed value has
    // one for each live slot.
    void Class::changeSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value, bool add)
    {
        const auto apply = [&](FieldID key, SchemaTypeId type) {
            if (add) {
                m_schema.add(key.getLongIndex(), type);
            } else {
                m_schema.remove(key.getLongIndex(), type);
            }
        };
        if (storage_class == StorageClass::UNDEFINED || storage_class == StorageClass::DELETED) {
            return;
        }
        if (storage_class != StorageClass::PACK_2) {
            apply(getPrimaryKey(field_index), getSchemaTypeId(storage_class));
            return;
        }
        // Each slot is three bits wide, lowest first. For value 40, slot 0 reads 0 and is skipped,
        // while slot 1 reads 5: present, type 1, booked under offset 1 of this row.
        for (std::uint32_t slot = 0; slot < c_pack2_slots; ++slot) {
            const auto bits = static_cast<std::uint32_t>((value >> (3 * slot)) & 7);
            if ((bits & c_pack2_present) == 0 || (bits & 3) == c_pack2_deleted) {
                continue;
            }
            apply(FieldID::fromIndexAndOffset(field_index, slot), getSchemaTypeId(StorageClass::PACK_2, bits & 3));
        }
    }

    void Class::addToSchema(const XValue &value)
    {
        changeSchema(value.getIndex(), value.getStorageClass(), value.m_value, true);
    }

    void Class::addToSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value)
    {
        changeSchema(field_index, storage_class, value, true);
    }

    void Class::removeFromSchema(const XValue &value)
    {
        changeSchema(value.getIndex(), value.getStorageClass(), value.m_value, false);
    }

    void Class::removeFromSchema(std::uint32_t field_index, StorageClass storage_class, std::uint64_t value)
    {
        changeSchema(field_index, storage_class, value, false);
    }

    // The two vectors run in parallel over consecutive rows: first_index 4 with three entries
    // covers rows 4, 5 and 6. Equal lengths are the caller's duty, as the assert disappears in
    // builds with NDEBUG.
    void Class::updateSchema(std::uint32_t first_index, const std::vector<StorageClass> &storage_classes,
                             const std::vector<std::uint64_t> &values, bool add)
    {
        assert(values.size() == storage_classes.size());
        for (std::size_t i = 0; i < storage_classes.size(); ++i) {
            changeSchema(first_index + static_cast<std::uint32_t>(i), storage_classes[i], values[i], add);
        }
    }

    // The range excludes end, so equal pointers change nothing.
    void Class::updateSchema(const XValue *begin, const XValue *end, bool add)
    {
        for (const XValue *it = begin; it != end; ++it) {
            changeSchema(it->getIndex(), it->getStorageClass(), it->m_value, add);
        }
    }

    // Reports each loaded field once, including those the schema has nothing for. The callback
    // stays outside the try block, so an InputException it throws is not mistaken for a missing
    // schema entry.
    void Class::getSchema(const SchemaCallback &callback)
    {
        refreshMembers();
        for (const auto &[name, entry] : m_member_map) {
            const std::uint32_t key = entry.m_member_id.primary().getLongIndex();
            SchemaTypeId primary = c_schema_undefined;
            std::vector<SchemaTypeId> types;
            try {
                primary = m_schema.getPrimaryType(key);
                types = m_schema.getAllTypes(key);
            } catch (const InputException &) {
                callback(name, c_schema_undefined, {});
                continue;
            }
            callback(name, primary, types);
        }
    }

    // The function holds a bare pointer to this class and must not be called after the class is
    // gone. The test for 0 keeps the unsigned subtraction from wrapping to 4294967295.
    std::function<std::uint32_t()> Class::getTotalFunc() const
    {
        return [this]() -> std::uint32_t {
            const std::uint32_t refs = record().getHeader().getObjectRefs();
            // the creator's reference is no instance
            return refs == 0 ? 0 : refs - 1;
        };
    }

    std::uint32_t Class::getNumBases() const { return record().getNumBases(); }

    // The walk starts at this class, so a class counts as its own base. The argument is the
    // supposed base, not the derived class.
    bool Class::isBaseClass(const Class &other) const
    {
        for (const Class *type = this; type; type = type->getBaseClassPtr()) {
            if (*type == other) {
                return true;
            }
        }
        return false;
    }

    ObjectId Class::getClassId() const { return {getFixture()->getUUID(), getUniqueAddress(), StorageClass::HVK_CLASS}; }

    bool Class::isExistingSingleton() const { return isSingleton() && record().getSingleton() != 0; }

    // The singleton is looked for in the class of the same language type within the other prefix;
    // without such a class the answer is false.
    bool Class::isExistingSingleton(std::uint64_t prefix_uuid) const
    {
        if (!isSingleton()) {
            return false;
        }
        const std::shared_ptr<Class> other = tryGetSameTypeIn(prefix_uuid);
        return other && other->isExistingSingleton();
    }

    // Records of different fixtures are matched through their language type, as addresses mean
    // nothing across fixtures. The result is null when this class has no language type or the
    // other factory does not know it.
    std::shared_ptr<Class> Class::tryGetSameTypeIn(std::uint64_t prefix_uuid) const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        const TypeObjectSharedPtr type = getClassFactory(*fixture).getLangType(*this);
        const swine_ptr<Fixture> other = fixture->getWorkspace().getFixture(prefix_uuid, AccessType::READ_ONLY);
        return type ? getClassFactory(*other).tryGetExistingType(type.get()) : nullptr;
    }

    // The stored value carries the instance id in its low bits, which the shift removes. A class
    // without a singleton yields address 0.
    Address Class::getSingletonAddress() const
    {
        return Address(record().getSingleton() >> UniqueAddress::INSTANCE_ID_BITS);
    }

    ObjectId Class::getSingletonObjectId() const
    {
        if (!isExistingSingleton()) {
            THROWF(InternalException) << "Singleton object not found for class " << getTypeName();
        }
        return {getFixture()->getUUID(), UniqueAddress::fromValue(record().getSingleton()), StorageClass::OBJECT_REF};
    }

    // Clears only the link in the class record; the object itself is left alone.
    void Class::unlinkSingleton() { modifyRecord().setSingleton(0); }

    bool Class::hasContentIndex() const
    {
        return record().getVersion() >= 1 && record().getContentIndex() != 0;
    }

    // Makes the open index agree with the address in the record, reusing the instance while that
    // address is unchanged. An invalid address leaves no index, and the two getContentIndex
    // overloads decide what follows.
    void Class::openContentIndex() const
    {
        // the record is read only while its fixture is there
        const swine_ptr<Fixture> fixture = getFixture();
        const o_class &stored = record();
        if (stored.getVersion() < 1) {
            THROWF(InputException) << "Class version too low to support ContentIndex. Current is: "
                                   << stored.getVersion() << ", for minimum support you need " << 1;
        }
        const Address address(stored.getContentIndex());
        if (m_content_index && m_content_index->getAddress() == address) {
            return;
        }
        // a cancelled section may have taken back the index it made, another process made one
        m_content_index.reset();
        if (address.isValid()) {
            m_content_index = std::make_unique<ContentIndex>(fixture, address, *this);
        }
    }

    // Creates the index on first use. It is kept in memory only after the record names it, so a
    // failed write leaves neither a link nor an open instance.
    ContentIndex &Class::getContentIndex()
    {
        openContentIndex();
        if (!m_content_index) {
            auto created = std::make_unique<ContentIndex>(getFixture(), *this);
            try {
                modifyRecord().setContentIndex(created->getAddress().m_value);
            } catch (...) {
                try {
                    created->destroyEmpty();
                } catch (...) {
                    // what cannot be freed is leaked, never named
                }
                // The inner handler has ended by now, so this passes on the failure of the record
                // write and not one from the clean-up.
                throw;
            }
            m_content_index = std::move(created);
        }
        return *m_content_index;
    }

    // A const class cannot write the link to a new index, so a missing one is an InputException
    // here.
    const ContentIndex &Class::getContentIndex() const
    {
        openContentIndex();
        if (!m_content_index) {
            THROWF_COLD(InputException, "ContentIndex is not initialized for class ", m_name);
        }
        return *m_content_index;
    }

    // The field safe is brought up to date before its pointer is tested, and the class record is
    // committed after the parts it refers to.
    void Class::commit()
    {
        syncFieldSafe();
        m_members.commit();
        m_member_index.commit();
        m_schema.commit();
        if (m_field_safe) {
            m_field_safe->commit();
        }
        if (m_content_index) {
            m_content_index->commit();
        }
        base_type::commit();
    }

    void Class::flush()
    {
        m_schema.flush();
        if (m_content_index) {
            m_content_index->flush();
        }
    }

    void Class::rollback()
    {
        m_schema.rollback();
        if (m_content_index) {
            m_content_index->rollback();
        }
    }

    // Lets go of each part and then of the record. The name map and key cache keep their old
    // content until the pending mark makes a lookup rebuild them.
    void Class::detach() const
    {
        m_members.detach();
        m_member_index.detach();
        m_schema.detach();
        if (m_field_safe) {
            m_field_safe->detach();
        }
        if (m_content_index) {
            m_content_index->detach();
        }
        base_type::detach();
        m_member_cache->setRefreshPending(true);
        m_protect_fields_valid = false;
        // the record is read again once the detach is over (its pages may be about to change)
        m_field_safe_stale = true;
    }

    // A slot without an upper end is given the largest address as its end, so classRef can use the
    // same range test for both cases.
    TypeSlotRange getTypeSlotAddrRange(const Fixture &fixture)
    {
        const auto [begin, end] = fixture.getAllocator().getRange(c_type_slot);
        return {begin, end.value_or(Address(UINT64_MAX))};
    }

    // The range includes its start and excludes its end. Counting from 1 keeps 0 free for no
    // class: with a start of 4096, address 4096 gives 1 and 4196 gives 101.
    std::uint32_t classRef(Address address, const TypeSlotRange &range)
    {
        if (address.m_value < range.first.m_value || address.m_value >= range.second.m_value) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return static_cast<std::uint32_t>(address.m_value - range.first.m_value + 1);
    }

    std::uint32_t classRef(const Class &type, const TypeSlotRange &range) { return classRef(type.getAddress(), range); }

    // Reverses classRef: with a start of 4096, reference 101 gives 4196. Requires a reference made
    // by classRef for the same range; 0 must be ruled out by the caller, as it would give the
    // address just before the slot.
    Address classRefToAddress(std::uint32_t ref, const TypeSlotRange &range)
    {
        return Address(range.first.m_value + ref - 1);
    }

}
