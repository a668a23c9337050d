// bindings::TypeId: the kind of a Python value or of one of the module's types, shared by the
// core and the bindings; the core's conversions, hashing, tagging and queries switch on it.
// Tables indexed by it have TYPE_ID_SLOTS slots (0 to 121); NULL_OBJECT stands for a null
// object pointer and indexes no table. 20 to 99, 105 and 106 are not used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvk::bindings
{

    enum class TypeId : std::uint16_t
    {
        NONE = 0,
        INTEGER = 1,
        FLOAT = 2,
        STRING = 3,
        LIST = 4,
        DICT = 5,
        SET = 6,
        // a datetime without, and with a tzinfo
        DATETIME = 7,
        DATETIME_TZ = 8,
        DATE = 9,
        TIME = 10,
        TIME_TZ = 11,
        TUPLE = 12,
        OBJECT_ITERABLE = 13,
        OBJECT_ITERATOR = 14,
        BYTES = 15,
        // no Python type maps to it: a Python bytearray is not supported
        BYTEARRAY = 16,
        BOOLEAN = 17,
        DECIMAL = 18,
        // a function, a type or a module, stored by its qualified name
        FUNCTION = 19,
        MEMO_OBJECT = 100,
        HVK_LIST = 101,
        HVK_DICT = 102,
        HVK_TUPLE = 103,
        HVK_SET = 104,
        HVK_TAG_SET = 107,
        HVK_INDEX = 108,
        HVK_BYTEARRAY = 109,
        HVK_ENUM = 110,
        HVK_ENUM_VALUE = 111,
        HVK_FIELD_DEF = 112,
        HVK_CLASS = 113,
        HVK_ENUM_VALUE_REPR = 114,
        HVK_TAG = 115,
        HVK_WEAK_PROXY = 116,
        MEMO_EXPIRED_REF = 117,
        // a memo type object itself
        MEMO_TYPE = 118,
        // an instance of an immutable memo type or of an embedded memo shadow type
        MEMO_IMMUTABLE_OBJECT = 119,
        HVK_WEAK_SET = 120,
        HVK_COMPOSITE_TAG = 121,
        NULL_OBJECT = 0xFFFF,
    };

    inline constexpr std::size_t TYPE_ID_SLOTS = 122;

}
