/*
 * Translates between language type ids and storage classes using three arrays: type to class for
 * regular members, type to class for packed members, and class back to type. The constructor fills
 * them once, and the const lookups then only index them. Several types can share one class, so
 * going to a class and back may give a different type.
 */
#include <object_model/value/StorageClassMapper.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using SC = StorageClass;

    const StorageClassMapper &StorageClassMapper::instance()
    {
        // A function-local static is built on first use, and the language makes that
        // initialization thread-safe.
        static const StorageClassMapper mapper;
        return mapper;
    }

    StorageClassMapper::StorageClassMapper()
    {
        // These defaults are what lookups return for unmapped entries: INVALID for a type,
        // NULL_OBJECT for a class.
        m_regular.fill(SC::INVALID);
        m_packed.fill(SC::INVALID);
        m_reverse.fill(TypeId::NULL_OBJECT);
        // The order decides the reverse table.
        addMapping(TypeId::NONE, SC::NONE);
        // Must follow addMapping, which writes NONE into the packed table too. Regular members
        // keep NONE, and PACK_2 gets no reverse entry.
        m_packed[std::size_t(TypeId::NONE)] = SC::PACK_2;
        addMapping(TypeId::STRING, SC::STRING_REF);
        // No type maps forward to these two classes, so their reverse entries are set by hand.
        m_reverse[std::size_t(SC::POOLED_STRING)] = TypeId::STRING;
        m_reverse[std::size_t(SC::STR64)] = TypeId::STRING;
        addMapping(TypeId::FLOAT, SC::FP_NUMERIC64);
        addMapping(TypeId::INTEGER, SC::INT64);
        addMapping(TypeId::DATETIME, SC::DATETIME);
        addMapping(TypeId::DATETIME_TZ, SC::DATETIME_TZ);
        addMapping(TypeId::DATE, SC::DATE);
        addMapping(TypeId::TIME, SC::TIME);
        addMapping(TypeId::TIME_TZ, SC::TIME_TZ);
        addMapping(TypeId::DECIMAL, SC::DECIMAL);
        addMapping(TypeId::LIST, SC::HVK_LIST);
        addMapping(TypeId::DICT, SC::HVK_DICT);
        addMapping(TypeId::SET, SC::HVK_SET);
        addMapping(TypeId::TUPLE, SC::HVK_TUPLE);
        addMapping(TypeId::BYTES, SC::BYTES);
        addMapping(TypeId::MEMO_OBJECT, SC::OBJECT_REF);
        addMapping(TypeId::HVK_CLASS, SC::HVK_CLASS);
        // Replaces the reverse entry written just before, so getTypeId(HVK_CLASS) gives MEMO_TYPE.
        // Likewise the later HVK_LIST line takes over from LIST.
        addMapping(TypeId::MEMO_TYPE, SC::HVK_CLASS);
        addMapping(TypeId::HVK_LIST, SC::HVK_LIST);
        addMapping(TypeId::HVK_DICT, SC::HVK_DICT);
        addMapping(TypeId::HVK_SET, SC::HVK_SET);
        addMapping(TypeId::HVK_WEAK_SET, SC::HVK_WEAK_SET);
        addMapping(TypeId::HVK_TUPLE, SC::HVK_TUPLE);
        addMapping(TypeId::HVK_INDEX, SC::HVK_INDEX);
        addMapping(TypeId::OBJECT_ITERABLE, SC::HVK_SERIALIZED);
        addMapping(TypeId::HVK_ENUM_VALUE, SC::HVK_ENUM_VALUE);
        addMapping(TypeId::HVK_ENUM_VALUE_REPR, SC::HVK_ENUM_VALUE);
        addMapping(TypeId::BOOLEAN, SC::BOOLEAN);
        m_packed[std::size_t(TypeId::BOOLEAN)] = SC::PACK_2;
        addMapping(TypeId::HVK_BYTEARRAY, SC::BYTES_ARRAY);
        addMapping(TypeId::HVK_WEAK_PROXY, SC::OBJECT_WEAK_REF);
        addMapping(TypeId::FUNCTION, SC::CALLABLE);
    }

    void StorageClassMapper::addMapping(TypeId type_id, PreStorageClass storage_class)
    {
        m_packed[std::size_t(type_id)] = storage_class;
        // A packed-only class leaves the type's regular class and the reverse table untouched.
        if (storage_class != SC::PACK_2) {
            m_regular[std::size_t(type_id)] = storage_class;
            m_reverse[std::size_t(storage_class)] = type_id;
        }
    }

    PreStorageClass StorageClassMapper::getPreStorageClass(TypeId type_id, bool packed) const
    {
        if (type_id == TypeId::STRING) {
            return SC::STRING_REF;
        }
        // This type has no table entry and would otherwise not resolve to OBJECT_REF. The reverse
        // lookup of OBJECT_REF gives MEMO_OBJECT.
        if (type_id == TypeId::MEMO_IMMUTABLE_OBJECT) {
            return SC::OBJECT_REF;
        }
        const auto index = static_cast<std::size_t>(type_id);
        // Only an index outside the tables raises; an in-range type without a mapping returns
        // INVALID, which callers must handle.
        if (index >= TYPE_ID_COUNT) {
            THROWF(InputException) << "Storage class unknown for common language type ID: " << index;
        }
        return packed ? m_packed[index] : m_regular[index];
    }

    TypeId StorageClassMapper::getTypeId(PreStorageClass storage_class) const
    {
        const auto index = static_cast<std::size_t>(storage_class);
        if (index >= STORAGE_CLASS_COUNT) {
            THROWF(InputException) << "Type ID unknown for storage class: " << index;
        }
        return m_reverse[index];
    }

}
