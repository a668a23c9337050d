// bindings::TypeId: the common language type ids, the numbers by which the language layer
// names the kind of a value it hands to the object model (the storage class mapper keys its
// tables by them). Fixed numbers; 0xFFFF is the null type id.
#pragma once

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
        DATETIME = 7,
        DATETIME_TZ = 8,
        DATE = 9,
        TIME = 10,
        TIME_TZ = 11,
        TUPLE = 12,
        OBJECT_ITERABLE = 13,
        OBJECT_ITERATOR = 14,
        BYTES = 15,
        BYTEARRAY = 16,
        BOOLEAN = 17,
        DECIMAL = 18,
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
        MEMO_TYPE = 118,
        MEMO_IMMUTABLE_OBJECT = 119,
        HVK_WEAK_SET = 120,
        UNKNOWN = 0xFFFF
    };

}
