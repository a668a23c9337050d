// object_model::ClassFactory: the per-prefix registry of stored classes, a fixture resource
// catalogued under "hvk::object_model::ClassFactory". It turns a Python memo type into the
// Class stored in its prefix (creating it, bases first, when the prefix is writable) and opens
// stored classes by address or class reference with the Python type bound to them.
// Stored: the root o_class_factory, four name maps (one per name variant, key string to class
// address, equal keys allowed) and the class index (the address of every class it created).
// In memory: a type cache (type object to class), an address cache (class address to
// ClassItem) and the bindings made since the last flush, which rollback forgets.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock
// (type references are counted). The caches change inside const operations.
// Invariants: classes are never removed, neither from the stored maps nor from the caches but
// by rollback of the bindings since the last flush; every class of the type cache is in the
// address cache; a failed flag check binds nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/intrusive_tree/v_map.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/serialization/simple.hpp>
#include <core/utils/pointer_map.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/has_fixture.hpp>
#include <object_model/o_class_factory.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class Class;

    // A name map: key string to the address of a class record.
    using ClassNameMap = v_map<o_simple<std::uint64_t>>;
    // The class index: the addresses of the classes a factory created.
    using ClassIndex = v_bindex<std::uint64_t, Address>;

    using TypeObjectPtr = PyTypeObject *;
    using TypeObjectSharedPtr = python::basic_shared_py_object<PyTypeObject *>;

    class ClassFactory : public has_fixture<v_object<o_class_factory>>
    {
    public:
        // A class and the Python type bound to it (null until one is known); an empty item has
        // a null class.
        struct ClassItem
        {
            std::shared_ptr<Class> m_class;
            TypeObjectSharedPtr m_lang_type;
        };

        // A new factory in the fixture: the root, four empty name maps and an empty class index.
        // Requires: a writable fixture.
        explicit ClassFactory(const swine_ptr<Fixture> &fixture);
        // The factory stored at the address: BadAddressException "Invalid address access" when no
        // live allocation there holds a whole root.
        ClassFactory(const swine_ptr<Fixture> &fixture, Address address);
        ClassFactory(const ClassFactory &) = delete;
        ClassFactory &operator=(const ClassFactory &) = delete;
        ~ClassFactory();

        // The class of the type: cached, found by its name variants, or created (bases first)
        // when the prefix is writable; null in a read-only prefix that lacks it, with nothing
        // written. InputException "Cannot create MemoBase type" for the memo base; the intern
        // and immutable texts when the type's flags differ from a stored class's.
        std::shared_ptr<Class> tryGetOrCreateType(TypeObjectPtr type)
        {
            // a hit goes no further than the type cache (which, once filled, has the type manager)
            if (const std::shared_ptr<Class> *found = m_type_cache.find(type); found && !m_types->isMemoBase(type)) {
                return *found;
            }
            return resolveType(type);
        }
        // As tryGetOrCreateType; AccessTypeException "Unable to update the read-only prefix: " +
        // prefix name instead of null.
        std::shared_ptr<Class> getOrCreateType(TypeObjectPtr type);

        // Cached or found by name variants, never created; null when absent.
        std::shared_ptr<Class> tryGetExistingType(TypeObjectPtr type) const;
        // InputException "Class not found: " + type name when absent.
        std::shared_ptr<Class> getExistingType(TypeObjectPtr type) const;

        // The class address under the type's name variants: variant 0 (the type id) alone when
        // the type has one, else variants 1 to 3 in order; null address when none.
        Address tryFindClassPtr(TypeObjectPtr type, const char *type_id) const;
        // Whether this factory created the class (its class index holds its address).
        bool exists(const Class &) const;

        // The class at the address, opened or cached, with the type bound when given and none
        // is bound yet (else the registered type of its name variants, for a class opened
        // now); an empty item when the address is no live allocation of the type slot.
        ClassItem tryGetTypeByPtr(Address address, TypeObjectPtr type = nullptr) const;
        ClassItem tryGetTypeByAddr(Address address, TypeObjectPtr type = nullptr) const;
        // InputException "Class not found: " + address (unsigned decimal) instead of empty.
        ClassItem getTypeByPtr(Address address, TypeObjectPtr type = nullptr) const;
        ClassItem getTypeByAddr(Address address, TypeObjectPtr type = nullptr) const;
        // By class reference (type-slot start + ref - 1).
        ClassItem tryGetTypeByClassRef(std::uint32_t class_ref, TypeObjectPtr type = nullptr) const;
        ClassItem getTypeByClassRef(std::uint32_t class_ref, TypeObjectPtr type = nullptr) const;
        // BadAddressException "Invalid address accessed" outside the type slot.
        std::uint32_t getClassRef(Address address) const;

        // Records a class the caller holds under its address (the cached one wins); binds the
        // type when given and none is bound. Returns the cached class.
        std::shared_ptr<Class> getType(Address address, std::shared_ptr<Class> type_class,
                                       TypeObjectPtr type = nullptr) const;

        // The type bound to the class (a new reference, null when none); InternalException
        // "Class not found: " + class name when the class has no item.
        TypeObjectSharedPtr getLangType(const Class &) const;
        // The item's type, else its class's; InputException "Class not found" for an empty item.
        TypeObjectSharedPtr getLangType(const ClassItem &) const;
        bool hasLangType(const Class &) const;
        // The registered memo type under the class's name variants 0 to 3 (borrowed), or null.
        TypeObjectPtr tryFindLangType(const Class &) const;

        // Calls f with every class under name map 1, in key order (a key entered twice, twice).
        void forAll(const std::function<void(Class &)> &f) const;
        // Binds to this factory's classes (a snapshot's) the types the other (a head's) has
        // resolved for the same class addresses.
        void initWith(const ClassFactory &other);

        // Forgets the record of bindings since the last flush; flushes every class.
        void flush();
        // Rolls every class back and forgets the bindings made since the last flush.
        void rollback();
        void commit() const;
        void detach() const;

    private:
        using TypeCache = pointer_map<TypeObjectPtr, std::shared_ptr<Class>>;
        using AddressCache = std::unordered_map<std::uint64_t, ClassItem>;

        // tryGetOrCreateType past the type cache.
        std::shared_ptr<Class> resolveType(TypeObjectPtr type);
        // A new class for the type, its base's first; registered under its name variants.
        std::shared_ptr<Class> createType(TypeObjectPtr type, const char *type_id);
        // Turns on the options the type asks for and the class lacks: protected fields and
        // access control (stored in a writable prefix, in memory in a read-only one).
        void updateOptions(Class &type_class, TypeObjectPtr type) const;
        // Drops the references of the types added since the last flush, and forgets them.
        void dropAddedTypes();
        // Puts the type into the type cache and records it among the added types.
        void cacheType(TypeObjectPtr type, std::shared_ptr<Class> type_class) const;
        // Validates, binds the type to the item and sets the class's init variables and
        // runtime flags.
        void bind(ClassItem &item, TypeObjectPtr type) const;
        // Records the item under the address among the added addresses.
        ClassItem &cacheItem(Address address, ClassItem item) const;

        // set with the first type cached: making it starts the interpreter
        mutable const python::PyTypeManager *m_types = nullptr;
        std::array<ClassNameMap, o_class_factory::c_name_maps> m_name_maps;
        ClassIndex m_class_index;
        std::pair<Address, Address> m_type_slot;
        mutable TypeCache m_type_cache;
        mutable AddressCache m_address_cache;
        mutable std::vector<TypeObjectSharedPtr> m_added_types;
        mutable std::vector<std::uint64_t> m_added_addresses;
    };

    ClassFactory &getClassFactory(Fixture &);
    const ClassFactory &getClassFactory(const Fixture &);

    // Name variant n (0 to 3) of a type id, name and module: 0 the type id; 1 "cls:" + name,
    // then ".pkg:" + module when known; 2 and 3 none. InputException "Invalid type name variant
    // id: " + n otherwise.
    std::optional<std::string> getNameVariant(const std::optional<std::string> &type_id,
                                              const std::optional<std::string> &name,
                                              const std::optional<std::string> &module, int n);
    // Of a Python type (its name and module as the toolkit reads them) and a type id (null:
    // none); n is checked before the type is read.
    std::optional<std::string> getNameVariant(TypeObjectPtr type, const char *type_id, int n);
    // Of a stored class.
    std::optional<std::string> getNameVariant(const Class &, int n);

    // Opens the four name maps whose heads are at the addresses.
    std::array<ClassNameMap, o_class_factory::c_name_maps>
    openClassMaps(Memspace &, const std::array<Address, o_class_factory::c_name_maps> &addresses);

    // Whether the map holds the key; its (first) class address then goes to address.
    bool tryFindByKey(const ClassNameMap &, const std::string &key, Address &address);

    // With a type given: InputException "Cannot change intern flag after memo class
    // materialization: " + class name when the type's intern flag differs from the class's.
    void validateInternFlag(const Class &, TypeObjectPtr type);
    // With a type given: InputException "Cannot change immutable flag after memo class
    // materialization: " + class name when the class is immutable and the type is not.
    void validateImmutableFlag(const Class &, TypeObjectPtr type);
    // With a type asking for access control and a class not owning it: stores the option;
    // else, a class owning it is marked access-controlled with its bases.
    void applyAccessControlFlag(Class &, TypeObjectPtr type);

}
