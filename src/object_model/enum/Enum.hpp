// object_model::Enum: one enum stored in a prefix: name, module name, optional type id and its
// value names in declaration order, all held as string-pool handles (one reference each) under
// its o_enum record in slot 2. It answers whether a name is a value, hands out EnumValues by
// name, UID and position, and keeps one language object per value (cached by name and by
// position), so each value has one language object per process. Created and opened by the
// enum factory; a collectable object (HVK_ENUM_TYPE_REF) registered with the fixture's
// collector when there is one.
// Thread-safety: none of its own; callers hold the API lock, a fixture lock to create, and the
// interpreter's global lock for the language objects.
// Invariants: the value index holds exactly the handles of the value vector; the definition
// is the stored one; a cached language object belongs to the value it is cached under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/enum/o_enum.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    class Enum : public ObjectBase<Enum, v_object<o_enum, 2, 0>, StorageClass::HVK_ENUM_TYPE_REF, false>
    {
        using base_type = ObjectBase<Enum, v_object<o_enum, 2, 0>, StorageClass::HVK_ENUM_TYPE_REF, false>;

    public:
        using PtrT = pools::RC_LimitedStringPool::PtrT;

        // A new enum and its record, registered with the collector as created; its values keep
        // their order (a name given twice is stored twice). On a failure nothing stays
        // allocated or referenced. type_id: null for none. Requires: a fixture lock.
        Enum(const swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
             const std::vector<std::string> &values, const char *type_id);
        // The stored enum at the address (verified against its allocation).
        Enum(const swine_ptr<Fixture> &fixture, Address address);
        ~Enum();

        std::uint32_t getUID() const { return m_uid; }
        std::uint64_t size() const { return m_values_index.size(); }
        const std::string &getName() const { return m_enum_def.getName(); }
        const std::string &getModuleName() const { return m_enum_def.getModuleName(); }
        const std::optional<std::string> &getTypeID() const { return m_enum_def.getTypeIdOpt(); }
        const EnumFullDef &getEnumDef() const { return m_enum_def; }

        // The value's handle; 0 when the name is no value (tryFind), InputException "Enum value
        // not found: " + name (find).
        PtrT tryFind(const std::string &name) const;
        PtrT find(const std::string &name) const;

        // The value of the name: empty when it is none (tryGet), the find error (get).
        EnumValue tryGet(const std::string &name) const;
        EnumValue get(const std::string &name) const;
        // The value of a UID; InputException "Enum value not found by UID: " + the 64-bit form
        // when its handle is not a value of this enum. The UID passed in is kept.
        EnumValue get(EnumValue_UID uid) const;
        // Every value in declaration order.
        std::vector<EnumValue> getValues() const;

        // Language objects (new references), made once per value and cached. By name: the find
        // error for no value (getLangValue), null (tryGetLangValue, caching nothing). By UID,
        // by value and by position (Requires: position < size()).
        // Requires: the interpreter's global lock.
        PyObject *getLangValue(std::string_view name) const;
        PyObject *tryGetLangValue(std::string_view name) const;
        PyObject *getLangValue(EnumValue_UID uid) const;
        PyObject *getLangValue(const EnumValue &value) const;
        PyObject *getLangValue(std::uint32_t position) const;

        // The value index, the value vector, then the record.
        void commit() const;
        void detach() const;
        // Frees the value index and vector, gives back the pool references, then frees the record.
        void destroy();

    private:
        struct NameHash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view text) const noexcept
            {
                return std::hash<std::string_view>()(text);
            }
        };
        using name_cache_type = std::unordered_map<std::string, python::shared_py_object, NameHash, std::equal_to<>>;

        // The stored definition: the vector's names in order, name, module, type id.
        static EnumFullDef readDef(const pools::RC_LimitedStringPool &pool, const o_enum &record,
                                   const v_bvector<PtrT> &values);
        PyObject *cacheByName(std::string_view name, const EnumValue &value) const;

        std::uint32_t m_uid = 0;
        pools::RC_LimitedStringPool *m_string_pool = nullptr;
        v_bindex<PtrT> m_values_index;
        v_bvector<PtrT> m_values;
        EnumFullDef m_enum_def;
        mutable name_cache_type m_lang_by_name;
        mutable std::unordered_map<std::uint32_t, python::shared_py_object> m_lang_by_position;
    };

    std::ostream &operator<<(std::ostream &os, const Enum &value);

}
