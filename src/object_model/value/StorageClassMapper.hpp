// object_model::StorageClassMapper: turns a language type id into the storage class its values
// get before the fixture is considered, and a storage class back into the type id that reads it.
// Two forward tables: the regular one (collection items) and the packed one (memo object
// members), which differ only in sending None and bool to PACK_2 slots. One process-wide
// instance (instance()), built on first use and never changed: thread-safe to read.
// Invariants: the forward tables cover type ids 0-120, the reverse one storage classes 0-33;
// unmapped entries hold INVALID (forward) and TypeId::NULL_OBJECT (reverse).
#pragma once

#include <array>
#include <cstdint>

#include <object_model/value/StorageClass.hpp>
#include <bindings/python/TypeId.hpp>

namespace hvk::object_model
{

    class StorageClassMapper
    {
    public:
        static constexpr std::size_t TYPE_ID_COUNT = 121;
        static constexpr std::size_t STORAGE_CLASS_COUNT = 34;

        static const StorageClassMapper &instance();

        // STRING and MEMO_IMMUTABLE_OBJECT without a lookup, else the packed or the regular
        // table's entry; InputException "Storage class unknown for common language type ID: "
        // + id beyond the tables.
        PreStorageClass getPreStorageClass(bindings::TypeId type_id, bool packed) const;

        // The reverse table's entry; InputException "Type ID unknown for storage class: " + code
        // beyond it.
        bindings::TypeId getTypeId(PreStorageClass storage_class) const;

    private:
        StorageClassMapper();

        // The packed table, and unless the class is PACK_2 the regular and the reverse ones (the
        // last mapping of a class wins there).
        void addMapping(bindings::TypeId type_id, PreStorageClass storage_class);

        std::array<PreStorageClass, TYPE_ID_COUNT> m_regular;
        std::array<PreStorageClass, TYPE_ID_COUNT> m_packed;
        std::array<bindings::TypeId, STORAGE_CLASS_COUNT> m_reverse;
    };

}
