// The keys of a range index: the data type a first key fixes (IndexDataType), and the 64-bit
// forms of the keys of a uint64 index. Those forms keep the keys' order: a datetime or date is
// its microseconds since 0001-01-01 (a date at midnight, an aware value in UTC, clamped to the
// u64 range), a time its microseconds since midnight (an aware one in UTC, wrapped to the day),
// and a Decimal a sign bit over a 9-bit exponent and its first 16 significant digits (so
// Decimals differing only past those digits tie; zero sits between the negatives and the
// positives). Plain functions over Python objects; callers hold the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/TypeId.hpp>

namespace hvk::object_model
{

    enum class IndexDataType : std::uint16_t
    {
        AUTO = 1,
        INT64 = 2,
        UINT64 = 3,
    };

    // INT64 for an int, UINT64 for a datetime, date, time or Decimal; InputException
    // "Unsupported index key type: " + the TypeId number otherwise.
    IndexDataType getIndexDataType(bindings::TypeId type_id);

    // The ordered 64-bit form of a key of a uint64 index (an int is its value). InputException
    // "Unable to convert object of type " + type name + " to UInt64" for another kind or a
    // Decimal that is not finite; "Integer out of range for UInt64" for an int outside it.
    std::uint64_t extractIndexKey(bindings::TypeId type_id, PyObject *key);

}
