// object_model::StorageClass: the one-byte code that says how a stored value is kept (what its
// 64-bit Value holds) and, for collectable records, the kind of the record (the top bits of a
// TypedAddress). The codes are stored in files and fixed; 19, 20 and 34-245 are unassigned.
// PreStorageClass is the class chosen from the language type id alone, in the same numbering;
// only OBJECT_REF and OBJECT_WEAK_REF may still change once the fixture is known.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <ostream>

namespace hvk::object_model
{

    enum class StorageClass : std::uint8_t
    {
        UNDEFINED = 0,
        NONE = 1,
        STRING_REF = 2,
        POOLED_STRING = 3,
        INT64 = 4,
        PTIME64 = 5,
        FP_NUMERIC64 = 6,
        DATE = 7,
        DATETIME = 8,
        DATETIME_TZ = 9,
        TIME = 10,
        TIME_TZ = 11,
        DECIMAL = 12,
        OBJECT_REF = 13,
        HVK_LIST = 14,
        HVK_DICT = 15,
        HVK_SET = 16,
        HVK_TUPLE = 17,
        STR64 = 18,
        HVK_CLASS = 21,
        HVK_INDEX = 22,
        BYTES = 23,
        HVK_SERIALIZED = 24,
        BYTES_ARRAY = 25,
        HVK_ENUM_TYPE_REF = 26,
        HVK_ENUM_VALUE = 27,
        BOOLEAN = 28,
        PACK_2 = 29,
        OBJECT_WEAK_REF = 30,
        DELETED = 31,
        CALLABLE = 32,
        HVK_WEAK_SET = 33,
        EMBEDDED_OBJECT_REF = 246,
        EMBEDDED_STRING = 247,
        EMBEDDED_BYTES = 248,
        EMBEDDED_TUPLE = 249,
        EMBEDDED_SET = 250,
        EMBEDDED_DICT = 251,
        EMBEDDED_OBJECT = 252,
        PACKED_INT32 = 253,
        OBJECT_LONG_WEAK_REF = 254,
        INVALID = 255
    };

    using PreStorageClass = StorageClass;

    // A stored value: what its 64 bits hold is fixed by the StorageClass kept beside it.
    using Value = std::uint64_t;

    // The enumerator's name; null for a code without one (the unassigned codes and CALLABLE).
    const char *storageClassName(StorageClass storage_class);

    // The name, or "ERROR!" for a code without one.
    std::ostream &operator<<(std::ostream &os, StorageClass storage_class);

    // The number of value bits a member of the class keeps in a packed slot: 2 for PACK_2, else 0.
    constexpr unsigned getStorageFidelity(StorageClass storage_class)
    {
        return storage_class == StorageClass::PACK_2 ? 2u : 0u;
    }

}
