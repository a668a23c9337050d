/*
 * Turns storage class codes into printable names for logs and messages. One switch holds the
 * code-to-name table, and the stream operator prints through it, substituting a fixed text when
 * the lookup yields null.
 */
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    // Returns a string literal, so the pointer stays valid for the whole run and must not be
    // freed. Callers have to test for null before using it as text.
    const char *storageClassName(StorageClass storage_class)
    {
        switch (storage_class) {
// Builds the case label and the text from one token, so the two cannot differ: PACK_2 becomes case
// StorageClass::PACK_2 returning "PACK_2". Listing an enumerator twice fails to compile as a
// duplicate case.
#define HVK_STORAGE_CLASS_NAME(name)                                                                                   \
    case StorageClass::name:                                                                                           \
        return #name;
            HVK_STORAGE_CLASS_NAME(UNDEFINED)
            HVK_STORAGE_CLASS_NAME(NONE)
            HVK_STORAGE_CLASS_NAME(STRING_REF)
            HVK_STORAGE_CLASS_NAME(POOLED_STRING)
            HVK_STORAGE_CLASS_NAME(INT64)
            HVK_STORAGE_CLASS_NAME(PTIME64)
            HVK_STORAGE_CLASS_NAME(FP_NUMERIC64)
            HVK_STORAGE_CLASS_NAME(DATE)
            HVK_STORAGE_CLASS_NAME(DATETIME)
            HVK_STORAGE_CLASS_NAME(DATETIME_TZ)
            HVK_STORAGE_CLASS_NAME(TIME)
            HVK_STORAGE_CLASS_NAME(TIME_TZ)
            HVK_STORAGE_CLASS_NAME(DECIMAL)
            HVK_STORAGE_CLASS_NAME(OBJECT_REF)
            HVK_STORAGE_CLASS_NAME(HVK_LIST)
            HVK_STORAGE_CLASS_NAME(HVK_DICT)
            HVK_STORAGE_CLASS_NAME(HVK_SET)
            HVK_STORAGE_CLASS_NAME(HVK_TUPLE)
            HVK_STORAGE_CLASS_NAME(STR64)
            HVK_STORAGE_CLASS_NAME(HVK_CLASS)
            HVK_STORAGE_CLASS_NAME(HVK_INDEX)
            HVK_STORAGE_CLASS_NAME(BYTES)
            HVK_STORAGE_CLASS_NAME(HVK_SERIALIZED)
            HVK_STORAGE_CLASS_NAME(BYTES_ARRAY)
            HVK_STORAGE_CLASS_NAME(HVK_ENUM_TYPE_REF)
            HVK_STORAGE_CLASS_NAME(HVK_ENUM_VALUE)
            HVK_STORAGE_CLASS_NAME(BOOLEAN)
            HVK_STORAGE_CLASS_NAME(PACK_2)
            HVK_STORAGE_CLASS_NAME(OBJECT_WEAK_REF)
            HVK_STORAGE_CLASS_NAME(DELETED)
            HVK_STORAGE_CLASS_NAME(HVK_WEAK_SET)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_OBJECT_REF)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_STRING)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_BYTES)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_TUPLE)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_SET)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_DICT)
            HVK_STORAGE_CLASS_NAME(EMBEDDED_OBJECT)
            HVK_STORAGE_CLASS_NAME(PACKED_INT32)
            HVK_STORAGE_CLASS_NAME(OBJECT_LONG_WEAK_REF)
            HVK_STORAGE_CLASS_NAME(INVALID)
#undef HVK_STORAGE_CLASS_NAME
        default:
            // The enum has a fixed one-byte underlying type, so a variable can hold a code with no
            // enumerator, such as 40. An enumerator left out of the list above also ends here and
            // gets null.
            return nullptr;
        }
    }

    std::ostream &operator<<(std::ostream &os, StorageClass storage_class)
    {
        const char *name = storageClassName(storage_class);
        // Streaming a null char pointer is undefined behaviour, so the fallback must be chosen
        // before the insertion.
        return os << (name ? name : "ERROR!");
    }

}
