/*
 * Keeps one prefix's stored enums findable, creatable and shareable. A lookup first tries keys
 * remembered in m_found, then the persistent key maps, whose addresses getEnumByPtr opens through
 * the m_enums cache; creation writes the record, links its keys and passes the new object to
 * getEnum for caching. Values from another prefix are carried over by reading the source enum's
 * definition there, finding or creating its equal here and picking the value by name. The try
 * forms report absence as null or nullopt, and their counterparts turn that into an
 * InputException. Both caches are changed by const methods, so even lookups need the caller's
 * locking.
 */
#include <object_model/enum/EnumFactory.hpp>

#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/vspace/mptr.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/ReadOnlyContext.hpp>
#include <workspace/ResourceManager.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Enum UIDs are offsets within this slot, so getEnumByUID uses the same number both to
        // build the absolute address and to check its bounds.
        constexpr std::uint32_t c_type_slot = 2;

        // Each pass creates an empty map in the memspace and keeps only its address. The handle
        // used for that goes away at once; the constructor opens the maps again from the addresses
        // stored in the root.
        std::array<std::uint64_t, o_enum_factory::c_key_maps> newMaps(Memspace &memspace)
        {
            std::array<std::uint64_t, o_enum_factory::c_key_maps> addresses{};
            for (std::uint64_t &address : addresses) {
                address = EnumKeyMap(memspace).getAddress().m_value;
            }
            return addresses;
        }

        // The address, once a verified open found the root there.
        Address verifiedRoot(Fixture &fixture, Address address)
        {
            // Opening with the verified tag makes a bad address throw here, while the
            // constructor's base is still waiting for its argument, so no factory is built on an
            // unchecked root.
            return v_object<o_enum_factory>(tag_verified(), mptr(fixture, address)).getAddress();
        }

        const char *typeIdOf(const EnumDef &def) { return def.tryGetTypeId() ? def.tryGetTypeId()->c_str() : nullptr; }

        // A cached enum whose record a cancelled atomic section took back has none.
        bool isLive(const EnumFactory::EnumPtr &cached) { return cached->getAddress().isValid(); }
    }

    EnumKeyMaps openEnumMaps(Memspace &memspace, const std::array<std::uint64_t, o_enum_factory::c_key_maps> &maps)
    {
        EnumKeyMaps result;
        for (std::size_t n = 0; n < maps.size(); ++n) {
            // The array position is the key variant number, so the stored order must never change:
            // variant n is looked up and linked in map n alone.
            result[n] = EnumKeyMap(mptr(memspace, Address(maps[n])));
        }
        return result;
    }

    // On a miss the address is left untouched, so callers must use it only after a true result.
    bool tryFindByKey(const EnumKeyMap &map, std::string_view key, Address &address)
    {
        const auto it = map.find(key);
        if (it == map.end()) {
            return false;
        }
        address = Address(it->value().value());
        return true;
    }

    EnumFactory::EnumFactory(const swine_ptr<Fixture> &fixture)
    {
        // The root has to exist before the next line, which reads the map addresses back out of
        // it.
        init(fixture, newMaps(*fixture));
        m_maps = openEnumMaps(*fixture, (*this)->getMaps());
    }

    // The base is initialised before m_maps, so getMaps() already reads an opened root here.
    EnumFactory::EnumFactory(const swine_ptr<Fixture> &fixture, Address address)
        : has_fixture(fixture, verifiedRoot(*fixture, address)), m_maps(openEnumMaps(*fixture, (*this)->getMaps()))
    {
    }

    // Overwrites the one shared buffer m_key. The key must be used before the next keyOf call on
    // this factory, and it is meaningless after a false result.
    bool EnumFactory::keyOf(const EnumDef &def, int n) const { return writeEnumKeyVariant(def, typeIdOf(def), n, m_key); }

    // Asks the persistent maps directly: it neither opens the enum nor reads or fills the caches.
    Address EnumFactory::tryFindEnumPtr(const EnumDef &def) const
    {
        Address address;
        // A type id decides alone. If the definition has id "T1" and name "Color", a stored
        // "Color" without that id is not returned, since a miss in map 0 ends the search instead
        // of moving on to the name keys.
        if (keyOf(def, 0)) {
            return tryFindByKey(m_maps[0], m_key, address) ? address : Address();
        }
        for (int n = 1; n < static_cast<int>(m_maps.size()); ++n) {
            if (keyOf(def, n) && tryFindByKey(m_maps[n], m_key, address)) {
                return address;
            }
        }
        return {};
    }

    // Gives the in-memory counterpart of the key that keyOf writes for the same n. The two must
    // agree on what a variant covers, or m_found would remember an enum under parts that do not
    // match its persistent key.
    std::optional<EnumFactory::FoundView> EnumFactory::partsOf(const EnumDef &def, int n)
    {
        switch (n) {
        case 0:
            if (!def.hasTypeId()) {
                return std::nullopt;
            }
            return FoundView{def.getTypeId(), {}, 0};
        case 1:
            return FoundView{def.getName(), def.getModuleName(), 0};
        case 2:
            // A hash of 0 counts as no values hash, so such a definition has no variant 2 and can
            // be found by name and module only.
            if (def.getHash() == 0) {
                return std::nullopt;
            }
            // The module is left out on purpose of this variant: a "Color" stored from module "a"
            // and asked for from module "b" misses in map 1 but is still found here when the
            // values hash is equal.
            return FoundView{def.getName(), {}, def.getHash()};
        default:
            return std::nullopt;
        }
    }

    // Follows the same order as tryFindEnumPtr, with a type id excluding the name variants, but
    // returns the opened enum and remembers it. Misses are not remembered, so an enum linked later
    // is found by the next call.
    EnumFactory::EnumPtr EnumFactory::tryGetExistingEnum(const EnumDef &def) const
    {
        // what map n holds for the key, remembered once found there
        const auto lookup = [this, &def](int n, const FoundView &parts) -> EnumPtr {
            found_type &found = m_found[n];
            if (const auto it = found.find(parts); it != found.end()) {
                if (isLive(it->second)) {
                    return it->second;
                }
                // The remembered enum lost its record, but the key may have been linked again to a
                // new record since, so the entry is dropped and the persistent map is asked.
                found.erase(it);
            }
            Address address;
            // keyOf must run first, as it fills the m_key that the search then reads.
            if (!keyOf(def, n) || !tryFindByKey(m_maps[n], m_key, address)) {
                return nullptr;
            }
            EnumPtr result = getEnumByPtr(address);
            // The parts are only views of text held elsewhere; FoundKey copies them into strings,
            // so the entry can outlive the definition.
            found.emplace(FoundKey(parts), result);
            return result;
        };
        if (const auto parts = partsOf(def, 0)) {
            return lookup(0, *parts);
        }
        // partsOf has no parts for variant 3, so this loop asks maps 1 and 2 at most.
        for (int n = 1; n < static_cast<int>(m_maps.size()); ++n) {
            if (const auto parts = partsOf(def, n)) {
                if (EnumPtr result = lookup(n, *parts)) {
                    return result;
                }
            }
        }
        return nullptr;
    }

    EnumFactory::EnumPtr EnumFactory::getExistingEnum(const EnumDef &def) const
    {
        EnumPtr result = tryGetExistingEnum(def);
        if (!result) {
            THROWF(InputException) << "Enum not found: " << def;
        }
        return result;
    }

    EnumFactory::EnumPtr EnumFactory::getExistingEnum(const EnumTypeDef &def) const
    {
        EnumPtr result = tryGetExistingEnum(def);
        if (!result) {
            THROWF(InputException) << "Enum not found: " << def;
        }
        return result;
    }

    // Null means that the enum is absent and may not be created here; a failure during creation
    // itself is thrown instead.
    EnumFactory::EnumPtr EnumFactory::tryGetOrCreateEnum(const EnumFullDef &def)
    {
        if (EnumPtr existing = tryGetExistingEnum(def)) {
            return existing;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        if (fixture->getAccessType() != AccessType::READ_WRITE || ReadOnlyContext::isActive()) {
            return nullptr;
        }
        const FixtureLock lock(fixture);
        auto created = std::make_shared<Enum>(fixture, def.getName(), def.getModuleName(), def.getValues(),
                                              typeIdOf(def));
        // The record's reference count is raised before any key map points at it.
        created->getHandle().modify()->getHeader().incRef(false);
        const Address address = created->getAddress();
        // a key that cannot be linked takes back the keys linked before it
        std::array<std::optional<EnumKeyMap::iterator>, o_enum_factory::c_key_maps> linked;
        try {
            for (int n = 0; n < static_cast<int>(m_maps.size()); ++n) {
                if (keyOf(def, n)) {
                    // Equal keys are allowed side by side. A definition with a type id was
                    // searched in map 0 alone, so a key of another variant may already belong to a
                    // different enum; that entry stays, and this one is added to it.
                    linked[n] = m_maps[n].insert_equal(m_key, address.m_value);
                }
            }
        } catch (...) {
            for (std::size_t n = 0; n < linked.size(); ++n) {
                if (linked[n]) {
                    // The first star opens the optional and the second the iterator, giving the
                    // node that erase takes. Erasing by node removes this call's own entry, where
                    // erasing by key could also hit an equal key of another enum.
                    EnumKeyMap::node_ptr node = **linked[n];
                    m_maps[n].erase(node);
                }
            }
            throw;
        }
        return getEnum(address, std::move(created));
    }

    // The try form's null becomes an error that names the type id and the prefix, the two things
    // needed to see which creation was refused and where.
    EnumFactory::EnumPtr EnumFactory::getOrCreateEnum(const EnumFullDef &def)
    {
        EnumPtr result = tryGetOrCreateEnum(def);
        if (!result) {
            THROWF(InputException) << "Unable to create Enum: " << def << ", type_id: "
                                   << (def.hasTypeId() ? def.getTypeId() : std::string("null")) << " in "
                                   << prefixName();
        }
        return result;
    }

    EnumFactory::EnumPtr EnumFactory::getOrCreateEnum(const EnumTypeDef &def)
    {
        EnumPtr result = tryGetOrCreateEnum(def);
        if (!result) {
            THROWF(InputException) << "Unable to create Enum: " << def;
        }
        return result;
    }

    // Does not check the address itself, so it must come from a key map or from a check such as
    // the one in getEnumByUID.
    EnumFactory::EnumPtr EnumFactory::getEnumByPtr(Address address) const
    {
        if (const auto it = m_enums.find(address.m_value); it != m_enums.end() && isLive(it->second)) {
            return it->second;
        }
        auto opened = std::make_shared<Enum>(getFixture(), address);
        // A plain insert would leave a cached enum without a record in place; assigning replaces
        // it with the one just opened.
        m_enums.insert_or_assign(address.m_value, opened);
        return opened;
    }

    // A UID may come from serialised bytes, so its address is checked before it is opened. A live
    // cached enum skips these checks, because its address already holds an open record.
    EnumFactory::EnumPtr EnumFactory::getEnumByUID(EnumValue_UID uid) const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        const Address address = fixture->makeAbsolute(uid.m_enum_uid, c_type_slot);
        if (const auto it = m_enums.find(address.m_value); it != m_enums.end() && isLive(it->second)) {
            return it->second;
        }
        const auto [slot_begin, slot_end] = fixture->getAllocator().getRange(c_type_slot);
        std::uint64_t size = 0;
        // The range is half open, and a missing end means the slot has no upper bound.
        const bool in_slot = address >= slot_begin && (!slot_end || address < *slot_end);
        // The allocation must have exactly the size of an o_enum, which turns away addresses of
        // records of another size in the same slot. The message prints the packed UID with bit 63
        // set: enum UID 5 and value 7 appear as 9223372058329612295.
        if (!in_slot || !fixture->isAddressValid(address, 0, &size) || size != sizeof(o_enum)) {
            THROWF(InputException) << "Enum value not found by UID: " << uid.asULong();
        }
        return getEnumByPtr(address);
    }

    EnumFactory::EnumPtr EnumFactory::getEnum(Address address, EnumPtr created) const
    {
        // Indexing adds a null entry for a new address, which the test below treats like a dead
        // one and fills. If a live enum is already there, the created object is dropped and the
        // callers keep sharing the cached one.
        EnumPtr &cached = m_enums[address.m_value];
        if (!cached || !isLive(cached)) {
            cached = std::move(created);
        }
        return cached;
    }

    bool EnumFactory::isMigrateRequired(const EnumValue &value) const { return !is_same(value.getFixture(), getFixture()); }

    // The source prefix stays locked by the local pointer while its enum is opened and its
    // definition read. Only the definition crosses over, since the UID is an offset that means
    // nothing in this prefix.
    EnumFactory::EnumPtr EnumFactory::tryGetMigratedEnum(const EnumValue &value)
    {
        const swine_ptr<Fixture> source = value.lockFixture();
        const EnumPtr source_enum = source->getResourceManager().select<EnumFactory>().getEnumByUID(value.getUID());
        return tryGetOrCreateEnum(source_enum->getEnumDef());
    }

    EnumFactory::EnumPtr EnumFactory::getMigratedEnum(const EnumValue &value)
    {
        EnumPtr result = tryGetMigratedEnum(value);
        if (!result) {
            throwMigrateError(value);
        }
        return result;
    }

    // Nullopt tells only that the equal enum is absent and could not be created; a closed source
    // prefix or a missing name is thrown.
    std::optional<EnumValue> EnumFactory::tryMigrateEnumValue(const EnumValue &value)
    {
        if (!isMigrateRequired(value)) {
            return value;
        }
        const EnumPtr migrated = tryGetMigratedEnum(value);
        if (!migrated) {
            return std::nullopt;
        }
        // The value is matched by name, because its handle belongs to the string pool of the other
        // prefix.
        return migrated->get(value.getName());
    }

    EnumValue EnumFactory::migrateEnumValue(const EnumValue &value)
    {
        std::optional<EnumValue> result = tryMigrateEnumValue(value);
        if (!result) {
            throwMigrateError(value);
        }
        // The dereferenced optional is an lvalue, so without the move the value and its name would
        // be copied.
        return std::move(*result);
    }

    PyObject *EnumFactory::tryMigrateEnumLangValue(const EnumValue &value)
    {
        // A value of this prefix is resolved through its own UID and needs neither a definition
        // lookup nor a possible creation.
        if (!isMigrateRequired(value)) {
            return getEnumByUID(value.getUID())->getLangValue(value);
        }
        const EnumPtr migrated = tryGetMigratedEnum(value);
        return migrated ? migrated->getLangValue(value.getName()) : nullptr;
    }

    PyObject *EnumFactory::migrateEnumLangValue(const EnumValue &value)
    {
        PyObject *result = tryMigrateEnumLangValue(value);
        if (!result) {
            throwMigrateError(value);
        }
        return result;
    }

    // Can write to the prefix, as a type not stored yet is created. The representation must hold a
    // type definition, which is dereferenced unchecked.
    std::optional<EnumValue> EnumFactory::tryGetEnumValue(const EnumValueRepr &repr)
    {
        const EnumPtr found = tryGetOrCreateEnum(*repr.getEnumTypeDef());
        if (!found) {
            return std::nullopt;
        }
        return found->get(repr.getName());
    }

    EnumValue EnumFactory::getEnumValue(const EnumValueRepr &repr)
    {
        std::optional<EnumValue> result = tryGetEnumValue(repr);
        if (!result) {
            THROWF(InputException) << "Unable to get EnumValue of: " << repr.getName();
        }
        return std::move(*result);
    }

    PyObject *EnumFactory::tryGetEnumLangValue(const EnumValueRepr &repr)
    {
        const EnumPtr found = tryGetOrCreateEnum(*repr.getEnumTypeDef());
        return found ? found->getLangValue(repr.getName()) : nullptr;
    }

    // Saves the contents before the root. Enums that lost their record are skipped, since there is
    // nothing left to commit for them, though they stay in m_enums until their address is used
    // again.
    void EnumFactory::commit() const
    {
        for (const EnumKeyMap &map : m_maps) {
            map.commit();
        }
        for (const auto &entry : m_enums) {
            if (isLive(entry.second)) {
                entry.second->commit();
            }
        }
        v_object::commit();
    }

    // Mirrors commit: same order, same skipping of enums without a record.
    void EnumFactory::detach() const
    {
        for (const EnumKeyMap &map : m_maps) {
            map.detach();
        }
        for (const auto &entry : m_enums) {
            if (isLive(entry.second)) {
                entry.second->detach();
            }
        }
        v_object::detach();
    }

    void EnumFactory::throwMigrateError(const EnumValue &value) const
    {
        THROWF(InputException) << "Unable to migrate EnumValue: " << value << " to prefix: " << prefixName();
    }

    std::string EnumFactory::prefixName() const { return getFixture()->tryGetPrefixName().get(); }

}
