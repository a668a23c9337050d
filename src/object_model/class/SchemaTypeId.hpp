// object_model::SchemaTypeId: the 16-bit type code under which a class's schema counts a
// member's values: the value's storage class number with the string classes, serialised bytes,
// long weak references and packed None/bool slots folded together. UNDEFINED (0) and DELETED
// (31) are never counted. Plain functions over fixed tables; thread-safe.
#pragma once

#include <cstdint>

#include <bindings/python/TypeId.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    using SchemaTypeId = std::uint16_t;

    inline constexpr SchemaTypeId c_schema_undefined = 0;
    inline constexpr SchemaTypeId c_schema_deleted = 31;

    // The fold of a storage class: POOLED_STRING and STR64 count as 2 (string), HVK_SERIALIZED
    // as 23 (bytes), OBJECT_LONG_WEAK_REF as 30 (weak reference); any other class, PACK_2
    // included (its type lies in the slot's code), as its own number.
    SchemaTypeId getSchemaTypeId(StorageClass storage_class);

    // The same, with a PACK_2 slot folded by its 2-bit code: 0 None (1), 1 and 2 bool (28),
    // 3 deleted (31). InputException "Invalid packed value store: " + value for a code of 4 or
    // more. The value is not looked at for other classes.
    SchemaTypeId getSchemaTypeId(StorageClass storage_class, std::uint64_t value);

    // The language type id that reads values of the type's low byte (the storage class mapper's
    // reverse table); InputException "Type ID unknown for storage class: " + code from 34 on.
    bindings::TypeId getTypeId(SchemaTypeId type_id);

    // "str", "int", "None", ...; "!INVALID" for a code without a name.
    const char *getTypeName(SchemaTypeId type_id);

}
