/*
 * Folds a slot's storage class into the code the schema counts, and maps such a code back to a
 * language type id or a display name. The two-argument fold settles PACK_2 itself and hands any
 * other class to the one-argument one. The functions keep no state of their own; only the type id
 * lookup goes outside, to the mapper's shared instance.
 */
#include <object_model/class/SchemaTypeId.hpp>

#include <array>

#include <core/exception/ThrowIt.hpp>
#include <object_model/value/StorageClassMapper.hpp>

namespace hvk::object_model
{

    SchemaTypeId getSchemaTypeId(StorageClass storage_class)
    {
        switch (storage_class) {
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64:
                return SchemaTypeId(StorageClass::STRING_REF);
            case StorageClass::HVK_SERIALIZED:
                return SchemaTypeId(StorageClass::BYTES);
            case StorageClass::OBJECT_LONG_WEAK_REF:
                return SchemaTypeId(StorageClass::OBJECT_WEAK_REF);
            default:
                return SchemaTypeId(storage_class);
        }
    }

    SchemaTypeId getSchemaTypeId(StorageClass storage_class, std::uint64_t value)
    {
        if (storage_class != StorageClass::PACK_2) {
            return getSchemaTypeId(storage_class);
        }
        // The whole 64-bit value is tested, not masked to two bits, because it indexes the
        // four-entry table below.
        if (value > 3) {
            THROWF(InputException) << "Invalid packed value store: " << value;
        }
        static constexpr SchemaTypeId by_code[4] = {SchemaTypeId(StorageClass::NONE), SchemaTypeId(StorageClass::BOOLEAN),
                                                    SchemaTypeId(StorageClass::BOOLEAN), c_schema_deleted};
        return by_code[value];
    }

    bindings::TypeId getTypeId(SchemaTypeId type_id)
    {
        // Only the low byte is looked up: 0x011C becomes 0x1C, which is 28, bool.
        return StorageClassMapper::instance().getTypeId(StorageClass(type_id & 0xFF));
    }

    const char *getTypeName(SchemaTypeId type_id)
    {
        // The position is the code, so entries must keep their places. Nothing is masked here:
        // 0x011C lies past the 32 names and gives !INVALID.
        static constexpr std::array<const char *, 32> names = {
            "UNDEFINED", "None",       "str",     "!INVALID", "int",       "timestamp", "float",  "Date",
            "DateTime",  "DateTimeTZ", "Time",    "TimeTZ",   "Decimal",   "Object",    "List",   "Dict",
            "Set",       "Tuple",      "!INVALID", "!INVALID", "!INVALID", "Class",     "index",  "Bytes",
            "!INVALID",  "BytesArray", "EnumType", "Enum",    "bool",      "!INVALID",  "WeakProxy", "DELETED"};
        return type_id < names.size() ? names[type_id] : "!INVALID";
    }

}
