#include <object_model/ClassFactory.hpp>

#include <cstring>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    namespace
    {
        Address readAddress(const std::uint8_t (&bytes)[8])
        {
            std::uint64_t value = 0;
            std::memcpy(&value, bytes, sizeof(value));
            return Address(value);
        }

        void writeAddress(std::uint8_t (&bytes)[8], Address address)
        {
            const std::uint64_t value = address;
            std::memcpy(bytes, &value, sizeof(value));
        }

        // The address once a live allocation there holds a whole root: BadAddressException
        // "Invalid address access" otherwise (a damaged catalogue).
        Address verifiedRoot(Fixture &fixture, Address address)
        {
            return v_object<o_class_factory>(tag_verified(), mptr(fixture, address)).getAddress();
        }

        [[noreturn]] void notYet() { THROWF_COLD(InternalException, "Class factory operation not available yet"); }
    }

    o_class_factory::o_class_factory(const std::array<Address, c_name_maps> &name_maps, Address class_index)
    {
        for (std::size_t n = 0; n < c_name_maps; ++n) {
            writeAddress(m_name_maps[n], name_maps[n]);
        }
        writeAddress(m_class_index, class_index);
    }

    Address o_class_factory::getNameMap(std::size_t n) const { return readAddress(m_name_maps[n]); }

    Address o_class_factory::getClassIndex() const { return readAddress(m_class_index); }

    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture) : m_class_index(*fixture)
    {
        std::array<Address, o_class_factory::c_name_maps> maps;
        for (Address &address : maps) {
            address = ClassNameMap(*fixture).getAddress();
        }
        init(fixture, maps, m_class_index.getAddress());
        m_name_maps = openClassMaps(*fixture, maps);
    }

    ClassFactory::ClassFactory(const swine_ptr<Fixture> &fixture, Address address)
        : has_fixture(fixture, verifiedRoot(*fixture, address)), m_class_index(mptr(*fixture, (*this)->getClassIndex()))
    {
        std::array<Address, o_class_factory::c_name_maps> maps;
        for (std::size_t n = 0; n < maps.size(); ++n) {
            maps[n] = (*this)->getNameMap(n);
        }
        m_name_maps = openClassMaps(*fixture, maps);
    }

    ClassFactory::~ClassFactory() = default;

    std::shared_ptr<Class> ClassFactory::tryGetOrCreateType(TypeObjectPtr) { notYet(); }
    std::shared_ptr<Class> ClassFactory::getOrCreateType(TypeObjectPtr) { notYet(); }
    std::shared_ptr<Class> ClassFactory::tryGetExistingType(TypeObjectPtr) const { notYet(); }
    std::shared_ptr<Class> ClassFactory::getExistingType(TypeObjectPtr) const { notYet(); }
    Address ClassFactory::tryFindClassPtr(TypeObjectPtr, const char *) const { notYet(); }
    bool ClassFactory::exists(const Class &) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::tryGetTypeByPtr(Address, TypeObjectPtr) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::tryGetTypeByAddr(Address, TypeObjectPtr) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::getTypeByPtr(Address, TypeObjectPtr) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::getTypeByAddr(Address, TypeObjectPtr) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::tryGetTypeByClassRef(std::uint32_t, TypeObjectPtr) const { notYet(); }
    ClassFactory::ClassItem ClassFactory::getTypeByClassRef(std::uint32_t, TypeObjectPtr) const { notYet(); }
    std::uint32_t ClassFactory::getClassRef(Address) const { notYet(); }
    std::shared_ptr<Class> ClassFactory::getType(Address, std::shared_ptr<Class>, TypeObjectPtr) const { notYet(); }
    TypeObjectSharedPtr ClassFactory::getLangType(const Class &) const { notYet(); }
    TypeObjectSharedPtr ClassFactory::getLangType(const ClassItem &) const { notYet(); }
    bool ClassFactory::hasLangType(const Class &) const { notYet(); }
    TypeObjectPtr ClassFactory::tryFindLangType(const Class &) const { notYet(); }
    void ClassFactory::forAll(const std::function<void(Class &)> &) const { notYet(); }
    void ClassFactory::initWith(const ClassFactory &) {}

    void ClassFactory::flush()
    {
        m_added_types.clear();
        m_added_addresses.clear();
    }

    void ClassFactory::rollback() {}

    void ClassFactory::commit() const
    {
        for (const ClassNameMap &map : m_name_maps) {
            map.commit();
        }
        m_class_index.commit();
        v_object::commit();
    }

    void ClassFactory::detach() const
    {
        for (const ClassNameMap &map : m_name_maps) {
            map.detach();
        }
        m_class_index.detach();
        v_object::detach();
    }

    ClassFactory &getClassFactory(Fixture &fixture) { return fixture.getResourceManager().select<ClassFactory>(); }

    const ClassFactory &getClassFactory(const Fixture &fixture)
    {
        return const_cast<Fixture &>(fixture).getResourceManager().select<ClassFactory>();
    }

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

    std::array<ClassNameMap, o_class_factory::c_name_maps>
    openClassMaps(Memspace &memspace, const std::array<Address, o_class_factory::c_name_maps> &addresses)
    {
        return {ClassNameMap(mptr(memspace, addresses[0])), ClassNameMap(mptr(memspace, addresses[1])),
                ClassNameMap(mptr(memspace, addresses[2])), ClassNameMap(mptr(memspace, addresses[3]))};
    }

    bool tryFindByKey(const ClassNameMap &map, const std::string &key, Address &address)
    {
        const auto it = map.find(key);
        if (it == map.end()) {
            return false;
        }
        address = Address(v_map_node_traits<o_simple<std::uint64_t>>::value_of(*it).value());
        return true;
    }

}
