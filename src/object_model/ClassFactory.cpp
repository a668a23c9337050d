/*
 * Keeps the classes stored in one prefix and ties them to their Python types. Four persistent name
 * maps and an index of class addresses hold what is stored; a type cache and an address cache in
 * memory stand before them. A lookup by type goes from the type cache to a name key, the maps and
 * a class address, then to the address cache, which loads and binds the Class on a miss. A class
 * that is not found is created if the prefix is writable. Lists of what was cached since the last
 * flush let rollback remove just those entries.
 */
#include <object_model/ClassFactory.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/MemoOptions.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureAccess.hpp>

namespace hvk::object_model
{

    namespace
    {
        std::optional<std::string> optionalText(const char *text)
        {
            return text ? std::optional<std::string>(text) : std::nullopt;
        }

        // What a name map lookup reads of the node it finds, while the search stands on it:
        // the node's address (0: none) and its class address.
        struct found_class
        {
            Address m_address = 0;
            std::uint64_t m_class = 0;

            template <typename CursorT> void note(const CursorT &x)
            {
                m_address = x.getAddress();
                m_class = v_map_node_traits<o_simple<std::uint64_t>>::value_of(x).value();
            }
        };

        // The low 16 bits of a decoration's flag word.
        MemoFlags runtimeFlags(std::uint32_t memo_flags)
        {
            return MemoFlags::fromValue(static_cast<std::uint16_t>(memo_flags & 0xFFFF));
        }

        Address verifiedRoot(Fixture &fixture, Address address)
        {
            return v_object<o_class_factory>(tag_verified(), mptr(fixture, address)).getAddress();
        }

    }

    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture)
        : m_class_index(*fixture), m_type_slot(getTypeSlotAddrRange(*fixture))
    {
        // Only the addresses of the new maps are kept, for the root record that init writes. The
        // maps are then opened again by address, as the other constructor does; position n in the
        // array is name variant n.
        std::array<Address, o_class_factory::c_name_maps> maps;
        for (Address &address : maps) {
            address = ClassNameMap(*fixture).getAddress();
        }
        init(fixture, maps, m_class_index.getAddress());
        m_name_maps = openClassMaps(*fixture, maps);
    }

    // The base must be built first, since m_class_index reads its address out of the root record
    // through (*this)->. verifiedRoot opens that record with tag_verified before the base handle
    // is made on it.
    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture, Address address)
        : has_fixture(fixture, verifiedRoot(*fixture, address)),
          m_class_index(mptr(*fixture, (*this)->getClassIndex())), m_type_slot(getTypeSlotAddrRange(*fixture))
    {
        std::array<Address, o_class_factory::c_name_maps> maps;
        for (std::size_t n = 0; n < maps.size(); ++n) {
            maps[n] = (*this)->getNameMap(n);
        }
        m_name_maps = openClassMaps(*fixture, maps);
    }

    ClassFactory::~ClassFactory()
    {
        // the type references go under the global lock, or are forgotten once Python is gone
        if (!python::PyToolkit::isValid()) {
            // release() forgets the pointer without lowering the count, so the member destructors
            // that run after this return have no Python object to touch.
            for (TypeObjectSharedPtr &type : m_added_types) {
                type.release();
            }
            for (auto &[address, item] : m_address_cache) {
                item.m_lang_type.release();
            }
            return;
        }
        // The containers are cleared by hand because gil is a local: it is gone before the members
        // are destroyed, and their references must be dropped while it is held.
        const auto gil = python::PyToolkit::ensureLocked();
        m_added_types.clear();
        m_address_cache.clear();
    }

    // Finds the stored class of a type by its key, or creates it if the prefix is writable. Null
    // means that the class is not stored and the prefix cannot be written; nothing is cached then,
    // so a later call looks again.
    std::shared_ptr<Class> ClassFactory::resolveType(TypeObjectPtr type)
    {
        if (python::PyToolkit::getTypeManager().isMemoBase(type)) {
            THROWF_COLD(InputException, "Cannot create MemoBase type");
        }
        const char *type_id = python::PyToolkit::getMemoTypeID(type);
        const Address address = tryFindClassPtr(type, type_id);
        std::shared_ptr<Class> type_class;
        if (address.isValid()) {
            type_class = getTypeByPtr(address, type).m_class;
            if (TypeObjectPtr base = python::PyToolkit::getBaseMemoType(type)) {
                getOrCreateType(base);
            }
            // getTypeByPtr checks the flags only when it loads or binds the class. If the class
            // was already bound to another type object, this is where the present type is compared
            // with it.
            validateImmutableFlag(*type_class, type);
            validateInternFlag(*type_class, type);
            updateOptions(*type_class, type);
        } else {
            if (!checkAccessType(*getFixture(), AccessType::READ_WRITE)) {
                return nullptr;
            }
            type_class = createType(type, type_id);
        }
        cacheType(type, type_class);
        return type_class;
    }

    std::shared_ptr<Class> ClassFactory::getOrCreateType(TypeObjectPtr type)
    {
        if (std::shared_ptr<Class> type_class = tryGetOrCreateType(type)) {
            return type_class;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        assureAccessType(*fixture, AccessType::READ_WRITE);
        THROWF_COLD(InternalException, "Cannot create class: ", python::PyToolkit::getTypeName(type));
    }

    std::shared_ptr<Class> ClassFactory::tryGetExistingType(TypeObjectPtr type) const
    {
        if (const std::shared_ptr<Class> *found = m_type_cache.find(type)) {
            return *found;
        }
        const Address address = tryFindClassPtr(type, python::PyToolkit::getMemoTypeID(type));
        if (!address.isValid()) {
            return nullptr;
        }
        std::shared_ptr<Class> type_class = getTypeByPtr(address, type).m_class;
        cacheType(type, type_class);
        return type_class;
    }

    std::shared_ptr<Class> ClassFactory::getExistingType(TypeObjectPtr type) const
    {
        if (std::shared_ptr<Class> type_class = tryGetExistingType(type)) {
            return type_class;
        }
        THROWF_COLD(InputException, "Class not found: ", python::PyToolkit::getTypeName(type));
    }

    // Looks up the class address for a type; on a miss the result stays invalid. A type with an id
    // is sought in map 0 alone, without falling back to its name: a type given a new id counts as
    // a new class even if one of the same name and module is stored. Without an id the other maps
    // are tried, though getNameVariant yields a key only for map 1.
    Address ClassFactory::tryFindClassPtr(TypeObjectPtr type, const char *type_id) const
    {
        Address address;
        if (const auto key = getNameVariant(type, type_id, 0)) {
            tryFindByKey(m_name_maps[0], *key, address);
            return address;
        }
        for (int n = 1; n < static_cast<int>(o_class_factory::c_name_maps); ++n) {
            const auto key = getNameVariant(type, type_id, n);
            if (key && tryFindByKey(m_name_maps[n], *key, address)) {
                return address;
            }
        }
        return address;
    }

    bool ClassFactory::exists(const Class &type_class) const
    {
        return m_class_index.find(std::uint64_t(type_class.getAddress())) != m_class_index.end();
    }

    // Gives the class at an address, or an empty item if there is none. A cached class without a
    // type is bound to the first type that arrives; one that has a type is returned as it is,
    // whatever type was passed. The result is a copy, so a binding made later does not show in it.
    ClassFactory::ClassItem ClassFactory::tryGetTypeByPtr(Address address, TypeObjectPtr type) const
    {
        if (const auto found = m_address_cache.find(address); found != m_address_cache.end()) {
            ClassItem &item = found->second;
            if (type && !item.m_lang_type) {
                bind(item, type);
                updateOptions(*item.m_class, type);
            }
            return item;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t size = 0;
        // classes live in the type slot only: any other allocation is no class
        if (address < m_type_slot.first || address >= m_type_slot.second ||
            !isLiveAllocation(*fixture, address, 0, size)) {
            return {};
        }
        auto type_class = std::make_shared<Class>(fixture, address);
        if (!type) {
            type = tryFindLangType(*type_class);
        }
        if (type) {
            // Checked before the class enters the cache, so a type that disagrees throws without
            // leaving an entry behind.
            validateImmutableFlag(*type_class, type);
            validateInternFlag(*type_class, type);
        }
        // cached before the options change, as protecting fields visits every class
        ClassItem &item = cacheItem(address, {std::move(type_class), {}});
        if (type) {
            bind(item, type);
            updateOptions(*item.m_class, type);
        }
        return item;
    }

    ClassFactory::ClassItem ClassFactory::tryGetTypeByAddr(Address address, TypeObjectPtr type) const
    {
        return tryGetTypeByPtr(address, type);
    }

    ClassFactory::ClassItem ClassFactory::getTypeByPtr(Address address, TypeObjectPtr type) const
    {
        ClassItem item = tryGetTypeByPtr(address, type);
        if (!item.m_class) {
            THROWF_COLD(InputException, "Class not found: ", std::uint64_t(address));
        }
        return item;
    }

    ClassFactory::ClassItem ClassFactory::getTypeByAddr(Address address, TypeObjectPtr type) const
    {
        return getTypeByPtr(address, type);
    }

    ClassFactory::ClassItem ClassFactory::tryGetTypeByClassRef(std::uint32_t class_ref, TypeObjectPtr type) const
    {
        return tryGetTypeByPtr(classRefToAddress(class_ref, m_type_slot), type);
    }

    ClassFactory::ClassItem ClassFactory::getTypeByClassRef(std::uint32_t class_ref, TypeObjectPtr type) const
    {
        return getTypeByPtr(classRefToAddress(class_ref, m_type_slot), type);
    }

    std::uint32_t ClassFactory::getClassRef(Address address) const { return classRef(address, m_type_slot); }

    // Registers a Class object that the caller has already built. If the address is cached, the
    // cached object is returned and the one passed in is not used, so the two can differ. Unlike
    // bind, the path for a new entry checks no flags and sets neither init vars nor runtime flags.
    std::shared_ptr<Class> ClassFactory::getType(Address address, std::shared_ptr<Class> type_class,
                                                 TypeObjectPtr type) const
    {
        if (const auto found = m_address_cache.find(address); found != m_address_cache.end()) {
            ClassItem &item = found->second;
            if (type && !item.m_lang_type) {
                bind(item, type);
                updateOptions(*item.m_class, type);
            }
            return item.m_class;
        }
        if (!type) {
            type = tryFindLangType(*type_class);
        }
        ClassItem &item = cacheItem(address, {std::move(type_class), TypeObjectSharedPtr::fromBorrowed(type)});
        if (type) {
            updateOptions(*item.m_class, type);
        }
        return item.m_class;
    }

    TypeObjectSharedPtr ClassFactory::getLangType(const Class &type_class) const
    {
        const auto found = m_address_cache.find(type_class.getAddress());
        if (found == m_address_cache.end()) {
            THROWF_COLD(InternalException, "Class not found: ", type_class.getTypeName());
        }
        return found->second.m_lang_type;
    }

    TypeObjectSharedPtr ClassFactory::getLangType(const ClassItem &item) const
    {
        if (item.m_lang_type) {
            return item.m_lang_type;
        }
        if (!item.m_class) {
            THROWF_COLD(InputException, "Class not found");
        }
        // The item may be a copy taken before its class was bound, so the cache is asked for the
        // current type.
        return getLangType(*item.m_class);
    }

    bool ClassFactory::hasLangType(const Class &type_class) const
    {
        const auto found = m_address_cache.find(type_class.getAddress());
        return found != m_address_cache.end() && found->second.m_lang_type;
    }

    // Asks the type manager for each key of the class in turn, the type id first. In contrast to
    // tryFindClassPtr, a miss on the id goes on to the name key. Null means the manager found no
    // type for any key.
    TypeObjectPtr ClassFactory::tryFindLangType(const Class &type_class) const
    {
        const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
        for (int n = 0; n < static_cast<int>(o_class_factory::c_name_maps); ++n) {
            if (const auto key = getNameVariant(type_class, n)) {
                if (TypeObjectPtr type = types.findType(*key)) {
                    return type;
                }
            }
        }
        return nullptr;
    }

    void ClassFactory::forAll(const std::function<void(Class &)> &f) const
    {
        // Map 1 is walked because createType has a name for every class it links, while map 0 gets
        // an entry only for types with an id. Classes not yet in memory are loaded on the way.
        const ClassNameMap &map = m_name_maps[1];
        for (auto it = map.begin(), end = map.end(); it != end; ++it) {
            const Address address(v_map_node_traits<o_simple<std::uint64_t>>::value_of(*it).value());
            f(*getTypeByPtr(address).m_class);
        }
    }

    // Carries type bindings over from another factory. A class is matched by its address alone,
    // and one that the index here lacks is skipped. This fills the address cache but not
    // m_type_cache, so a first lookup by type still goes through the name maps.
    void ClassFactory::initWith(const ClassFactory &other)
    {
        other.m_type_cache.forEach([this](TypeObjectPtr type, const std::shared_ptr<Class> &type_class) {
            if (exists(*type_class)) {
                getTypeByPtr(type_class->getAddress(), type);
            }
        });
    }

    void ClassFactory::flush()
    {
        dropAddedTypes();
        // With both lists empty the cache entries made so far are kept for good: a later rollback
        // removes only what is cached after this point.
        m_added_addresses.clear();
        for (auto &[address, item] : m_address_cache) {
            item.m_class->flush();
        }
    }

    void ClassFactory::rollback()
    {
        for (auto &[address, item] : m_address_cache) {
            item.m_class->rollback();
        }
        // The type cache is keyed by the raw pointer, so its entries are erased while
        // m_added_types still holds the types; dropAddedTypes comes after.
        for (const TypeObjectSharedPtr &type : m_added_types) {
            m_type_cache.erase(type.get());
        }
        for (const std::uint64_t address : m_added_addresses) {
            m_address_cache.erase(address);
        }
        dropAddedTypes();
        m_added_addresses.clear();
    }

    void ClassFactory::commit() const
    {
        for (auto &[address, item] : m_address_cache) {
            item.m_class->commit();
        }
        for (const ClassNameMap &map : m_name_maps) {
            map.commit();
        }
        m_class_index.commit();
        // Qualified to reach the base handle of the root record; a plain commit() would call this
        // method again.
        v_object::commit();
    }

    void ClassFactory::detach() const
    {
        for (const ClassNameMap &map : m_name_maps) {
            map.detach();
        }
        m_class_index.detach();
        for (auto &[address, item] : m_address_cache) {
            item.m_class->detach();
        }
        v_object::detach();
    }

    // Writes a new class for a type. The base class is resolved first, as the new Class takes it
    // as an argument, so a chain of new types is stored from the root down. The method itself
    // checks neither for a stored class nor for write access; resolveType does both before calling
    // it.
    std::shared_ptr<Class> ClassFactory::createType(TypeObjectPtr type, const char *type_id)
    {
        using python::PyToolkit;
        // the decoration is read whole before anything is written
        const std::string name = PyToolkit::getMemoClassName(type);
        const std::optional<std::string> module = PyToolkit::tryGetModuleName(type);
        const char *prefix_name = PyToolkit::getPrefixName(type);
        const std::vector<std::string> init_vars = PyToolkit::getInitVars(type);
        const std::uint32_t memo_flags = PyToolkit::getMemoFlags(type);
        ClassFlags options;
        options.set(ClassOptions::SINGLETON, PyToolkit::isSingleton(type));
        options.set(ClassOptions::NO_DEFAULT_TAGS, memo_flags & std::uint32_t(MemoOptions::NO_DEFAULT_TAGS));
        options.set(ClassOptions::IMMUTABLE, memo_flags & std::uint32_t(MemoOptions::IMMUTABLE));
        options.set(ClassOptions::PROTECT_FIELDS, memo_flags & std::uint32_t(MemoOptions::PROTECT_FIELDS));
        options.set(ClassOptions::INTERN, memo_flags & std::uint32_t(MemoOptions::INTERN));
        options.set(ClassOptions::ACCESS_CONTROL, memo_flags & std::uint32_t(MemoOptions::ACCESS_CONTROL));
        std::array<std::optional<std::string>, o_class_factory::c_name_maps> keys;
        for (std::size_t n = 0; n < keys.size(); ++n) {
            keys[n] = getNameVariant(optionalText(type_id), name, module, static_cast<int>(n));
        }
        std::shared_ptr<Class> base_class;
        if (TypeObjectPtr base = PyToolkit::getBaseMemoType(type)) {
            base_class = getOrCreateType(base);
        }
        const swine_ptr<Fixture> fixture = getFixture();
        auto type_class = std::make_shared<Class>(fixture, name, module, type_id, prefix_name, init_vars, options,
                                                  std::move(base_class));
        type_class->getHandle().modify()->getHeader().incRef(false);
        const Address address = type_class->getAddress();
        // the index first, then the names; a name that cannot be linked takes back the entries
        // made before it, so no map names a class the index lacks
        m_class_index.insert(std::uint64_t(address));
        std::array<std::optional<ClassNameMap::iterator>, o_class_factory::c_name_maps> linked;
        try {
            for (std::size_t n = 0; n < keys.size(); ++n) {
                if (keys[n]) {
                    linked[n] = m_name_maps[n].insert_equal(*keys[n], std::uint64_t(address));
                }
            }
        } catch (...) {
            for (std::size_t n = 0; n < linked.size(); ++n) {
                if (linked[n]) {
                    // One star opens the optional, the other yields the iterator's node.
                    // insert_equal accepts equal keys, as when two types share name and module but
                    // have different ids, so erasing by node and not by key makes sure that this
                    // class's entry goes.
                    ClassNameMap::node_ptr node = **linked[n];
                    m_name_maps[n].erase(node);
                }
            }
            auto indexed = m_class_index.find(std::uint64_t(address));
            m_class_index.erase(indexed);
            throw;
        }
        getType(address, type_class, type);
        // getType stored the type without calling bind, so the runtime flags are set here; the
        // init vars went in through the constructor.
        type_class->setRuntimeFlags(runtimeFlags(memo_flags));
        return type_class;
    }

    // Options are only added here: a type that no longer asks for protected fields or access
    // control does not clear what the class has.
    void ClassFactory::updateOptions(Class &type_class, TypeObjectPtr type) const
    {
        // a read-only prefix keeps its stored options; the type's ask holds in memory only
        if (!checkAccessType(*getFixture(), AccessType::READ_WRITE)) {
            if (python::PyToolkit::isAccessControl(type) || type_class.hasOwnAccessControl()) {
                type_class.setAccessControl();
            }
            return;
        }
        if (python::PyToolkit::isProtectFields(type) && !type_class.hasOwnProtectFields()) {
            type_class.setProtectFields();
        }
        applyAccessControlFlag(type_class, type);
    }

    void ClassFactory::dropAddedTypes()
    {
        // The global lock is taken only if there are references to drop, so a flush or rollback
        // without new types does not wait for it here.
        if (!m_added_types.empty()) {
            const auto gil = python::PyToolkit::ensureLocked();
            m_added_types.clear();
        }
    }

    void ClassFactory::cacheType(TypeObjectPtr type, std::shared_ptr<Class> type_class) const
    {
        m_types = &python::PyToolkit::getTypeManager();
        // Room is made first so that push_back has no allocation left to fail after emplace;
        // otherwise a type could be cached without being listed for rollback.
        m_added_types.reserve(m_added_types.size() + 1);
        m_type_cache.emplace(type, std::move(type_class));
        m_added_types.push_back(TypeObjectSharedPtr::fromBorrowed(type));
    }

    // Ties a cached class to its Python type. The checks and the reads of the decoration come
    // before any change. m_lang_type is set last because an empty one is what makes
    // tryGetTypeByPtr and getType bind, so a failure half way is tried again at the next lookup.
    void ClassFactory::bind(ClassItem &item, TypeObjectPtr type) const
    {
        validateImmutableFlag(*item.m_class, type);
        validateInternFlag(*item.m_class, type);
        const std::vector<std::string> init_vars = python::PyToolkit::getInitVars(type);
        const std::uint32_t memo_flags = python::PyToolkit::getMemoFlags(type);
        item.m_class->setInitVars(init_vars);
        item.m_class->setRuntimeFlags(runtimeFlags(memo_flags));
        item.m_lang_type = TypeObjectSharedPtr::fromBorrowed(type);
    }

    ClassFactory::ClassItem &ClassFactory::cacheItem(Address address, ClassItem item) const
    {
        m_added_addresses.reserve(m_added_addresses.size() + 1);
        // emplace keeps an entry that is already there, and the reference returned is then to that
        // one, not to the item passed in.
        ClassItem &cached = m_address_cache.emplace(address, std::move(item)).first->second;
        m_added_addresses.push_back(address);
        return cached;
    }

    ClassFactory &getClassFactory(Fixture &fixture) { return fixture.getResourceManager().select<ClassFactory>(); }

    const ClassFactory &getClassFactory(const Fixture &fixture)
    {
        return const_cast<Fixture &>(fixture).getResourceManager().select<ClassFactory>();
    }

    // Builds the key under which a class is filed in map n. Variant 0 is the type id as it stands.
    // Variant 1 joins name and module: Task in app.models gives cls:Task.pkg:app.models, and
    // without a module cls:Task. Variants 2 and 3 yield no key, so createType links nothing in
    // their maps; any other n, such as 4, throws.
    std::optional<std::string> getNameVariant(const std::optional<std::string> &type_id,
                                              const std::optional<std::string> &name,
                                              const std::optional<std::string> &module, int n)
    {
        switch (n) {
        case 0:
            return type_id;
        case 1: {
            if (!name) {
                return std::nullopt;
            }
            std::string key = "cls:" + *name;
            if (module) {
                key += ".pkg:" + *module;
            }
            return key;
        }
        case 2:
        case 3:
            return std::nullopt;
        default:
            THROWF_COLD(InputException, "Invalid type name variant id: ", n);
        }
    }

    std::optional<std::string> getNameVariant(TypeObjectPtr type, const char *type_id, int n)
    {
        switch (n) {
        case 0:
            return optionalText(type_id);
        case 1:
            return getNameVariant(std::nullopt, python::PyToolkit::getMemoClassName(type),
                                  python::PyToolkit::tryGetModuleName(type), n);
        default:
            return getNameVariant(std::nullopt, std::nullopt, std::nullopt, n);
        }
    }

    // Must give the same key as the overload for a type: the maps are filled with keys made from
    // the type, while tryFindLangType searches for types with keys made from the class.
    std::optional<std::string> getNameVariant(const Class &type_class, int n)
    {
        switch (n) {
        case 0:
            return type_class.getTypeId();
        case 1:
            return getNameVariant(std::nullopt, type_class.getTypeName(), type_class.tryGetModuleName(), n);
        default:
            return getNameVariant(std::nullopt, std::nullopt, std::nullopt, n);
        }
    }

    std::array<ClassNameMap, o_class_factory::c_name_maps>
    openClassMaps(Memspace &memspace, const std::array<Address, o_class_factory::c_name_maps> &addresses)
    {
        return {ClassNameMap(mptr(memspace, addresses[0])), ClassNameMap(mptr(memspace, addresses[1])),
                ClassNameMap(mptr(memspace, addresses[2])), ClassNameMap(mptr(memspace, addresses[3]))};
    }

    bool tryFindByKey(const ClassNameMap &map, const std::string &key, Address &address)
    {
        if (map.isNull()) {
            return false;
        }
        const found_class found =
            ClassNameMap::algorithms::find_descent<found_class>(map, key, map.getComparator());
        if (!found.m_address.isValid()) {
            return false;
        }
        // The node's address only tells whether the key was found; the result is the class address
        // stored as its value. On a miss the caller's address is left alone, which tryFindClassPtr
        // relies on.
        address = Address(found.m_class);
        return true;
    }
    void validateInternFlag(const Class &type_class, TypeObjectPtr type)
    {
        if (type && type_class.isIntern() != python::PyToolkit::isIntern(type)) {
            THROWF_COLD(InputException, "Cannot change intern flag after memo class materialization: ",
                        type_class.getTypeName());
        }
    }

    void validateImmutableFlag(const Class &type_class, TypeObjectPtr type)
    {
        // This check works one way only, unlike the one for intern: an immutable class refuses a
        // type that is not immutable, but a class stored as mutable accepts an immutable type.
        if (type && type_class.isImmutable() && !python::PyToolkit::isImmutable(type)) {
            THROWF_COLD(InputException, "Cannot change immutable flag after memo class materialization: ",
                        type_class.getTypeName());
        }
    }

    void applyAccessControlFlag(Class &type_class, TypeObjectPtr type)
    {
        // A type that asks for access control on a class without its own gets it through
        // setOwnAccessControl. If the class has its own already, setAccessControl runs whether or
        // not the type asks. With neither, nothing changes.
        if (type && python::PyToolkit::isAccessControl(type) && !type_class.hasOwnAccessControl()) {
            type_class.setOwnAccessControl();
        } else if (type_class.hasOwnAccessControl()) {
            type_class.setAccessControl();
        }
    }

}
